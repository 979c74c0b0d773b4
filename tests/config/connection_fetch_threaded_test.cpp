// A connection string whose source is a URL is fetched without the
// connection's lock (nor the consumer's): while the fetch waits on a server
// that never answers, close() and disconnect() return at once, and the
// fetch stores its result only when it ends. Threaded: the fetch runs on a
// thread of the test while the test thread closes.
#include <tavo/private/ConsumerConnection>
#include <tavo/rt_api>
#include <tavo/sys/networking>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "net_peers.h"

namespace KVN {
namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A server that never answers: the kernel completes the connection on its
// listening socket, which nobody accepts; closing it resets that connection,
// which ends the client's wait at once.
class SilentServer {
 public:
  SilentServer() {
    EXPECT_EQ(sys_tcp_server_open(&m_sock, 0, false, SYS_LOCALHOST, 0, 0), 0);
    unsigned ip = 0;
    EXPECT_EQ(sys_getsockname(m_sock, &ip, &m_port), 0);
  }
  ~SilentServer() { sys_close_socket(m_sock); }
  std::string url() const { return "http://" + kvn_test::net_local_address(m_port) + "/conn.cfg"; }

 private:
  sys_socket_t m_sock = SYS_INVALID_SOCKET;
  unsigned short m_port = 0;
};

// Runs set_connection_info(url) of a silent server on a thread, calls stop
// on the test thread while the fetch waits, and returns the time stop took.
// The server is closed afterwards, which ends the fetch.
template <class Set, class Stop>
long time_stop_during_fetch(Set set, Stop stop, rt_errno* fetch_rc) {
  std::unique_ptr<SilentServer> silent(new SilentServer);
  const std::string url = silent->url();
  std::atomic<bool> done{false};
  std::thread fetch([&] {
    *fetch_rc = set(url);
    done = true;
  });
  // A moment for the fetch to connect and wait; it cannot end by itself
  // within 10 s, so this wait needs no precision.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point t0 = Clock::now();
  stop();
  const long took = ms_since(t0);
  EXPECT_FALSE(done) << "the fetch ended before the stop was timed";
  silent.reset();
  fetch.join();
  return took;
}

TEST(ConnectionFetch, CloseDuringAFetchReturnsAtOnce) {
  ConsumerConnection conn;
  ASSERT_EQ(conn.set_connection_info("u:p@kept:1"), RT_NO_ERROR);
  rt_errno rc = RT_NO_ERROR;
  const long took = time_stop_during_fetch(
      [&](const std::string& url) { return conn.set_connection_info(url.c_str()); },
      [&] {
        conn.close(false);
        // Reading the list needs the lock too.
        EXPECT_STREQ(conn.get_connection_info(nullptr), "u:p@kept:1");
      },
      &rc);
  EXPECT_LT(took, 1000);
  EXPECT_NE(rc, RT_NO_ERROR);  // the server went away without an answer
  EXPECT_STREQ(conn.get_connection_info(nullptr), "");
}

TEST(ConnectionFetch, DisconnectDuringAFetchReturnsAtOnce) {
  RT_Consumer c;
  rt_errno rc = RT_NO_ERROR;
  const long took = time_stop_during_fetch(
      [&](const std::string& url) { return c.set_connection_info(url.c_str()); },
      [&] { c.disconnect(false); }, &rc);
  EXPECT_LT(took, 1000);
  EXPECT_NE(rc, RT_NO_ERROR);
}

}  // namespace
}  // namespace KVN
