// The hand-off of demand messages from libnats's delivery thread to the
// bridge's own thread: the libnats callback queues each message's subject
// and body and makes an eventfd readable; the main loop polls that fd and
// takes the queue, so every publication the demands cause runs on the one
// thread that also publishes the records' frames, in order.
//
// Threads: push() on any thread (libnats's); fd() and take() on the bridge's
// thread.
#ifndef KVN_TOOLS_KVNBRIDGE_DEMAND_INBOX_H
#define KVN_TOOLS_KVNBRIDGE_DEMAND_INBOX_H

#include <nats_handles.h>

#include <mutex>
#include <string>
#include <vector>

namespace KVN {
namespace kvnbridge {

struct DemandMessage {
  std::string subject;
  std::string body;
};

class DemandInbox {
 public:
  DemandInbox();
  ~DemandInbox();
  DemandInbox(const DemandInbox&) = delete;
  DemandInbox& operator=(const DemandInbox&) = delete;

  // false when no eventfd could be made.
  bool ok() const { return m_fd >= 0; }
  // Readable while messages wait.
  int fd() const { return m_fd; }

  void push(DemandMessage m);
  // Everything queued, oldest first; the fd is no longer readable after.
  std::vector<DemandMessage> take();

  // A libnats message handler that pushes into the inbox given as closure
  // and destroys the message.
  static void on_msg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);

 private:
  const int m_fd;
  std::mutex m_mutex;
  std::vector<DemandMessage> m_queue;
};

}  // namespace kvnbridge
}  // namespace KVN

#endif
