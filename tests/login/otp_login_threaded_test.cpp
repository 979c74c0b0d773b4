// The one-time-password login against the real service (HTTPS, the test
// CA): the exchange and every answer it reads, the counter that only grows,
// five rejections; then connections to the feed simulator, which accepts
// only tokens of the token service: the session file reused, shared,
// expired or rejected, and the session renewed by the timer.
#include <tavo/detail/RT_Message>
#include <tavo/detail/debugcat>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/OtpLogin>
#include <tavo/private/RT_Request>
#include <tavo/rt_api>

#include <string>

#include <unistd.h>

#include "../connection/conn_util.h"
#include "feed_sim.h"
#include "net_peers.h"
#include "otp_util.h"
#include "token_service.h"

namespace KVN {
namespace {

using kvn_conn_test::Inbox;
using kvn_conn_test::LogCapture;
using kvn_conn_test::short_timing;
using kvn_conn_test::wait_for;
using kvn_otp_test::device_key;
using kvn_otp_test::otp_state;
using kvn_otp_test::set_behaviour;
using kvn_test::net_read_file;
using kvn_test::NetTempDir;
using kvn_test::TokenService;
using kvnfeed::FeedConfig;
using kvnfeed::FeedSimulator;

// Each registered device has an id, the counter value the service expects first, its user and a
// behaviour that sets the service's answers for that device.
class OtpService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_service = new TokenService;
    // A startup failure is stored instead of asserted, so that SetUp reports it in every test of
    // the suite.
    s_error = kvn_otp_test::start_otp_service(*s_service, {{"d-crlf", 41, "otpuser", "ok"},
                                                           {"d-answers", 0, "otpuser", "ok"},
                                                           {"d-reject", 100, "otpuser", "reject"},
                                                           {"d-conn", 0, "otpuser", "ok"},
                                                           {"d-renew", 0, "otpuser", "session:2"},
                                                           {"d-slow", 0, "otpuser", "session:2"}});
  }
  static void TearDownTestSuite() { delete s_service; }
  void SetUp() override {
    ASSERT_EQ(s_error, "");
    // Makes the client trust the test CA for its HTTPS connections to the service.
    Pylon::set_property("RT_HTTPS_CA_FILE", s_service->ca_file().c_str());
    // getcwd returns its buffer on success. The test then moves into the temporary directory
    // because session files such as "d-crlf-Session.data" are read by relative name.
    ASSERT_EQ(getcwd(m_old_cwd, sizeof m_old_cwd), m_old_cwd);
    ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(m_old_cwd), 0);
    // Clears the CA property so later tests do not inherit it.
    Pylon::set_property("RT_HTTPS_CA_FILE", "");
  }

  // A device's settings with its counter file in the test's directory.
  ConnectionInfo device(const std::string& id, long counter, const std::string& sep = "\n") {
    ConnectionInfo info;
    info.user = "otpuser";
    info.device_id = id;
    info.counter_file = m_dir.path() + "/" + id + ".data";
    m_dir.write_file(id + ".data", device_key() + sep + std::to_string(counter));
    return info;
  }
  // The default host is read from the suite's service at each call, so it needs SetUpTestSuite to
  // have run first.
  static OtpExchangeParams params(const std::string& host = s_service->host()) {
    OtpExchangeParams p;
    p.host = host;
    p.time_limit_ms = 10000;
    return p;
  }
  // Returns everything after the file's first newline, which is the counter written after the key.
  std::string counter_in_file(const ConnectionInfo& info) {
    const std::string t = net_read_file(info.counter_file);
    return t.substr(t.find('\n') + 1);
  }

  static TokenService* s_service;
  static std::string s_error;
  NetTempDir m_dir;
  char m_old_cwd[4096];
};

TokenService* OtpService::s_service = nullptr;
std::string OtpService::s_error;

