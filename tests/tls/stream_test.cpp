// The TLS stream on its own: a client and a server over a socket pair with
// small buffers, moving a megabyte each way at once (partial writes offered
// again, records read in pieces smaller than a record); the settings that
// cannot be used; and a stream over a connection made through a real
// SOCKS 5 proxy (microsocks) to the simulator's TLS front.
#include <tavo/private/StreamCodec>
#include <tavo/private/TlsStream>
#include <tavo/rt_fields>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "../e2e/e2e_util.h"
#include "tls_util.h"

namespace kvn_tls_test {
namespace {

using namespace KVN;

const int WAIT_MS = 5000;
const char MICROSOCKS[] = "/usr/bin/microsocks";

TlsClientSettings trusting(const std::string& host) {
  TlsClientSettings s;
  s.host = host;
  s.ca_file = TlsCerts::get().ca();
  return s;
}

// Steps the handshakes of the given streams (on their sockets) until all
// are established; false on a failure or after WAIT_MS.
bool handshake_all(const std::vector<std::pair<TlsStream*, sys_socket_t>>& sides) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while (std::chrono::steady_clock::now() < end) {
    std::vector<sys_poll_sock_t> ps;
    bool all = true;
    for (const auto& s : sides) {
      const int rc = s.first->handshake();
      if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK) {
        ADD_FAILURE() << "handshake: " << rc << " " << s.first->error_text();
        return false;
      }
      all = all && rc == 0;
      ps.push_back(sys_poll_sock_t{s.second, static_cast<short>(s.first->wait_events()), 0});
    }
    if (all) return true;
    int ready = 0;
    sys_poll(ps.data(), static_cast<int>(ps.size()), &ready, 100);
  }
  return false;
}

// One direction of a transfer: what is left to write, and what was read,
// in reads of at most 2049 bytes (less than a record) as the feed
// connection makes them, draining what the stream holds after each.
struct Flow {
  std::string to_send;
  size_t sent = 0;
  std::string received;

  bool write_some(TlsStream& s) {
    if (sent == to_send.size()) return true;
    int n = 0;
    const int rc = s.write(to_send.data() + sent, static_cast<int>(to_send.size() - sent), &n);
    sent += static_cast<size_t>(n);
    return rc == 0 || rc == SYS_ERROR_EWOULDBLOCK;
  }
  bool read_some(TlsStream& s) {
    char buf[2049];
    do {
      int got = 0;
      if (s.read(buf, sizeof buf, &got) != 0) return false;
      received.append(buf, static_cast<size_t>(got));
    } while (s.pending() > 0);
    return true;
  }
};

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

