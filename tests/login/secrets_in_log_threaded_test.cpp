// With every debug category on, no secret of a login reaches the log: the
// password, the token the feed server gets, the encrypted credential block
// of the DH login, the one-time password, the device key, the session token
// and the session id. Each login runs against the feed simulator (and the
// token service) on 127.0.0.1; the log is then searched for every secret in
// clear, in hexadecimal (as the socket dumps print bytes) and in base64.
// Threaded: the communication thread logs beside the test thread.
#include <tavo/Logger>
#include <tavo/private/ConsumerConnection>
#include <tavo/utils/string>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../e2e/e2e_util.h"
#include "../logger/log_fixture.h"
#include "otp_util.h"
#include "token_service.h"

namespace KVN {
namespace {

using kvn_e2e::Recorder;
using kvn_test::TokenService;

std::string hex(const std::string& bytes, bool upper) {
  std::string out;
  for (unsigned char c : bytes) {
    char b[4];
    std::snprintf(b, sizeof b, upper ? "%02X" : "%02x", c);
    out += b;
  }
  return out;
}

std::string base64(const std::string& bytes) {
  std::string out(base64_encode_size(bytes.size(), false), '\0');
  out.resize(base64_encode(&out[0], bytes.data(), bytes.size(), false));
  return out;
}

// Where in the log any piece of secret shows: every run of 12 bytes of it
// (a hex dump breaks a secret over lines of 16 bytes; a token begins with
// its user's name, which is no secret) in clear, and in hexadecimal in the
// log without its white space (a dump line blanks its bytes, in two groups
// of 8); and the base64 text of the whole, in runs of 12 characters. ""
// when nowhere.
std::string find_secret(const std::string& log, const std::string& name,
                        const std::string& secret) {
  std::string packed;
  for (char c : log)
    if (!isspace(static_cast<unsigned char>(c))) packed += c;
  const size_t w = std::min<size_t>(12, secret.size());
  for (size_t i = 0; i + w <= secret.size(); ++i) {
    const std::string piece = secret.substr(i, w);
    size_t at = log.find(piece);
    if (at != std::string::npos)
      return name + " found as '" + piece + "' in: " + log.substr(at < 200 ? 0 : at - 200, 400);
    for (bool upper : {true, false}) {
      const std::string h = hex(piece, upper);
      at = packed.find(h);
      if (at != std::string::npos)
        return name + " found in hex: " + packed.substr(at < 100 ? 0 : at - 100, 200);
    }
  }
  const std::string b64 = base64(secret);
  for (size_t i = 0; i + 12 <= b64.size(); ++i) {
    const std::string piece = b64.substr(i, 12);
    if (log.find(piece) != std::string::npos) return name + " found in base64: " + piece;
  }
  return std::string();
}

class SecretsInLog : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    clear_properties();
    ASSERT_EQ(Logger::open(path("log"), false), 0);
    // Every category, with a filter that selects every socket and subject.
    Logger::set_debug(DEB_ALL, ">");
  }
  void TearDown() override {
    clear_properties();
    LogFixture::TearDown();
  }
  static void clear_properties() {
    for (const char* p : {"RT_HTTPS_CA_FILE", "RT_AUTH_FALLBACK"}) Pylon::set_property(p, "");
  }

  // Logs c in to the running simulator and takes an image, so that the
  // login and a request after it are in the log; the login request the
  // simulator accepted.
  static RT_RequestRep log_in(kvnfeed::FeedSimulator& sim, RT_Consumer& c) {
    kvn_e2e::short_timing(c);
    EXPECT_EQ(c.connect(false), RT_NO_ERROR);
    const int login = sim.wait_event(
        [](const kvnfeed::SimEvent& e) { return e.kind == kvnfeed::SimEvent::LOGIN_ACCEPTED; },
        10000);
    EXPECT_GE(login, 0);
    Recorder rec;
    int tag = 0;
    EXPECT_EQ(c.request(kvn_e2e::watch("KVN1", "SIM0001"), Recorder::data_cb, &rec, &tag),
              RT_NO_ERROR);
    EXPECT_TRUE(kvn_e2e::pump(c, [&] { return rec.count(kvn_e2e::is_image) == 1; }));
    c.disconnect(false);
    return login < 0 ? RT_RequestRep() : sim.events()[static_cast<size_t>(login)].request;
  }