TEST_F(OtpService, OneExchangeAdvancesTheCounterAndStoresTheSession) {
  ConnectionInfo info = device("d-crlf", 41, "\r\n");
  OtpSession s;
  std::string desc;
  ASSERT_EQ(build_otp_request(info, params(), s, desc), 0) << desc;
  // The password was the one of counter 41: the service now expects 42.
  EXPECT_EQ(otp_state(*s_service, "d-crlf"), std::make_pair(42L, 1L));
  // The counter file is written back with a plain "\n" even when it was read with CRLF.
  EXPECT_EQ(net_read_file(info.counter_file), device_key() + "\n42");
  EXPECT_EQ(info.counter, "42");
  // The session file holds three lines: the auth token, the session id and the expiry text.
  EXPECT_EQ(net_read_file("d-crlf-Session.data"),
            s.auth_token + "\n" + s.session_id + "\n" + s.expire);
  EXPECT_NE(s.cookie.find("KvnSessionId=" + s.session_id), std::string::npos);
  // The service's default session ends about an hour from now, checked within five seconds.
  const OtpExpiry e = otp_session_expiry(s.expire, sys_time(nullptr));
  EXPECT_EQ(e.result, SetTimerResult::GOOD);
  EXPECT_NEAR(double(e.expiry), double(sys_time(nullptr) + 3600), 5.0);
}

TEST_F(OtpService, EveryAnswerOfTheService) {
  struct Case {
    const char* behaviour;
    int rc;
    const char* desc;
    bool advances;
    const char* log;
    // Each case names a service behaviour, the build's expected code and description, whether a
    // counter value is used up and a log line to look for. Answers without an expiry fall back to
    // 43199 seconds.
    long session_s;  // the session's length when it succeeds
  } cases[] = {
      {"error", 195, "OTP auth server internal error", false, "OTP auth server internal error", 0},
      {"reject", 192, "OTP authentication failed", true,
       "OTP Authentication failed, marlo request key: ", 0},
      {"nocookie", 192, "OTP Authentication failed", true,
       "OTP Authentication failed, No cookie or auth token found, status:200", 0},
      {"notoken", 192, "OTP Authentication failed", true,
       "OTP Authentication failed, No cookie or auth token found, status:200", 0},
      {"expired", 192, "OTP Authentication failed", true,
       "OTP auth service returned cookie that was already expired", 0},
      {"noexpires", 0, "", true,
       "No expire time found in the OTP cookie, use default value: 43199 seconds", 43199},
      {"twocookies,session:600", 0, "", true, "Current OTP session expires at ", 600},
      // The service's clock runs two hours behind or ahead: the session's
      // length still counts from the local now.
      {"skew:-7200,session:600", 0, "", true, "Current OTP session expires at ", 600},
      {"skew:7200,session:600", 0, "", true, "Current OTP session expires at ", 600},
  };
  ConnectionInfo info = device("d-answers", 0);
  // Mirrors the counter the file should hold after each case.
  long counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    set_behaviour(*s_service, "d-answers", c.behaviour);
    LogCapture log;
    // Debug lines show the password and the session id masked.
    Logger::set_debug(DEB_APP);
    OtpSession s;
    std::string desc;
    info.key = device_key();
    int64_t next = 0;
    // Generates the same password the build is about to send, so the masked form can be compared:
    // the first four characters followed by eight stars.
    const std::string otp = info.generate_otp(counter, next);
    EXPECT_EQ(build_otp_request(info, params(), s, desc), c.rc);
    EXPECT_TRUE(log.has("Body para is {\"username\":\"otpuser\",\"serial\":\"\",\"otp\":\"" +
                        otp.substr(0, 4) + "********\",\"keyId\":\"d-answers\"}"));
    // The first twelve characters of the password never appear in the log.
    EXPECT_FALSE(log.has(otp.substr(0, 12)));
    if (c.rc == 0) {
      EXPECT_TRUE(log.has("OTP Cookie: "));
      EXPECT_FALSE(log.has(s.session_id));
    }
    EXPECT_EQ(desc, c.desc);
    EXPECT_TRUE(log.has(c.log));
    // Every answer except the internal error uses up the counter value.
    if (c.advances) ++counter;
    EXPECT_EQ(counter_in_file(info), std::to_string(counter));
    if (c.rc == 0) {
      const std::string stored = net_read_file("d-answers-Session.data");
      EXPECT_EQ(stored, s.auth_token + "\n" + s.session_id + "\n" + s.expire);
      EXPECT_NE(s.cookie.find("KvnSessionId=" + s.session_id + ";"), std::string::npos);
      const OtpExpiry e = otp_session_expiry(s.expire, sys_time(nullptr));
      EXPECT_EQ(e.result, SetTimerResult::GOOD);
      EXPECT_NEAR(double(e.expiry), double(sys_time(nullptr) + c.session_s), 5.0);
    }
  }
  // A malformed counter file is not sent; an unreachable service does not
  // use up a counter value.
  LogCapture log;
  OtpSession s;
  std::string desc;
  // Nothing listens on a free local port, so the request cannot be sent and the counter stays
  // where it was.
  EXPECT_EQ(build_otp_request(info, params(kvn_test::net_local_address(kvn_test::net_free_port())),
                              s, desc),
            195);
  EXPECT_EQ(desc, "Error receiving response from OTP auth server");
  EXPECT_TRUE(log.has("Error receiving response from OTP auth server, err:"));
  EXPECT_EQ(counter_in_file(info), std::to_string(counter));
  // Nor does a service the properties do not allow.
  Pylon::set_property("RT_AUTH_HOSTS", "elsewhere.example");
  const long expected = otp_state(*s_service, "d-answers").first;
  // Once RT_AUTH_HOSTS names another host, the build refuses before it contacts the service, so
  // the service's expected counter does not move either.
  EXPECT_EQ(build_otp_request(info, params(), s, desc), 195);
  EXPECT_EQ(desc, "Auth host not allowed");
  Pylon::set_property("RT_AUTH_HOSTS", "");
  EXPECT_EQ(counter_in_file(info), std::to_string(counter));
  EXPECT_EQ(otp_state(*s_service, "d-answers").first, expected);
  // A counter that is not a number makes the build fail with 195 before any request is sent.
  m_dir.write_file("d-answers.data", device_key() + "\nnot a number");
  EXPECT_EQ(build_otp_request(info, params(), s, desc), 195);
  EXPECT_EQ(desc, "Failed to read counter file");
  Logger::clear_debug();
}

