// A TLS entry over a socket the application connected itself, here through
// a real SOCKS 5 proxy (microsocks): the communication thread adopts the
// socket, runs the TLS handshake on it inside the attempt's time limit,
// checks the certificate against the name in RT_TLS_SERVER_NAME, and then
// reads and writes the adopted stream through TLS. The server is the
// simulator's TLS front before a scripted plain peer, which plays its
// script only once a handshake is complete.
#include <tavo/private/StreamCodec>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "../connection/conn_util.h"
#include "tls_util.h"

namespace kvn_tls_test {
namespace {

using namespace KVN;
using kvn_conn_test::Inbox;
using kvn_conn_test::LogCapture;
using kvn_conn_test::short_timing;
using kvn_test::net_expect;
using kvn_test::net_hold;
using kvn_test::net_send;

const int WAIT_MS = 5000;
const char MICROSOCKS[] = "/usr/bin/microsocks";

// The stream blocks, uncompressed, carrying these messages.
std::string blocks(const std::vector<std::pair<unsigned char, RT_Message>>& msgs) {
  StreamWriter w;
  for (const auto& m : msgs) EXPECT_EQ(w.append_message(m.first, m.second), 0);
  EXPECT_EQ(w.cut_blocks(), 0);
  return std::string(reinterpret_cast<const char*>(w.output().data()), w.output().size());
}

RT_Message message(int tag, const char* key, const char* perms = nullptr) {
  RT_Message m;
  m.set_tag(tag);
  m.set_key(key);
  if (perms) m.set_permissions(perms);
  return m;
}

// A TLS server on 127.0.0.1 presenting the certificate for 127.0.0.1 and
// localhost; what it says and expects is the scripted peer's steps.
class ScriptedTlsServer {
 public:
  explicit ScriptedTlsServer(std::vector<kvn_test::NetStep> steps) : backend(std::move(steps)) {}
  ~ScriptedTlsServer() {
    if (front) front->stop();
  }
  std::string start() {
    kvnfeed::TlsFrontConfig fc;
    fc.backend_port = backend.port();
    fc.cert_file = TlsCerts::get().cert("server");
    fc.key_file = TlsCerts::get().key("server");
    front.reset(new kvnfeed::TlsFront(fc));
    return front->start();
  }

  kvn_test::NetScriptedPeer backend;
  std::unique_ptr<kvnfeed::TlsFront> front;
};

class AdoptedTlsSocket : public TlsTest {
 protected:
  // Connects to server through the proxy (started on first use) and hands
  // the socket to c as a TLS entry, opened in the background; the socket,
  // or -1 when the proxy did not connect.
  sys_socket_t adopt_through_proxy(ConsumerConnection& c, const ScriptedTlsServer& server) {
    if (m_proxy_port == 0) {
      EXPECT_EQ(access(MICROSOCKS, X_OK), 0)
          << MICROSOCKS << " is missing: install the Debian package microsocks";
      m_proxy_port = kvn_test::net_free_port();
      EXPECT_EQ(m_proxy.start({MICROSOCKS, "-i", "127.0.0.1", "-p", std::to_string(m_proxy_port)},
                              m_proxy_port, m_dir.path() + "/microsocks.log"),
                "");
    }
    sys_socket_t s = SYS_INVALID_SOCKET;
    EXPECT_EQ(
        sys_tcp_connect_socks5(&s, kvn_test::net_local_address(m_proxy_port).c_str(),
                               server.front->address().c_str(), nullptr, nullptr, WAIT_MS, nullptr),
        0);
    if (s != SYS_INVALID_SOCKET) adopt(c, s);
    return s;
  }

  // Hands sock to c as a TLS entry and opens c in the background.
  static void adopt(ConsumerConnection& c, sys_socket_t sock, int connect_wait_ms = WAIT_MS) {
    c.set_timing(short_timing(100, 15000, connect_wait_ms));
    const std::string entry = "tls://" + std::to_string(sock) + "@&attach_socket&";
    ASSERT_EQ(c.set_connection_info(entry.c_str()), RT_NO_ERROR);
    ASSERT_EQ(c.open(true, nullptr), RT_NO_ERROR);
  }

