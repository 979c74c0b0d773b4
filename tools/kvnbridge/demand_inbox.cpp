/*
 * Moves demand messages from libnats's delivery thread to the bridge's thread: push() queues under
 * the mutex and adds to the eventfd counter, and take() clears the counter and swaps out the queue
 * under the same mutex.
 */
#include "demand_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace KVN {
namespace kvnbridge {

DemandInbox::DemandInbox() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DemandInbox::~DemandInbox() {
  if (m_fd >= 0) close(m_fd);
}

void DemandInbox::push(DemandMessage m) {
  bool was_empty = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    was_empty = m_queue.empty();
    m_queue.push_back(std::move(m));
  }
  // One wake-up per batch: the reader takes the whole queue at once.
  if (was_empty) {
    const uint64_t one = 1;
    (void)!write(m_fd, &one, sizeof one);
  }
}

std::vector<DemandMessage> DemandInbox::take() {
  std::vector<DemandMessage> out;
  std::lock_guard<std::mutex> lock(m_mutex);
  uint64_t count = 0;
  (void)!read(m_fd, &count, sizeof count);
  out.swap(m_queue);
  return out;
}

void DemandInbox::on_msg(natsConnection*, natsSubscription*, natsMsg* raw, void* closure) {
  // The wrapper owns raw and destroys it on return, so subject and body are copied into strings
  // first.
  natsbus::NatsMsgPtr msg(raw);
  static_cast<DemandInbox*>(closure)->push(DemandMessage{
      natsMsg_GetSubject(raw),
      std::string(natsMsg_GetData(raw), static_cast<size_t>(natsMsg_GetDataLength(raw)))});
}

}  // namespace kvnbridge
}  // namespace KVN
