// The choice of login scheme by a connection, against the feed simulator,
// which accepts only the tokens the real token service issued: the token
// login first, the DH login after any failure (or none when the fallback is
// switched off), the exchange bounded by the attempt's time, and close()
// ending an exchange the service never answers while the communication
// thread waits in it without the connection lock.
#include <tavo/detail/RT_Message>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/DHLogin>
#include <tavo/private/TokenLogin>
#include <tavo/rt_api>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "../connection/conn_util.h"
#include "feed_sim.h"
#include "token_fixture.h"

namespace KVN {
namespace {

using kvn_conn_test::LogCapture;
using kvn_conn_test::short_timing;
using kvn_conn_test::wait_for;
using kvn_login_test::TokenLogin;
using kvn_test::TOKEN_TEST_SECRET;
using kvnfeed::FeedConfig;
using kvnfeed::FeedSimulator;
using kvnfeed::SimEvent;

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

// A server naming no token service offers the DH login only: the login is
// no failure of the token login and logs none, unless the DH login is off.
TEST_F(SchemeChoice, AServerNamingNoServiceGetsTheDhLogin) {
  start_sim(false);
  {
    LogCapture log;
    ConsumerConnection c;
    RT_Message auth;
    ASSERT_EQ(open(c, "alice:secret", &auth), RT_NO_ERROR) << auth;
    EXPECT_EQ(last_login(), std::make_pair(static_cast<int>(AUTH_DH), true));
    EXPECT_EQ(log.count("ERROR"), 0u) << log.text();
    EXPECT_EQ(log.count("WARN "), 0u) << log.text();
    EXPECT_TRUE(log.has(": CONNECTED (DH login)\n")) << log.text();
    c.close(false);
  }
  Pylon::set_property("RT_AUTH_FALLBACK", "0");
  LogCapture log;
  ConsumerConnection c;
  RT_Message auth;
  EXPECT_EQ(open(c, "alice:secret", &auth), TOKEN_LOGIN_BAD_INIT);
  EXPECT_STREQ(auth.get_error_description(), TOKEN_LOGIN_BAD_INIT_TEXT);
  EXPECT_TRUE(log.has("Server sent invalid init msg, cannot find auth host\n")) << log.text();
  EXPECT_TRUE(
      log.has("Error authenticating with Marlo: 198. RT_AUTH_FALLBACK is 0: no old auth scheme\n"));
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
