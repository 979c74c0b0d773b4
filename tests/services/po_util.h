// Helpers of the post office tests: a bus of the test program's own (group
// and port no other test run uses), a mailbox that records what arrives,
// and a loop that runs queued callbacks until a condition holds.
//
// The mailbox may be filled from any thread; the loop runs on the test
// thread.
#ifndef KVN_TESTS_SERVICES_PO_UTIL_H
#define KVN_TESTS_SERVICES_PO_UTIL_H

#include <tavo/PostOffice>
#include <tavo/sys/networking>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvn_test {

// Points the post office at a multicast group and a UDP port that were free
// when asked; returns them as "a.b.c.d:port" for kvnctl --group.
inline std::string po_use_private_bus() {
  KVN::sys_socket_t s = KVN::SYS_INVALID_SOCKET;
  unsigned short port = 0;
  unsigned ip = 0;
  if (KVN::sys_udp_open(&s, 0, false) == 0) {
    KVN::sys_getsockname(s, &ip, &port);
    KVN::sys_close_socket(s);
  }
  const unsigned pid = static_cast<unsigned>(getpid());
  const unsigned group = 239u << 24 | 77u << 16 | (pid >> 8 & 0xFF) << 8 | (pid & 0xFF);
  KVN::PostOffice::set_listen_address(group, port);
  return KVN::sys_ip_port_to_string(group, port);
}

struct PoReceived {
  unsigned sid;
  std::string from;
  std::string subj;
  std::string body;
};

// Records every message of the subscriptions made through it.
class PoMailbox {
 public:
  static void on_message(unsigned sid, const std::string& from, const std::string& subj,
                         const std::string& body, void* closure) {
    PoMailbox* self = static_cast<PoMailbox*>(closure);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_got.push_back(PoReceived{sid, from, subj, body});
  }
  // Subscribes subj to this mailbox; the id, or INVALID_SUBSCRIPTION_ID.
  unsigned subscribe(const std::string& subj, bool mtsafe, bool sends_reply = true) {
    unsigned id = KVN::PostOffice::INVALID_SUBSCRIPTION_ID;
    if (KVN::PostOffice::subscribe(subj, "test mailbox", on_message, this, &id, sends_reply,
                                   mtsafe) != 0)
      return KVN::PostOffice::INVALID_SUBSCRIPTION_ID;
    return id;
  }
  std::vector<PoReceived> got() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_got;
  }
  // The messages with this subject.
  std::vector<PoReceived> with(const std::string& subj) const {
    std::vector<PoReceived> out;
    for (const PoReceived& r : got())
      if (r.subj == subj) out.push_back(r);
    return out;
  }
  size_t count(const std::string& subj) const { return with(subj).size(); }

 private:
  mutable std::mutex m_mutex;
  std::vector<PoReceived> m_got;
};

// Runs the queued callbacks, waking on the notification socket, until pred
// holds or max_ms passed; true once it holds.
template <class Pred>
bool po_pump_until(Pred pred, int max_ms = 5000) {
  KVN::sys_socket_t fd = KVN::SYS_INVALID_SOCKET;
  KVN::PostOffice::get_notify_socket(&fd);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  for (;;) {
    KVN::PostOffice::dispatch(0);
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 20);
  }
}

// Number of threads of this process.
inline int po_thread_count() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

}  // namespace kvn_test

#endif