  // The log, closed; it must hold the socket dumps that are searched.
  std::string closed_log() {
    Logger::close();
    const std::string log = read_file(path("log"));
    EXPECT_NE(log.find("cat:SOCKET_OUT"), std::string::npos);
    EXPECT_NE(log.find("cat:SOCKET_IN"), std::string::npos);
    return log;
  }

  static void expect_hidden(const std::string& log,
                            const std::vector<std::pair<std::string, std::string>>& secrets) {
    for (const auto& s : secrets) {
      ASSERT_GE(s.second.size(), 8u) << s.first << " is too short to search for";
      EXPECT_EQ(find_secret(log, s.first, s.second), "");
    }
  }
};

TEST_F(SecretsInLog, TokenLogin) {
  const std::string passwd = "Tok3n-Passw0rd-x";
  TokenService svc;
  TokenService::Options o;
  o.users += "tokuser - " + passwd + "\n";
  ASSERT_EQ(svc.start(o), "");
  Pylon::set_property("RT_HTTPS_CA_FILE", svc.ca_file().c_str());
  Pylon::set_property("RT_AUTH_FALLBACK", "0");
  kvnfeed::FeedConfig cfg = kvn_e2e::quiet_config();
  cfg.auth_service = svc.host();
  cfg.token_secret = kvn_test::TOKEN_TEST_SECRET;
  kvnfeed::FeedSimulator sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  RT_Consumer c;
  ASSERT_EQ(c.set_connection_info(("tokuser:" + passwd + "@" + sim.address()).c_str()),
            RT_NO_ERROR);
  const RT_RequestRep login = log_in(sim, c);
  EXPECT_EQ(login.tag, AUTH_MARLO);
  expect_hidden(closed_log(), {{"token", login.auth_token}, {"password", passwd}});
}

TEST_F(SecretsInLog, DhLogin) {
  const std::string passwd = "Dh-Passw0rd-xyz";
  kvnfeed::FeedConfig cfg = kvn_e2e::quiet_config();
  cfg.users = {{"dhuser", "", passwd}};
  kvnfeed::FeedSimulator sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  RT_Consumer c;
  ASSERT_EQ(c.set_connection_info(("dhuser:" + passwd + "@" + sim.address()).c_str()), RT_NO_ERROR);
  const RT_RequestRep login = log_in(sim, c);
  EXPECT_NE(login.tag, AUTH_MARLO);
  expect_hidden(closed_log(), {{"encrypted credentials", login.auth_token}, {"password", passwd}});
}

TEST_F(SecretsInLog, OneTimePasswordLogin) {
  kvn_test::NetScratchCwd cwd;  // the session file goes to the current directory
  TokenService svc;
  ASSERT_EQ(kvn_otp_test::start_otp_service(svc, {{"d-log", 0, "otpuser", "session:600"}}), "");
  Pylon::set_property("RT_HTTPS_CA_FILE", svc.ca_file().c_str());
  kvnfeed::FeedConfig cfg = kvn_e2e::quiet_config();
  cfg.user_host = svc.host();
  cfg.token_secret = kvn_test::TOKEN_TEST_SECRET;
  kvnfeed::FeedSimulator sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  RT_Consumer c;
  ASSERT_EQ(c.set_connection_info(sim.address().c_str(), "otpuser", "d-log",
                                  kvn_otp_test::device_key().c_str(), "0", cwd.dir().path().c_str(),
                                  false),
            RT_NO_ERROR);
  const RT_RequestRep login = log_in(sim, c);
  EXPECT_EQ(login.tag, AUTH_MARLO);

  ConnectionInfo info;
  info.key = kvn_otp_test::device_key();
  int64_t next = 0;
  const std::string otp = info.generate_otp(0, next);
  std::vector<std::string> session;  // token, session id, expiry
  std::ifstream in("d-log-Session.data");
  for (std::string line; std::getline(in, line);) session.push_back(line);
  ASSERT_EQ(session.size(), 3u);
  expect_hidden(closed_log(), {{"feed token", login.auth_token},
                               {"one-time password", otp},
                               {"device key", info.key},
                               {"session token", session[0]},
                               {"session id", session[1]}});
}

}  // namespace
}  // namespace KVN
