// The token login over HTTPS against the real token service (its certificate
// from a throw-away CA): every answer the login reads, the limits on what it
// accepts and where it sends credentials, the session mode, and the
// simulator's check of the tokens the service issues.
#include <tavo/detail/RT_Message>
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
#include "token_check.h"
#include "token_fixture.h"

namespace KVN {
namespace {

using kvn_conn_test::LogCapture;
using kvn_conn_test::wait_for;
using kvn_login_test::TokenLogin;
using kvn_test::TOKEN_TEST_SECRET;
using kvnfeed::check_login_token;

// Each case logs in against the one shared token service, which answers by user name. The check is
// either the error code with req.key and a log line, or the login request's fields and a token
// verified independently.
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
  // Codes seen here: 0 is an accepted login, 192 rejected credentials with the service's reason,
  // and 195 no usable answer. "ann" succeeds only with serial "7". "slow" and "silent" get a 300
  // ms limit, so they end before any answer.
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
    // creds() always sets 10000 ms; only the timeout cases need less.
    p.time_limit_ms = c.limit_ms;
    RT_RequestRep req;
    EXPECT_EQ(build_login_request_token(init_with(FIDS::AUTH_SERVICE, s_service->host()), p, &req),
              c.code);
    // On failure only the description in req.key and the logged line are checked; no other request
    // field is looked at.
    if (c.code != 0) {
      EXPECT_EQ(req.key, c.desc);
      EXPECT_TRUE(log.has(c.log)) << log.text();
      continue;
    }
    EXPECT_EQ(req.tag, AUTH_MARLO);
    EXPECT_EQ(req.type, RT_Request::REQUEST_TYPE_LOGIN);
    EXPECT_EQ(req.service, "LOGIN");
    EXPECT_EQ(req.options, kvnrt_label);
    // The "empty" user gets code 0 with an empty token. There is nothing to verify, so the token
    // check is skipped.
    if (c.desc.empty()) {
      EXPECT_EQ(req.auth_token, "");
      continue;
    }
    // The simulator's checker uses the shared test secret and the current time. User and serial
    // therefore come from the signed token, not from the request's other fields.
    const kvnfeed::TokenCheck t =
        check_login_token(req.auth_token, TOKEN_TEST_SECRET, sys_time(nullptr));
    EXPECT_TRUE(t.accepted) << req.auth_token;
    EXPECT_EQ(t.user, c.desc);
    EXPECT_EQ(t.serial, c.serial);
  }
}

// "" leaves AUTH_SERVICE out of the init message, because init_with appends nothing for an empty
// host. The others carry a path and query, user info or a space. Each one must fail with 198
// before any request is made.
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
  // A default TokenLoginParams with only otp_session set. Session mode looks for USER_HOST, which
  // this init message lacks, so it fails even though AUTH_SERVICE is present.
  TokenLoginParams p;
  p.otp_session = true;
  RT_RequestRep req;
  EXPECT_EQ(build_login_request_token(init_with(FIDS::AUTH_SERVICE, s_service->host()), p, &req),
            198);
  EXPECT_TRUE(log.has("Server sent invalid init msg, cannot find OTP host\n"));
}

// Session mode exchanges the session id and auth token for a feed token. The test expects the
// service to issue that token for "alice".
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
  // The same params with the wrong auth token are refused with 192, so the session credentials are
  // really checked.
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
    // All three properties are set on every pass. The fixture clears them only around the whole
    // test, so a case would otherwise inherit the last one's values.
    Pylon::set_property("RT_HTTPS_CA_FILE", c.ca_file ? c.ca_file : s_service->ca_file().c_str());
    Pylon::set_property("RT_HTTPS_VERIFY", c.verify);
    Pylon::set_property("RT_AUTH_HOSTS", c.hosts);
    LogCapture log;
    // The service's log spans every test in the program, so sends are counted relative to this
    // snapshot.
    const size_t before = requests_for("alice");
    RT_RequestRep req;
    EXPECT_EQ(build_login_request_token(init, creds("alice", "secret"), &req), c.code);
    // Only cases with a host list fail on the allow list. The first case fails on the certificate
    // instead, and its key is not checked.
    if (!c.sent && *c.hosts) {
      EXPECT_EQ(req.key, "Auth host not allowed");
      EXPECT_TRUE(log.has("Auth host " + s_service->host() + " is not in RT_AUTH_HOSTS"));
    }
    // The only non-empty verify value here is "0".
    if (*c.verify) {
      EXPECT_TRUE(log.has("HTTPS peer verification is off"));
    }
    // The service's log is written as requests arrive: a sent request shows.
    if (c.sent) {
      // Requests reach the log asynchronously, so a sent request is waited for, up to 5000 ms.
      EXPECT_TRUE(wait_for([&] { return requests_for("alice") > before; }, 5000));
    } else {
      EXPECT_EQ(requests_for("alice"), before);
    }
  }
}

// "silent" never answers and the limit is 60 s. Only the abandon callback, set after 300 ms by
// another thread, can end the exchange well inside 10 s. The atomic makes the write visible to the
// login's polling.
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
  // Joined before stop leaves scope, since both lambdas capture it by reference.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(SimulatorTokenCheck, OnlyTokensOfTheServiceAreAccepted) {
  // A fixed time makes the expiry cases independent of the clock.
  const sys_time_t now = 1700000000;
  const std::string secret = TOKEN_TEST_SECRET;
  const std::string good = kvnfeed::make_login_token("bob", "9", now + 60, secret);
  std::string tampered = good;
  // Characters 5 to 7 follow "kvn1:" and hold "bob". The token then names "eve" but keeps bob's
  // signature, so it must fail the signature check.
  tampered.replace(5, 3, "eve");
  struct Case {
    std::string token;
    const char* reject;  // null: accepted
  };
  // Signature faults come from a changed name, another secret or a shortened signature. Malformed
  // covers an empty token, a non-numeric expiry, extra fields and a different prefix. An expiry
  // one second before now is rejected as expired.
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
      // Every rejection carries RT_E_ACCESS; only the description tells the reasons apart.
      EXPECT_EQ(t.error, RT_E_ACCESS);
      EXPECT_EQ(t.description, c.reject);
    } else {
      EXPECT_EQ(t.user, "bob");
      EXPECT_EQ(t.serial, "9");
    }
  }
  EXPECT_FALSE(check_login_token(good, "", now).accepted);
}

}  // namespace
}  // namespace KVN
