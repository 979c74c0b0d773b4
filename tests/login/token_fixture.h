// Fixture of the token login tests: one token service (HTTPS, certificate
// from a throw-away CA) for the whole test program, the library told to
// trust its CA, and the properties the login reads cleared around each test.
#ifndef KVN_TESTS_LOGIN_TOKEN_FIXTURE_H
#define KVN_TESTS_LOGIN_TOKEN_FIXTURE_H

#include <gtest/gtest.h>
#include <tavo/detail/RT_Message>
#include <tavo/private/TokenLogin>
#include <tavo/rt_api>

#include <string>

#include "token_service.h"

namespace kvn_login_test {

using kvn_test::TokenService;

class TokenLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_service = new TokenService;
    s_error = s_service->start();
  }
  static void TearDownTestSuite() { delete s_service; }
  void SetUp() override {
    ASSERT_EQ(s_error, "");
    clear_properties();
    KVN::Pylon::set_property("RT_HTTPS_CA_FILE", s_service->ca_file().c_str());
  }
  void TearDown() override { clear_properties(); }
  static void clear_properties() {
    for (const char* p : {"RT_HTTPS_CA_FILE", "RT_HTTPS_VERIFY", "RT_AUTH_HOSTS",
                          "RT_AUTH_FALLBACK", "RT_AUTH_TIMEOUT"})
      KVN::Pylon::set_property(p, "");
  }
  static KVN::RT_Message init_with(int fid, const std::string& host) {
    KVN::RT_Message m;
    if (!host.empty()) m.append(fid, host.c_str());
    return m;
  }
  static KVN::TokenLoginParams creds(const std::string& user, const std::string& passwd,
                                     const std::string& serial = "") {
    KVN::TokenLoginParams p;
    p.user = user;
    p.serial = serial;
    p.passwd = passwd;
    p.time_limit_ms = 10000;
    return p;
  }
  // How many token requests the service has seen for user.
  static size_t requests_for(const std::string& user) {
    const std::string log = s_service->log();
    const std::string needle = "getToken user=" + user + " ";
    size_t n = 0;
    for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1))
      ++n;
    return n;
  }

  static TokenService* s_service;
  static std::string s_error;
};
inline TokenService* TokenLogin::s_service = nullptr;
inline std::string TokenLogin::s_error;

}  // namespace kvn_login_test

#endif