TEST_F(OtpService, FiveRejectionsUseFiveCounterValues) {
  ConnectionInfo info = device("d-reject", 100);
  LogCapture log;
  OtpSession s;
  std::string desc;
  // run_otp_login makes five attempts, and each attempt uses a new counter value, so 100 becomes
  // 105.
  EXPECT_EQ(run_otp_login(info, params(), s, desc), 192);
  EXPECT_EQ(desc, "OTP authentication failed");
  EXPECT_EQ(counter_in_file(info), "105");
  for (int i = 1; i <= 5; ++i)
    EXPECT_TRUE(log.has("Attempt #" + std::to_string(i) +
                        " to perform OTP authentication failed, err: OTP authentication failed"));
  EXPECT_FALSE(log.has("Attempt #6"));
  EXPECT_TRUE(
      log.has("OTP authentication failed for 5 times, pls check your credential or "
              "re-sync the OTP key and counter"));
  // The service never accepted: it still expects the first value.
  EXPECT_EQ(otp_state(*s_service, "d-reject").first, 100);
}

// Connections of a device to the feed simulator, whose init message names
// the service in USER_HOST.
class OtpConnection : public OtpService {
 protected:
  void SetUp() override {
    OtpService::SetUp();
    FeedConfig cfg;
    // The simulator's init message sends the client to the token service, and the shared secret
    // lets the simulator check the tokens that service issues.
    cfg.user_host = s_service->host();
    cfg.token_secret = kvn_test::TOKEN_TEST_SECRET;
    // Subclasses change the configuration here, before the simulator is built from it.
    configure(cfg);
    m_sim.reset(new FeedSimulator(cfg));
    ASSERT_EQ(m_sim->start(), 0);
  }
  void TearDown() override {
    // The simulator stops before the base class restores the working directory and the CA
    // property.
    m_sim.reset();
    OtpService::TearDown();
  }
  virtual void configure(FeedConfig&) {}

