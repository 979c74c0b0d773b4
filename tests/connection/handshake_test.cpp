// The connection thread and the login handshake against a scripted server on
// 127.0.0.1: synchronous and asynchronous open, failover, the failure rows
// with their codes and descriptions, the one "DISCONNECTED" of a failing
// asynchronous open, adopted sockets, and close from every state.
#include "conn_util.h"
#include "scripted_feed.h"

#include <net_peers.h>
#include <tavo/detail/RT_Message>
#include <tavo/detail/rt_errno>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/DHLogin>
#include <tavo/rt_fields>

#include <chrono>
#include <string>

#include <sys/socket.h>

using namespace KVN;
using kvn_conn_test::FeedPeer;
using kvn_conn_test::Inbox;
using kvn_conn_test::LogCapture;
using kvn_conn_test::ScriptedFeed;
using kvn_conn_test::short_timing;
using kvn_conn_test::wait_for;

namespace {

std::string field(const RT_Message& m, int fid) {
  int n = 0;
  const char* v = m.get(fid, &n);
  return v ? std::string(v, static_cast<size_t>(n)) : std::string("<none>");
}

// A port on 127.0.0.1 that nothing listens on.
std::string refused_host() {
  return "127.0.0.1:" + std::to_string(kvn_test::net_free_port());
}

}  // namespace

TEST(Handshake, SynchronousOpenLogsIn) {
  LogCapture log;
  ScriptedFeed feed([](FeedPeer& p, int) {
    ASSERT_TRUE(p.log_in());
    // The login request is the DH one.
    EXPECT_EQ(p.login.tag, AUTH_DH);
    EXPECT_EQ(p.login.type, RT_Request::REQUEST_TYPE_LOGIN);
    EXPECT_EQ(p.login.service, "LOGIN");
    EXPECT_FALSE(p.login.key.empty());
    EXPECT_EQ(p.login.auth_token.size() % 16, 0u);
    p.wait_closed();
  });
  ConsumerConnection c;
  c.set_timing(short_timing());
  ASSERT_EQ(c.set_connection_info(("u1:pw@" + feed.host()).c_str()), RT_NO_ERROR);
  RT_Message auth;
  ASSERT_EQ(c.open(false, &auth), RT_NO_ERROR);
  EXPECT_STREQ(auth.get_key(), "CONNECTED");
  EXPECT_EQ(auth.get_error(), RT_NO_ERROR);
  EXPECT_EQ(field(auth, FIDS::USER_HOST), feed.host());
  EXPECT_EQ(field(auth, FIDS::SERVICE_NAME), "KVN1");
  EXPECT_STREQ(c.get_connected_host(), feed.host().c_str());
  // A second open changes nothing; a synchronous open posts nothing.
  EXPECT_EQ(c.open(false, &auth), RT_NO_ERROR);
  EXPECT_EQ(c.get_num_messages(), 0u);
  EXPECT_TRUE(log.has("Connect attempt u1@" + feed.host()));
  EXPECT_TRUE(log.has("RT: connected to server " + feed.host() + "[" + feed.host() + "]:"));
  c.close(false);
  EXPECT_EQ(feed.accepted(), 1);
}

TEST(Handshake, OpenWithoutServers) {
  LogCapture log;
  ConsumerConnection c;
  EXPECT_EQ(c.open(true, nullptr), RT_E_INVAL);
  EXPECT_TRUE(log.has("RT: ConsumerConnection::open() no host name assigned"));
}

TEST(Handshake, FailoverToTheSecondServer) {
  ScriptedFeed feed([](FeedPeer& p, int) {
    ASSERT_TRUE(p.log_in());
    p.wait_closed();
  });
  const std::string dead = refused_host();
  ConsumerConnection c;
  c.set_timing(short_timing());
  ASSERT_EQ(c.set_connection_info(("u:p@" + dead + "|" + feed.host()).c_str()), RT_NO_ERROR);
  ASSERT_EQ(c.open(true, nullptr), RT_NO_ERROR);
  Inbox in(c);
  const int i = in.wait_key("CONNECTED");
  ASSERT_GE(i, 0);
  EXPECT_EQ(in[i].get_tag(), 0);
  EXPECT_EQ(field(in[i], FIDS::USER_HOST), feed.host());
  // The first server's failure is not reported: the series succeeded.
  EXPECT_EQ(in.count_key("DISCONNECTED"), 0u);
  c.close(false);
}

