// The notify-function style: the library calls a function of the
// application, on its connection thread, each time messages become ready.
// That function must be short and must not call back into the consumer (it
// runs with the connection's lock held): it only wakes the application's
// thread, which then calls dispatch(). The thread hooks show when the
// connection thread starts and stops.
//
//   notify_example HOST:PORT USER PASSWORD SECONDS SERVICE KEY
//
// For example, against the bundled simulator:
//   kvnfeed --port 6681 &
//   notify_example 127.0.0.1:6681 demo demo 5 KVN1 SIM0001
//
// Exits with 0 when the image and at least one update arrived.
#include "example_connect.h"

#include <tavo/kvnrt>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

using namespace KVN;

namespace {

// What the connection thread hands to the application's thread.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable ready;
  bool pending = false;
  std::atomic<int> notifications{0};
};

// Connection thread, connection lock held: wake the application, nothing else.
void on_notify(void* closure) {
  Wakeup* w = static_cast<Wakeup*>(closure);
  ++w->notifications;
  std::lock_guard<std::mutex> lock(w->mutex);
  w->pending = true;
  w->ready.notify_one();
}
void on_thread_start(void*) {
  std::printf("connection thread started\n");
}
void on_thread_stop(void*) {
  std::printf("connection thread stopped\n");
}

struct Seen {
  bool image = false;
  int updates = 0;
};

// Application thread, inside dispatch().
void on_data(int, const RT_Message* msg, const RT_Record* rec, void* closure) {
  Seen* seen = static_cast<Seen*>(closure);
  if (msg->get_error() != RT_NO_ERROR) {
    std::printf("%s: error %d %s\n", msg->get_key(), msg->get_error(),
                msg->get_error_description());
    return;
  }
  if (rec == nullptr) return;
  if (msg->is_response())
    seen->image = true;
  else
    ++seen->updates;
  std::printf("%s %s: bid %s ask %s\n", msg->is_response() ? "image" : "update", msg->get_key(),
              rec->get(FIDS::BID_1).to_string().c_str(), rec->get(FIDS::ASK_1).to_string().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s HOST:PORT USER PASSWORD SECONDS SERVICE KEY\n", argv[0]);
    return 2;
  }
  Wakeup wakeup;
  RT_Consumer consumer;
  // Set before connect(), so that the hooks see the thread start.
  consumer.set_notify_function(on_notify, &wakeup, on_thread_start, on_thread_stop);
  if (!connect_from_args(consumer, argv)) return 1;
  Seen seen;
  int tag = 0;
  consumer.request(RT_Request(argv[5], argv[6]), on_data, &seen, &tag);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wakeup.mutex);
      if (!wakeup.ready.wait_until(lock, until, [&] { return wakeup.pending; })) break;
      wakeup.pending = false;
    }
    consumer.dispatch(0);
  }
  consumer.disconnect();
  std::printf("done: %d notifications, image %s, %d updates\n", wakeup.notifications.load(),
              seen.image ? "yes" : "no", seen.updates);
  return seen.image && seen.updates > 0 ? 0 : 1;
}