TEST(TlsStream, MovesAMegabyteEachWayThroughSmallSocketBuffers) {
  ASSERT_EQ(TlsCerts::get().error(), "");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  for (int fd : fds) {
    ASSERT_EQ(sys_so_set_blocking(fd, false), 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  std::string why;
  auto ctx =
      TlsServerContext::load(TlsCerts::get().cert("server"), TlsCerts::get().key("server"), &why);
  ASSERT_TRUE(ctx) << why;
  auto client = TlsStream::client(fds[0], trusting("localhost"), &why);
  ASSERT_TRUE(client) << why;
  auto server = TlsStream::server(fds[1], *ctx, &why);
  ASSERT_TRUE(server) << why;
  ASSERT_TRUE(handshake_all({{client.get(), fds[0]}, {server.get(), fds[1]}}));
  EXPECT_EQ(client->description().compare(0, 4, "TLSv"), 0) << client->description();

  Flow up;
  up.to_send = pattern(1 << 20, 1);
  Flow down;
  down.to_send = pattern(1 << 20, 7);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((up.received.size() < up.to_send.size() || down.received.size() < down.to_send.size()) &&
         std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(up.write_some(*client));
    ASSERT_TRUE(down.write_some(*server));
    sys_poll_sock_t ps[2] = {{fds[0], SYS_POLL_READ, 0}, {fds[1], SYS_POLL_READ, 0}};
    if (up.sent < up.to_send.size()) ps[0].events |= SYS_POLL_WRITE;
    if (down.sent < down.to_send.size()) ps[1].events |= SYS_POLL_WRITE;
    int ready = 0;
    sys_poll(ps, 2, &ready, 100);
    if (ps[1].events_ready & SYS_POLL_READ) {
      ASSERT_TRUE(up.read_some(*server));
    }
    if (ps[0].events_ready & SYS_POLL_READ) {
      ASSERT_TRUE(down.read_some(*client));
    }
  }
  EXPECT_TRUE(up.received == up.to_send) << up.received.size() << " bytes up";
  EXPECT_TRUE(down.received == down.to_send) << down.received.size() << " bytes down";

  // The client's close_notify ends the server's stream.
  client->close_notify();
  int got = 0;
  char buf[16];
  int rc = 0;
  const auto close_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while ((rc = server->read(buf, sizeof buf, &got)) == 0 &&
         std::chrono::steady_clock::now() < close_end) {
    int ready = 0;
    sys_poll1(fds[1], SYS_POLL_READ, &ready, 100);
  }
  EXPECT_EQ(rc, SYS_ERROR_ECLOSED);
  client.reset();
  server.reset();
  close(fds[0]);
  close(fds[1]);
}

TEST(TlsStream, UnusableSettingsAreRefusedWithTheReason) {
  ASSERT_EQ(TlsCerts::get().error(), "");
  const TlsCerts& certs = TlsCerts::get();
  struct Case {
    std::string cert, key, reason;
  } cases[] = {
      {certs.cert("absent"), certs.key("server"), "cannot use certificate"},
      {certs.cert("server"), certs.key("absent"), "cannot use key"},
      {certs.cert("server"), certs.key("rogue"), "cannot use key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    std::string why;
    EXPECT_FALSE(TlsServerContext::load(c.cert, c.key, &why));
    EXPECT_EQ(why.compare(0, c.reason.size(), c.reason), 0) << why;
  }

  // A file that is missing, and one that cannot be read, are named with
  // the system's own reason, not OpenSSL's code for a failed system call.
  const std::string unreadable = certs.cert("unreadable");
  { std::ofstream(unreadable) << "x"; }
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  const bool root_reads_anyway = access(unreadable.c_str(), R_OK) == 0;
  const struct {
    std::string file, reason;
  } ca_cases[] = {
      {certs.cert("absent"), "No such file or directory"},
      {unreadable, root_reads_anyway ? "" : "Permission denied"},
  };
  for (const auto& c : ca_cases) {
    SCOPED_TRACE(c.file);
    TlsClientSettings s = trusting("localhost");
    s.ca_file = c.file;
    std::string why;
    EXPECT_FALSE(TlsStream::client(0, s, &why));
    const std::string reason = "cannot load TLS CA file " + c.file + ": ";
    EXPECT_EQ(why.compare(0, reason.size(), reason), 0) << why;
    EXPECT_EQ(why.find("error 2147"), std::string::npos) << why;
    if (!c.reason.empty()) {
      EXPECT_EQ(why, reason + c.reason);
    }
  }
}

TEST(TlsStream, RunsOverAConnectionMadeThroughASocks5Proxy) {
  ASSERT_EQ(TlsCerts::get().error(), "");
  ASSERT_EQ(access(MICROSOCKS, X_OK), 0)
      << MICROSOCKS << " is missing: install the Debian package microsocks";
  TlsFeed feed(kvn_e2e::quiet_config());
  ASSERT_EQ(feed.start(), "");
  kvn_test::NetTempDir dir;
  kvn_test::NetChildProcess proxy;
  const unsigned short proxy_port = kvn_test::net_free_port();
  ASSERT_EQ(proxy.start({MICROSOCKS, "-i", "127.0.0.1", "-p", std::to_string(proxy_port)},
                        proxy_port, dir.path() + "/microsocks.log"),
            "");

  sys_socket_t s = SYS_INVALID_SOCKET;
  ASSERT_EQ(sys_tcp_connect_socks5(&s, kvn_test::net_local_address(proxy_port).c_str(),
                                   feed.address().c_str(), nullptr, nullptr, WAIT_MS, nullptr),
            0);
  ASSERT_EQ(sys_so_set_blocking(s, false), 0);
  std::string why;
  auto tls = TlsStream::client(s, trusting("127.0.0.1"), &why);
  ASSERT_TRUE(tls) << why;
  ASSERT_TRUE(handshake_all({{tls.get(), s}}));

  // The simulator's init message arrives through the proxy and the TLS
  // stream: a DH group and the client's salt.
  StreamReader reader;
  ASSERT_EQ(reader.begin_stream(), 0);
  StreamMessage m;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while (reader.front_message(&m) <= 0 && std::chrono::steady_clock::now() < end) {
    int ready = 0;
    sys_poll1(s, SYS_POLL_READ, &ready, 100);
    char buf[2049];
    int got = 0;
    do {
      ASSERT_EQ(tls->read(buf, sizeof buf, &got), 0);
      ASSERT_EQ(reader.feed(buf, static_cast<size_t>(got)), 0);
    } while (tls->pending() > 0);
  }
  ASSERT_EQ(reader.front_message(&m), 1);
  ASSERT_EQ(m.type, RT_RESP_MSG);
  RT_Message init;
  ASSERT_EQ(init.deserialize(m.body, static_cast<unsigned>(m.length)), RT_NO_ERROR);
  EXPECT_GT(init.count(), 0u);
  EXPECT_EQ(feed.sim.stats().init_sent, 1u);
  EXPECT_EQ(feed.front->handshakes(), 1u);
  tls.reset();
  sys_close_socket(s);
}

}  // namespace
}  // namespace kvn_tls_test
