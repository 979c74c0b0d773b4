// Helpers of the connection tests: byte strings written by hand, a log file
// per test to check what the connection reports, and bounded waiting for a
// condition another thread makes true.
#ifndef KVN_TESTS_CONNECTION_CONN_UTIL_H
#define KVN_TESTS_CONNECTION_CONN_UTIL_H

#include <gtest/gtest.h>
#include <tavo/Logger>
#include <tavo/detail/RT_Message>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/MessageQueue>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace kvn_conn_test {

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Sends the library's log to a fresh file for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/kvn_conn_log_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    m_path = tmpl;
    KVN::Logger::close();
    KVN::Logger::log_level(KVN::TAVO_LOG_ALL);
    KVN::Logger::open(m_path, false);
  }
  ~LogCapture() {
    KVN::Logger::close();
    std::remove(m_path.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::ifstream in(m_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }
  bool has(const std::string& needle) const { return count(needle) > 0; }

 private:
  std::string m_path;
};

// Polls pred every few milliseconds for up to max_ms; true once it holds.
template <class Pred>
bool wait_for(Pred pred, int max_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What a connection hands the application, taken as it arrives.
class Inbox {
 public:
  explicit Inbox(KVN::ConsumerConnection& c) : m_conn(c) {}

  // Takes what is there now, as the dispatching thread does (in direct
  // delivery it reads the stream).
  void poll() {
    KVN::QueuedMsgs_t got;
    m_conn.take_messages(got);
    for (KVN::QueuedMsg& q : got) m_msgs.push_back(*q.get());
  }
  // Waits until a message with this key arrived, at or after index from;
  // its index, or -1 after max_ms.
  int wait_key(const std::string& key, int max_ms = 10000, size_t from = 0) {
    int found = -1;
    wait_for(
        [&] {
          poll();
          for (size_t i = from; i < m_msgs.size(); ++i)
            if (key == m_msgs[i].get_key()) {
              found = static_cast<int>(i);
              return true;
            }
          return false;
        },
        max_ms);
    return found;
  }
  size_t count_key(const std::string& key) {
    poll();
    size_t n = 0;
    for (const KVN::RT_Message& m : m_msgs) n += key == m.get_key();
    return n;
  }
  const std::vector<KVN::RT_Message>& messages() const { return m_msgs; }
  const KVN::RT_Message& operator[](int i) const { return m_msgs.at(static_cast<size_t>(i)); }

 private:
  KVN::ConsumerConnection& m_conn;
  std::vector<KVN::RT_Message> m_msgs;
};

// Short timing for tests: a retry wait, keepalive idle and attempt limit of
// these many milliseconds.
inline KVN::ConnectionTiming short_timing(int retry_ms = 200, int idle_ms = 15000,
                                          int connect_wait_ms = 5000) {
  KVN::ConnectionTiming t;
  t.connect_retry_ms = retry_ms;
  t.max_idle_ms = idle_ms;
  t.connect_wait_ms = connect_wait_ms;
  return t;
}

}  // namespace kvn_conn_test

#endif