// The init messages no real server sends: a synchronous open fails to
// build its login request from them. (The failures a server can cause are
// tested against the simulator.)
struct FailureRow {
  const char* what;
  std::function<void(FeedPeer&)> server;
  int code;
  const char* desc;
};

class HandshakeFailure : public ::testing::TestWithParam<int> {};

static std::vector<FailureRow> failure_rows() {
  return {
      {"salt of the wrong size",
       [](FeedPeer& p) {
         p.send(RT_RESP_MSG, FeedPeer::init_message(std::string(31, 's')));
         p.wait_closed();
       },
       DH_LOGIN_BUILD_FAILED, "Couldn't build login request"},
      {"server public value out of range",
       [](FeedPeer& p) {
         p.send(RT_RESP_MSG, FeedPeer::init_message(std::string(32, 's'), "1"));
         p.wait_closed();
       },
       DH_LOGIN_BUILD_FAILED, "Couldn't build login request"},
  };
}

TEST_P(HandshakeFailure, Row) {
  const FailureRow row = failure_rows()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(row.what);
  ScriptedFeed feed([&](FeedPeer& p, int) { row.server(p); });
  ConsumerConnection c;
  c.set_timing(short_timing(200, 15000, 600));
  ASSERT_EQ(c.set_connection_info(("u:p@" + feed.host()).c_str()), RT_NO_ERROR);
  RT_Message auth;
  EXPECT_EQ(c.open(false, &auth), row.code);
  EXPECT_STREQ(auth.get_key(), "DISCONNECTED");
  EXPECT_EQ(auth.get_error(), row.code);
  EXPECT_STREQ(auth.get_error_description(), row.desc);
  // No thread was started: nothing is ever posted, and close has nothing to
  // do; the next open can start over.
  EXPECT_EQ(c.close(false), RT_NO_ERROR);
  EXPECT_EQ(c.get_num_messages(), 0u);
  EXPECT_EQ(c.get_connected_host(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, HandshakeFailure, ::testing::Range(0, 2));

TEST(Handshake, UnresolvableAndRefusedHosts) {
  LogCapture log;
  ConsumerConnection c;
  c.set_timing(short_timing());
  RT_Message auth;
  ASSERT_EQ(c.set_connection_info("u:p@no-such-host.invalid"), RT_NO_ERROR);
  const int err = c.open(false, &auth);
  EXPECT_NE(err, 0);
  EXPECT_EQ(auth.get_error(), err);
  EXPECT_STREQ(auth.get_error_description(), "gethostbyname() failure");
  EXPECT_TRUE(log.has("RT: connect() gethostbyname failure for:no-such-host.invalid e:"));

  // Refused: at once (loopback) or when the connect completes.
  ASSERT_EQ(c.set_connection_info(("u:p@" + refused_host()).c_str()), RT_NO_ERROR);
  EXPECT_EQ(c.open(false, &auth), SYS_ERROR_ECONNREFUSED);
  EXPECT_STREQ(auth.get_key(), "DISCONNECTED");
  const std::string desc = auth.get_error_description();
  EXPECT_TRUE(desc == "connect() failure" || desc == "TCP Connection failed") << desc;
}

TEST(Handshake, FailingAsyncOpenReportsOnce) {
  LogCapture log;
  ConsumerConnection c;
  c.set_timing(short_timing(50));
  ASSERT_EQ(c.set_connection_info(("u:p@" + refused_host() + "|u:p@" + refused_host()).c_str()),
            RT_NO_ERROR);
  ASSERT_EQ(c.open(true, nullptr), RT_NO_ERROR);
  // Several series fail; only the first is posted, every one is logged.
  ASSERT_TRUE(wait_for([&] { return log.count("RT: ServerConnect, connect failed e:111") >= 4; }));
  Inbox in(c);
  EXPECT_EQ(in.count_key("DISCONNECTED"), 1u);
  EXPECT_EQ(in.messages().size(), 1u);
  EXPECT_EQ(in[0].get_error(), SYS_ERROR_ECONNREFUSED);
  // Every server of every series was tried.
  EXPECT_GE(log.count("Connect attempt u@"), 8u);
  c.close(false);
  EXPECT_EQ(c.get_connected_host(), nullptr);
}

TEST(Handshake, LineControlDuringTheHandshake) {
  // A keepalive request ahead of the init message, in the same write: it is
  // answered, and the init message behind it is not left waiting.
  ScriptedFeed feed([](FeedPeer& p, int) {
    RT_Message ka;
    ka.set_key("KA_REQ");
    ka.set_permissions("srv:perm");
    p.writer().append_message(RT_CTRL_MSG, ka);
    p.writer().append_message(RT_RESP_MSG, FeedPeer::init_message());
    ASSERT_TRUE(p.flush());
    RT_RequestRep req;
    ASSERT_TRUE(p.read_request(&req));
    ASSERT_EQ(p.control_keys.size(), 1u);
    EXPECT_EQ(p.control_keys[0], "KA_RESP");
    EXPECT_EQ(p.control_perms[0], "srv:perm");
    RT_Message reply;
    reply.set_key("CONNECTED");
    p.send(RT_RESP_MSG, reply);
    p.wait_closed();
  });
  ConsumerConnection c;
  c.set_timing(short_timing(200, 15000, 3000));
  ASSERT_EQ(c.set_connection_info(("u:p@" + feed.host()).c_str()), RT_NO_ERROR);
  RT_Message auth;
  ASSERT_EQ(c.open(false, &auth), RT_NO_ERROR);
  EXPECT_STREQ(auth.get_key(), "CONNECTED");
  c.close(false);
}

TEST(Handshake, AdoptedSocket) {
  LogCapture log;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ConsumerConnection c;
  c.set_timing(short_timing(100));
  ASSERT_EQ(c.set_connection_info((std::to_string(sv[0]) + "@&attach_socket&").c_str()),
            RT_NO_ERROR);
  ASSERT_EQ(c.open(true, nullptr), RT_NO_ERROR);
  Inbox in(c);
  const int i = in.wait_key("CONNECTED");
  ASSERT_GE(i, 0);
  EXPECT_EQ(in[i].get_error(), RT_NO_ERROR);
  EXPECT_TRUE(log.has("RT: Attaching to socket: " + std::to_string(sv[0])));

  // The adopted stream is read like any other.
  StreamWriter w;
  RT_Message data;
  data.set_tag(5);
  data.set_key("ABC");
  w.append_message(RT_RESP_MSG, data);
  w.cut_blocks();
  ASSERT_EQ(write(sv[1], w.output().data(), w.output().size()),
            static_cast<ssize_t>(w.output().size()));
  const int d = in.wait_key("ABC");
  ASSERT_GE(d, 0);
  EXPECT_EQ(in[d].get_tag(), 5);

  // Lost: reported once, and every later series waits for a new descriptor.
  ::close(sv[1]);
  const int lost = in.wait_key("DISCONNECTED");
  ASSERT_GE(lost, 0);
  EXPECT_STREQ(in[lost].get_error_description(), "Error during read");
  EXPECT_EQ(in[lost].get_error(), SYS_ERROR_ECLOSED);
  ASSERT_TRUE(
      wait_for([&] { return log.count("RT: connect() waiting for new socket attachment") >= 2; }));
  EXPECT_EQ(in.count_key("DISCONNECTED"), 1u);
  c.close(false);
}