 private:
  kvn_test::NetTempDir m_dir;
  kvn_test::NetChildProcess m_proxy;
  unsigned short m_proxy_port = 0;
};

TEST_F(AdoptedTlsSocket, ThroughASocks5ProxyTheStreamRunsOverTlsBothWays) {
  // The server sends a data message and a keepalive request; the answer
  // must reach it decrypted, so the writes went through TLS too.
  const std::string answer = blocks({{RT_CTRL_MSG, message(0, "KA_RESP", "srv:perm")}});
  ScriptedTlsServer server({net_send(blocks({{RT_RESP_MSG, message(5, "ABC")},
                                             {RT_CTRL_MSG, message(0, "KA_REQ", "srv:perm")}})),
                            net_expect(answer.size()), net_hold()});
  ASSERT_EQ(server.start(), "");
  Pylon::set_property("RT_TLS_SERVER_NAME", "localhost");
  LogCapture log;
  ConsumerConnection c;
  const sys_socket_t sock = adopt_through_proxy(c, server);
  ASSERT_NE(sock, SYS_INVALID_SOCKET);
  Inbox in(c);
  const int connected = in.wait_key("CONNECTED");
  ASSERT_GE(connected, 0);
  EXPECT_EQ(in[connected].get_error(), RT_NO_ERROR);
  const int data = in.wait_key("ABC", 10000, static_cast<size_t>(connected));
  ASSERT_GE(data, 0);
  EXPECT_EQ(in[data].get_tag(), 5);
  EXPECT_EQ(server.front->handshakes(), 1u);
  EXPECT_TRUE(log.has("RT: Attaching to socket: " + std::to_string(sock)));
  EXPECT_TRUE(log.has("TLS established with &attach_socket&[" + std::to_string(sock) + "]"));

  c.close(false);
  EXPECT_EQ(server.backend.received(), answer);
  EXPECT_EQ(server.backend.error(), 0);
}

// The name the application gives decides the check; without one the
// attempt fails unless verification was switched off.
TEST_F(AdoptedTlsSocket, TheCertificateIsCheckedAgainstTheNameTheApplicationGives) {
  struct Case {
    const char* name;    // RT_TLS_SERVER_NAME
    const char* verify;  // RT_TLS_VERIFY
    rt_errno error;      // RT_NO_ERROR: connected
    const char* reason;
  } cases[] = {
      {"localhost", "", RT_NO_ERROR, ""},
      {"127.0.0.1", "", RT_NO_ERROR, ""},
      {"feed.invalid", "", RT_E_ACCESS, "TLS certificate not accepted: hostname mismatch"},
      {"", "", RT_E_INVAL, "no TLS server name to verify the certificate against"},
      {"", "0", RT_NO_ERROR, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string("name '") + k.name + "' verify '" + k.verify + "'");
    Pylon::set_property("RT_TLS_SERVER_NAME", k.name);
    Pylon::set_property("RT_TLS_VERIFY", k.verify);
    ScriptedTlsServer server({net_send(blocks({{RT_RESP_MSG, message(5, "ABC")}})), net_hold()});
    ASSERT_EQ(server.start(), "");
    LogCapture log;
    ConsumerConnection c;
    ASSERT_NE(adopt_through_proxy(c, server), SYS_INVALID_SOCKET);
    Inbox in(c);
    if (k.error == RT_NO_ERROR) {
      EXPECT_GE(in.wait_key("CONNECTED"), 0);
      EXPECT_GE(in.wait_key("ABC"), 0);
      EXPECT_EQ(*k.verify == '0',
                log.has("TLS peer verification is off (RT_TLS_VERIFY=0) for " +
                        std::string(*k.name ? k.name : "a server without a name")));
    } else {
      const int lost = in.wait_key("DISCONNECTED");
      ASSERT_GE(lost, 0);
      EXPECT_EQ(in[lost].get_error(), k.error);
      EXPECT_STREQ(in[lost].get_error_description(), k.reason);
      // The socket was dropped before anything of the stream was read.
      EXPECT_EQ(in.count_key("CONNECTED"), 0u);
      EXPECT_EQ(in.count_key("ABC"), 0u);
      EXPECT_EQ(server.front->handshakes(), 0u);
      EXPECT_FALSE(server.backend.contacted());
    }
    c.close(false);
  }
}

TEST_F(AdoptedTlsSocket, AHandshakeThatStallsEndsAtTheAttemptLimit) {
  Pylon::set_property("RT_TLS_SERVER_NAME", "localhost");
  LogCapture log;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ConsumerConnection c;
  adopt(c, fds[0], 300);
  Inbox in(c);
  const int lost = in.wait_key("DISCONNECTED");
  ASSERT_GE(lost, 0);
  EXPECT_EQ(in[lost].get_error(), SYS_ERROR_ETIMEDOUT);
  EXPECT_STREQ(in[lost].get_error_description(), "Connection Timed Out");
  // The client's hello went out (a TLS handshake record), nothing came
  // back, and the library closed the adopted end.
  std::string sent;
  char buf[4096];
  int n = 0;
  int rc = 0;
  for (int ready = 0; rc == 0 && sys_poll1(fds[1], SYS_POLL_READ, &ready, WAIT_MS) == 0 && ready;)
    if ((rc = sys_read(fds[1], buf, sizeof buf, &n)) == 0) sent.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(rc, SYS_ERROR_ECLOSED);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], 0x16);
  c.close(false);
  close(fds[1]);
}

}  // namespace
}  // namespace kvn_tls_test
