// Helpers of the one-time-password tests: the token service started with
// one-time-password devices, a device's key, and the service's controls
// (a device's behaviour, its expected counter and sessions) reached over
// HTTPS with the service's CA.
#ifndef KVN_TESTS_LOGIN_OTP_UTIL_H
#define KVN_TESTS_LOGIN_OTP_UTIL_H

#include <gtest/gtest.h>
#include <tavo/HttpClient2>
#include <tavo/rt_api>

#include <cstdio>
#include <string>
#include <vector>

#include "token_service.h"

namespace kvn_otp_test {

// The key every test device has: 64 bytes.
inline std::string device_key() {
  std::string k;
  for (int i = 0; i < 64; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", (i * 29 + 3) & 0xff);
    k += b;
  }
  return k;
}

// A token service that also knows devices (id, first counter, user,
// behaviour), all with device_key().
struct OtpDevice {
  std::string id;
  long counter;
  std::string user;
  std::string behaviour;
};

inline std::string start_otp_service(kvn_test::TokenService& svc,
                                     const std::vector<OtpDevice>& devices) {
  kvn_test::TokenService::Options o;
  o.users += "otpuser - unused\n";
  for (const OtpDevice& d : devices)
    o.users += "device " + d.id + " " + device_key() + " " + std::to_string(d.counter) + " " +
               d.user + " " + d.behaviour + "\n";
  return svc.start(o);
}

// GET of a control path; the body, or "" on failure. Needs RT_HTTPS_CA_FILE.
inline std::string otp_control(const kvn_test::TokenService& svc, const std::string& path_query) {
  KVN::HttpClient2 client;
  KVN::HttpResponse2 rsp;
  if (client.get(svc.base_url() + path_query, &rsp, 10) != 0 || rsp.status() != KVN::HTTPSTATUS_OK)
    return std::string();
  return std::string(rsp.content(), rsp.content_size());
}

inline void set_behaviour(const kvn_test::TokenService& svc, const std::string& device,
                          const std::string& behaviour) {
  ASSERT_NE(otp_control(svc, "/otp-control?device=" + device + "&behaviour=" + behaviour), "");
}

// The counter value the service expects next and the sessions it issued.
inline std::pair<long, long> otp_state(const kvn_test::TokenService& svc,
                                       const std::string& device) {
  long counter = -1, sessions = -1;
  std::sscanf(otp_control(svc, "/otp-state?device=" + device).c_str(), "counter %ld sessions %ld",
              &counter, &sessions);
  return {counter, sessions};
}

}  // namespace kvn_otp_test

#endif