  rt_errno set_device(ConsumerConnection& c, const std::string& id, long counter,
                      const ConnectionTiming& t = short_timing()) {
    // The timing is set before the connection info, which is given the simulator's address, the
    // device id, the key, the start counter and the test's directory.
    c.set_timing(t);
    return c.set_connection_info(m_sim->address().c_str(), "otpuser", id.c_str(),
                                 device_key().c_str(), std::to_string(counter).c_str(),
                                 m_dir.path().c_str(), false);
  }
  // Opens c synchronously as device id, with renewals allowed after 500 ms.
  void open_renewing(ConsumerConnection& c, const std::string& id, ConnectionTiming t) {
    // Lets the renewal timer fire 500 ms after the open rather than waiting longer.
    t.otp_renew_min_ms = 500;
    ASSERT_EQ(set_device(c, id, 0, t), RT_NO_ERROR);
    RT_Message auth;
    ASSERT_EQ(c.open(false, &auth), RT_NO_ERROR) << auth;
  }
  std::string session_line(int n) {
    std::vector<std::string> lines;
    split(&lines, net_read_file("d-conn-Session.data"), '\n', false, false);
    // A missing line gives an empty string.
    return n < int(lines.size()) ? lines[n] : std::string();
  }

  std::unique_ptr<FeedSimulator> m_sim;
};

TEST_F(OtpConnection, SessionFileReusedWhileItLasts) {
  // The service is shared by the whole suite, so session counts are measured from this baseline
  // rather than from zero.
  const long sessions0 = otp_state(*s_service, "d-conn").second;
  RT_Message auth;
  {
    ConsumerConnection c1;
    ASSERT_EQ(set_device(c1, "d-conn", 0), RT_NO_ERROR);
    ASSERT_EQ(c1.open(false, &auth), RT_NO_ERROR) << auth;
    EXPECT_STREQ(auth.get_key(), "CONNECTED");
    EXPECT_EQ(otp_state(*s_service, "d-conn").second, sessions0 + 1);
    // A second connection of the device, in the same directory, uses the
    // same session.
    ConsumerConnection c2;
    ASSERT_EQ(set_device(c2, "d-conn", 0), RT_NO_ERROR);
    ASSERT_EQ(c2.open(false, &auth), RT_NO_ERROR) << auth;
    // The second connection reuses the session stored by the first and asks the service for no new
    // one.
    EXPECT_EQ(otp_state(*s_service, "d-conn").second, sessions0 + 1);
  }
  // Taken after both connections close, as the token and id a later file can reuse or corrupt.
  const std::string token = session_line(0), sid = session_line(1);
  struct Case {
    const char* name;
    std::string content;
    long new_sessions;
    const char* log;
  } cases[] = {
      {"expired", token + "\n" + sid + "\nSat, 01-Jan-2000 00:00:00 GMT", 1,
       "has expired; fetching a new one"},
      {"rejected", "bogus\n" + sid + "\nTue, 01-Jan-2030 00:00:00 GMT", 1,
       "was not accepted; fetching a new one"},
      // No usable expiry: reused, and written back with the default one.
      {"no expiry", token + "\n" + sid + "\nwhenever", 0, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    m_dir.write_file("d-conn-Session.data", k.content);
    const long before = otp_state(*s_service, "d-conn").second;
    LogCapture log;
    ConsumerConnection c;
    ASSERT_EQ(set_device(c, "d-conn", 0), RT_NO_ERROR);
    ASSERT_EQ(c.open(false, &auth), RT_NO_ERROR) << auth;
    EXPECT_EQ(otp_state(*s_service, "d-conn").second, before + k.new_sessions);
    if (k.log) {
      EXPECT_TRUE(log.has(k.log));
    }
    if (k.new_sessions == 0) {
      const OtpExpiry e = otp_session_expiry(session_line(2), sys_time(nullptr));
      EXPECT_EQ(e.result, SetTimerResult::GOOD);
      EXPECT_NEAR(double(e.expiry), double(sys_time(nullptr) + OTP_SESSION_DURATION_SEC), 5.0);
      EXPECT_EQ(session_line(0), token);
    } else {
      EXPECT_NE(session_line(1), sid);
    }
  }
}

TEST_F(OtpConnection, InitMessagesWithoutAUsableHost) {
  struct Case {
    const char* user_host;
    const char* log;
  } cases[] = {
      {"", "NO OTP auth host info, server sent invalid init msg"},
      {"evil.example/steal?x=", "OTP auth host is not a host name: evil.example/steal?x="},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user_host);
    FeedConfig cfg;
    cfg.user_host = k.user_host;
    cfg.token_secret = kvn_test::TOKEN_TEST_SECRET;
    FeedSimulator sim(cfg);
    ASSERT_EQ(sim.start(), 0);
    LogCapture log;
    ConsumerConnection c;
    c.set_timing(short_timing());
    ASSERT_EQ(c.set_connection_info(sim.address().c_str(), "otpuser", "d-conn",
                                    device_key().c_str(), "7", m_dir.path().c_str(), true),
              RT_NO_ERROR);
    RT_Message auth;
    EXPECT_EQ(c.open(false, &auth), RT_E_PROTOCOL);
    EXPECT_TRUE(log.has(k.log));
    // After the refused open the counter file still holds the key and counter 7, so no password
    // was used.
    EXPECT_EQ(net_read_file(m_dir.path() + "/d-conn.data"), device_key() + "\n7");
  }
}

