// The token login over HTTPS against the real token service (its certificate
// from a throw-away CA): every answer the login reads, the limits on what it
// accepts and where it sends credentials, the session mode; then the scheme
// choice of a connection against the feed simulator, which accepts only the
// tokens that service issued: the token login first, the DH login after any
// failure, or no fallback when it is switched off, and close() ending an
// exchange the service never answers.
#include <tavo/detail/RT_Message>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/DHLogin>
#include <tavo/private/RT_Request>
#include <tavo/private/TokenLogin>
#include <tavo/rt_api>
#include <tavo/rt_fields>
#include <tavo/sys/time>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../connection/conn_util.h"
#include "feed_sim.h"
#include "token_check.h"
#include "token_service.h"

namespace KVN {
namespace {

using kvn_conn_test::LogCapture;
using kvn_conn_test::short_timing;
using kvn_conn_test::wait_for;
using kvn_test::TOKEN_TEST_SECRET;
using kvn_test::TokenService;
using kvnfeed::check_login_token;
using kvnfeed::FeedConfig;
using kvnfeed::FeedSimulator;
using kvnfeed::SimEvent;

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
    Pylon::set_property("RT_HTTPS_CA_FILE", s_service->ca_file().c_str());
  }
  void TearDown() override { clear_properties(); }
  static void clear_properties() {
    for (const char* p : {"RT_HTTPS_CA_FILE", "RT_HTTPS_VERIFY", "RT_AUTH_HOSTS",
                          "RT_AUTH_FALLBACK", "RT_AUTH_TIMEOUT"})
      Pylon::set_property(p, "");
  }
  static RT_Message init_with(int fid, const std::string& host) {
    RT_Message m;
    if (!host.empty()) m.append(fid, host.c_str());
    return m;
  }
  static TokenLoginParams creds(const std::string& user, const std::string& passwd,
                                const std::string& serial = "") {
    TokenLoginParams p;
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
TokenService* TokenLogin::s_service = nullptr;
std::string TokenLogin::s_error;

TEST_F(TokenLogin, EveryAnswerOfTheService) {
  struct Case {
    const char* user;
    const char* passwd;
    const char* serial;
    long limit_ms;
    int code;
    std::string desc;  // or, for 0, the user the token names ("" for an empty token)
    std::string log;
  };
  const Case cases[] = {
      {"alice", "secret", "", 10000, 0, "alice", ""},
      {"ann", "pw", "7", 10000, 0, "ann", ""},
      {"chunked", "pw", "", 10000, 0, "chunked", ""},
      {"noreason", "pw", "", 10000, 0, "noreason", ""},
      {"empty", "pw", "", 10000, 0, "", ""},
      {"alice", "wrong", "", 10000, 192, "Unauthorized", "Error authenticating: Unauthorized\n"},
      {"ann", "pw", "", 10000, 192, "Unauthorized", "Error authenticating: Unauthorized\n"},
      {"locked", "pw", "", 10000, 192, "Account locked", "Error authenticating: Account locked\n"},
      {"forbidden", "pw", "", 10000, 195, TOKEN_LOGIN_NO_RESPONSE_TEXT,
       "Error receiving response from auth server: Forbidden(403)\n"},
      {"error", "pw", "", 10000, 195, TOKEN_LOGIN_NO_RESPONSE_TEXT,
       "Error receiving response from auth server: Internal Server Error(500)\n"},
      {"oversized", "pw", "", 10000, 195, "Token from auth server is too long",
       "Token from auth server is too long: 70000 bytes\n"},
      {"slow", "pw", "", 300, 195, TOKEN_LOGIN_NO_RESPONSE_TEXT,
       "Error receiving response from auth server: 28\n"},
      {"silent", "pw", "", 300, 195, TOKEN_LOGIN_NO_RESPONSE_TEXT,
       "Error receiving response from auth server: 28\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.passwd);
    LogCapture log;
    TokenLoginParams p = creds(c.user, c.passwd, c.serial);
    p.time_limit_ms = c.limit_ms;
    RT_RequestRep req;
    EXPECT_EQ(build_login_request_token(init_with(FIDS::AUTH_SERVICE, s_service->host()), p, &req),
              c.code);
    if (c.code != 0) {
      EXPECT_EQ(req.key, c.desc);
      EXPECT_TRUE(log.has(c.log)) << log.text();
      continue;
    }
    EXPECT_EQ(req.tag, AUTH_MARLO);
    EXPECT_EQ(req.type, RT_Request::REQUEST_TYPE_LOGIN);
    EXPECT_EQ(req.service, "LOGIN");
    EXPECT_EQ(req.options, kvnrt_label);
    if (c.desc.empty()) {
      EXPECT_EQ(req.auth_token, "");
      continue;
    }
    const kvnfeed::TokenCheck t =
        check_login_token(req.auth_token, TOKEN_TEST_SECRET, sys_time(nullptr));
    EXPECT_TRUE(t.accepted) << req.auth_token;
    EXPECT_EQ(t.user, c.desc);
    EXPECT_EQ(t.serial, c.serial);
  }
}

TEST_F(TokenLogin, InitMessagesWithoutAUsableHost) {
  const std::string bad[] = {"", "127.0.0.1:1/x?y", "user@127.0.0.1", "a b"};
  for (const std::string& host : bad) {
    SCOPED_TRACE(host);
    LogCapture log;
    RT_RequestRep req;
    EXPECT_EQ(build_login_request_token(init_with(FIDS::AUTH_SERVICE, host),
                                        creds("alice", "secret"), &req),
              198);
    EXPECT_EQ(req.key, "Server sent invalid init msg");
    EXPECT_TRUE(log.has(host.empty()
                            ? "Server sent invalid init msg, cannot find auth host\n"
                            : "Server sent invalid init msg, auth host is not a host name"));
  }
  // The session mode reads USER_HOST.
  LogCapture log;
  TokenLoginParams p;
  p.otp_session = true;
  RT_RequestRep req;
  EXPECT_EQ(build_login_request_token(init_with(FIDS::AUTH_SERVICE, s_service->host()), p, &req),
            198);
  EXPECT_TRUE(log.has("Server sent invalid init msg, cannot find OTP host\n"));
}

TEST_F(TokenLogin, SessionModeDecodesWhatItAskedFor) {
  TokenLoginParams p;
  p.otp_session = true;
  p.session_id = "S1";
  p.auth_token = "A1";
  RT_RequestRep req;
  // The service deflates the token because the request accepts deflate.
  ASSERT_EQ(build_login_request_token(init_with(FIDS::USER_HOST, s_service->host()), p, &req), 0);
  EXPECT_EQ(req.tag, AUTH_MARLO);
  const kvnfeed::TokenCheck t =
      check_login_token(req.auth_token, TOKEN_TEST_SECRET, sys_time(nullptr));
  EXPECT_TRUE(t.accepted) << req.auth_token;
  EXPECT_EQ(t.user, "alice");
  p.auth_token = "wrong";
  EXPECT_EQ(build_login_request_token(init_with(FIDS::USER_HOST, s_service->host()), p, &req), 192);
}

TEST_F(TokenLogin, CredentialsGoOnlyToVerifiedAllowedHosts) {
  const RT_Message init = init_with(FIDS::AUTH_SERVICE, s_service->host());
  struct Case {
    const char* ca_file;  // null: the service's CA
    const char* verify;
    const char* hosts;
    int code;
    bool sent;
  };
  const std::string port = std::to_string(s_service->port());
  const std::string exact = "other.example, 127.0.0.1:" + port;
  const Case cases[] = {
      {"", "", "", 195, false},  // the system's CAs do not know the service
      {"", "0", "", 0, true},    // verification off: sent, with a warning
      {nullptr, "", "other.example", 195, false},
      {nullptr, "", "127.0.0.1:1", 195, false},
      {nullptr, "", "127.0.0.1", 0, true},
      {nullptr, "", exact.c_str(), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ca=") + (c.ca_file ? c.ca_file : "service") + " verify=" + c.verify +
                 " hosts=" + c.hosts);
    Pylon::set_property("RT_HTTPS_CA_FILE", c.ca_file ? c.ca_file : s_service->ca_file().c_str());
    Pylon::set_property("RT_HTTPS_VERIFY", c.verify);
    Pylon::set_property("RT_AUTH_HOSTS", c.hosts);
    LogCapture log;
    const size_t before = requests_for("alice");
    RT_RequestRep req;
    EXPECT_EQ(build_login_request_token(init, creds("alice", "secret"), &req), c.code);
    if (!c.sent && *c.hosts) {
      EXPECT_EQ(req.key, "Auth host not allowed");
      EXPECT_TRUE(log.has("Auth host " + s_service->host() + " is not in RT_AUTH_HOSTS"));
    }
    if (*c.verify) {
      EXPECT_TRUE(log.has("HTTPS peer verification is off"));
    }
    // The service's log is written as requests arrive: a sent request shows.
    if (c.sent) {
      EXPECT_TRUE(wait_for([&] { return requests_for("alice") > before; }, 5000));
    } else {
      EXPECT_EQ(requests_for("alice"), before);
    }
  }
}

TEST_F(TokenLogin, AnExchangeIsAbandonedOnRequest) {
  std::atomic<bool> stop{false};
  TokenLoginParams p = creds("silent", "pw");
  p.time_limit_ms = 60000;
  p.abandon = [&stop] { return stop.load(); };
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  RT_RequestRep req;
  EXPECT_EQ(build_login_request_token(init_with(FIDS::AUTH_SERVICE, s_service->host()), p, &req),
            195);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(SimulatorTokenCheck, OnlyTokensOfTheServiceAreAccepted) {
  const sys_time_t now = 1700000000;
  const std::string secret = TOKEN_TEST_SECRET;
  const std::string good = kvnfeed::make_login_token("bob", "9", now + 60, secret);
  std::string tampered = good;
  tampered.replace(5, 3, "eve");
  struct Case {
    std::string token;
    const char* reject;  // null: accepted
  };
  const Case cases[] = {
      {good, nullptr},
      {tampered, kvnfeed::TOKEN_REJECT_SIGNATURE},
      {kvnfeed::make_login_token("bob", "9", now + 60, "other secret"),
       kvnfeed::TOKEN_REJECT_SIGNATURE},
      {good.substr(0, good.size() - 1), kvnfeed::TOKEN_REJECT_SIGNATURE},
      {kvnfeed::make_login_token("bob", "9", now - 1, secret), kvnfeed::TOKEN_REJECT_EXPIRED},
      {"", kvnfeed::TOKEN_REJECT_MALFORMED},
      {"kvn1:bob:9:notanumber:00", kvnfeed::TOKEN_REJECT_MALFORMED},
      {"kvn1:a:b:c:d:" + std::to_string(now + 60) + ":00", kvnfeed::TOKEN_REJECT_MALFORMED},
      {"kvn2" + good.substr(4), kvnfeed::TOKEN_REJECT_MALFORMED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const kvnfeed::TokenCheck t = check_login_token(c.token, secret, now);
    EXPECT_EQ(t.accepted, c.reject == nullptr);
    if (c.reject) {
      EXPECT_EQ(t.error, RT_E_ACCESS);
      EXPECT_EQ(t.description, c.reject);
    } else {
      EXPECT_EQ(t.user, "bob");
      EXPECT_EQ(t.serial, "9");
    }
  }
  EXPECT_FALSE(check_login_token(good, "", now).accepted);
}

// ---- The scheme choice of a connection ----------------------------------------

class SchemeChoice : public TokenLogin {
 protected:
  // A simulator that names the service (unless named is false) and accepts
  // its tokens; every user of the service can also log in with DH.
  void start_sim(bool named = true) {
    FeedConfig cfg;
    cfg.users = {{"alice", "", "secret"},
                 {"forbidden", "", "pw"},
                 {"error", "", "pw"},
                 {"silent", "", "pw"},
                 {"empty", "", "pw"}};
    if (named) cfg.auth_service = s_service->host();
    cfg.token_secret = TOKEN_TEST_SECRET;
    m_sim.reset(new FeedSimulator(cfg));
    ASSERT_EQ(m_sim->start(), 0);
  }
  // The scheme (request tag) of the simulator's last login event and
  // whether it was accepted; tag 0 when there was none.
  std::pair<int, bool> last_login() const {
    int tag = 0;
    bool ok = false;
    for (const SimEvent& e : m_sim->events()) {
      if (e.kind == SimEvent::LOGIN_ACCEPTED || e.kind == SimEvent::LOGIN_REJECTED) {
        tag = e.request.tag;
        ok = e.kind == SimEvent::LOGIN_ACCEPTED;
      }
    }
    return {tag, ok};
  }
  int open(ConsumerConnection& c, const std::string& user_pw, RT_Message* auth) {
    c.set_timing(short_timing());
    EXPECT_EQ(c.set_connection_info((user_pw + "@" + m_sim->address()).c_str()), RT_NO_ERROR);
    return c.open(false, auth);
  }
  std::unique_ptr<FeedSimulator> m_sim;
};

TEST_F(SchemeChoice, TokenFirstThenDhOnAnyFailure) {
  start_sim();
  struct Case {
    const char* user_pw;
    int rc;
    int scheme;       // the tag of the login the simulator decided on
    int token_error;  // the token login's code, 0 when it worked
  };
  const Case cases[] = {
      {"alice:secret", RT_NO_ERROR, AUTH_MARLO, 0},
      {"forbidden:pw", RT_NO_ERROR, AUTH_DH, 195},
      {"error:pw", RT_NO_ERROR, AUTH_DH, 195},
      // Refused by the service and then by the DH check: only the DH result counts.
      {"alice:wrong", RT_E_ACCESS, AUTH_DH, 192},
      // A 200 with an empty body is a token login with an empty token, which
      // the simulator refuses.
      {"empty:pw", RT_E_ACCESS, AUTH_MARLO, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user_pw);
    LogCapture log;
    ConsumerConnection c;
    RT_Message auth;
    EXPECT_EQ(open(c, k.user_pw, &auth), k.rc) << auth;
    EXPECT_EQ(last_login(), std::make_pair(static_cast<int>(k.scheme), k.rc == RT_NO_ERROR));
    const std::string warn = "Error authenticating with Marlo: " + std::to_string(k.token_error) +
                             ". Trying old auth scheme\n";
    EXPECT_EQ(log.count("WARN "), k.token_error ? 1u : 0u) << log.text();
    if (k.token_error) {
      EXPECT_TRUE(log.has(warn)) << log.text();
    }
    c.close(false);
  }
  // A failed token login with the fallback switched off ends the attempt.
  Pylon::set_property("RT_AUTH_FALLBACK", "0");
  LogCapture log;
  ConsumerConnection c;
  RT_Message auth;
  const size_t events = m_sim->events().size();
  EXPECT_EQ(open(c, "forbidden:pw", &auth), 195);
  EXPECT_EQ(auth.get_error(), 195);
  EXPECT_STREQ(auth.get_error_description(), TOKEN_LOGIN_NO_RESPONSE_TEXT);
  EXPECT_TRUE(
      log.has("Error authenticating with Marlo: 195. RT_AUTH_FALLBACK is 0: no old auth scheme\n"));
  for (size_t i = events; i < m_sim->events().size(); ++i)
    EXPECT_NE(m_sim->events()[i].kind, SimEvent::LOGIN_ACCEPTED);
}

TEST_F(SchemeChoice, AServerNamingNoServiceGetsTheDhLogin) {
  start_sim(false);
  LogCapture log;
  ConsumerConnection c;
  RT_Message auth;
  ASSERT_EQ(open(c, "alice:secret", &auth), RT_NO_ERROR) << auth;
  EXPECT_EQ(last_login(), std::make_pair(static_cast<int>(AUTH_DH), true));
  EXPECT_TRUE(log.has("Server sent invalid init msg, cannot find auth host\n"));
  EXPECT_TRUE(log.has("Error authenticating with Marlo: 198. Trying old auth scheme\n"));
  c.close(false);
}

TEST_F(SchemeChoice, CloseEndsAnUnansweredExchange) {
  start_sim();
  ConsumerConnection c;
  c.set_timing(short_timing(200, 15000, 60000));
  ASSERT_EQ(c.set_connection_info(("silent:pw@" + m_sim->address()).c_str()), RT_NO_ERROR);
  const size_t before = requests_for("silent");
  ASSERT_EQ(c.open(true, nullptr), RT_NO_ERROR);
  ASSERT_TRUE(wait_for([&] { return requests_for("silent") > before; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.close(false), RT_NO_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // No DH login followed the abandoned token login.
  EXPECT_EQ(last_login().first, 0);
}

TEST_F(SchemeChoice, TheExchangeIsBoundedByTheAttemptsTime) {
  start_sim();
  Pylon::set_property("RT_AUTH_TIMEOUT", "1");
  LogCapture log;
  ConsumerConnection c;
  RT_Message auth;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(open(c, "silent:pw", &auth), RT_NO_ERROR) << auth;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(last_login(), std::make_pair(static_cast<int>(AUTH_DH), true));
  EXPECT_TRUE(log.has("Error receiving response from auth server: 28\n"));
  c.close(false);
}

}  // namespace
}  // namespace KVN