TEST_F(OtpConnection, RenewedByTheTimerWhileTheFeedRuns) {
  LogCapture log;
  ConsumerConnection c;
  open_renewing(c, "d-renew", short_timing());
  // An ASSERT inside open_renewing only leaves the helper, so the test checks for it and stops
  // here.
  if (HasFatalFailure()) return;
  const std::string first = net_read_file("d-renew-Session.data");
  // Two-second sessions: two renewals, each a new session in the file.
  ASSERT_TRUE(
      wait_for([&] { return log.count("OTP session is renewed, it will expire at ") >= 2; }, 15000))
      << log.text();
  // The first session plus at least two renewals.
  EXPECT_GE(otp_state(*s_service, "d-renew").second, 3);
  EXPECT_TRUE(log.has("Current OTP session expires! Trying to renew."));
  EXPECT_NE(net_read_file("d-renew-Session.data"), first);
  Inbox inbox(c);
  // The renewals happen without the feed connection being dropped.
  EXPECT_EQ(inbox.count_key("DISCONNECTED"), 0u);
}

// A simulator that sends keepalives after 300 ms of silence and drops a
// client silent for 1.5 s.
class OtpSlowService : public OtpConnection {
 protected:
  void configure(FeedConfig& cfg) override {
    cfg.keepalive_idle_ms = 300;
    cfg.idle_timeout_ms = 1500;
    cfg.update_rate = 0;
  }
};

TEST_F(OtpSlowService, TheFeedKeepsRunningWhileARenewalWaits) {
  LogCapture log;
  ConsumerConnection c;
  open_renewing(c, "d-slow", short_timing(200, 400));
  if (HasFatalFailure()) return;
  // The renewal's answer takes 4 s, longer than either side's silence
  // limit (the client drops a line silent for 4 x 400 ms).
  set_behaviour(*s_service, "d-slow", "slow:4000,session:600");
  ASSERT_TRUE(wait_for([&] { return log.has("OTP session is renewed"); }, 15000)) << log.text();
  Inbox inbox(c);
  EXPECT_EQ(inbox.count_key("DISCONNECTED"), 0u);
  EXPECT_FALSE(log.has("Idle Connection Timeout"));
  // One accepted login means the slow renewal did not make the client reconnect.
  EXPECT_EQ(m_sim->stats().logins_accepted, 1u);
}

}  // namespace
}  // namespace KVN
