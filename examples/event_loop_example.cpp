// An application that owns its event loop: it waits with poll() on the
// consumer's notify socket beside descriptors of its own (here standard
// input, where a line "quit" ends the program) and a one-second timer, and
// calls dispatch(0) only when the socket says messages are ready. Nothing
// blocks inside the library and no thread of the application's own is needed.
//
//   event_loop_example HOST:PORT USER PASSWORD SECONDS SERVICE KEY...
//
// For example, against the bundled simulator:
//   kvnfeed --port 6681 &
//   event_loop_example 127.0.0.1:6681 demo demo 5 KVN1 SIM0001 SIM0002
//
// Exits with 0 when every key has sent its image.
#include "example_connect.h"

#include <tavo/kvnrt>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

using namespace KVN;

namespace {

struct Counts {
  std::set<std::string> imaged;  // keys whose image arrived
  int updates = 0;
};

void on_data(int, const RT_Message* msg, const RT_Record*, void* closure) {
  Counts* counts = static_cast<Counts*>(closure);
  if (msg->get_error() != RT_NO_ERROR) {
    std::printf("%s: error %d %s\n", msg->get_key(), msg->get_error(),
                msg->get_error_description());
  } else if (msg->is_response()) {
    counts->imaged.insert(msg->get_key());
    std::printf("image %s last %s\n", msg->get_key(), msg->get(FIDS::LAST_1).to_string().c_str());
  } else {
    ++counts->updates;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s HOST:PORT USER PASSWORD SECONDS SERVICE KEY...\n", argv[0]);
    return 2;
  }
  RT_Consumer consumer;
  if (!connect_from_args(consumer, argv)) return 1;
  // The socket exists once connect() has opened the connection.
  sys_socket_t notify = SYS_INVALID_SOCKET;
  if (consumer.get_notify_socket(&notify) != RT_NO_ERROR) return 1;

  Counts counts;
  const int nkeys = argc - 6;
  for (int i = 6; i < argc; ++i) {
    int tag = 0;
    consumer.request(RT_Request(argv[5], argv[i]), on_data, &counts, &tag);
  }

  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  auto next_tick = Clock::now() + std::chrono::seconds(1);
  bool stdin_open = true;
  while (Clock::now() < until) {
    pollfd fds[2] = {{notify, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(next_tick, until) - Clock::now());
    const int ready = poll(fds, stdin_open ? 2 : 1, std::max(0, static_cast<int>(wait.count())));
    if (ready < 0) break;
    if (fds[0].revents & POLLIN) consumer.dispatch(0);  // reads the wake-up byte too
    if (stdin_open && fds[1].revents != 0) {            // the application's own input
      char line[256];
      const ssize_t n = read(STDIN_FILENO, line, sizeof line);
      if (n <= 0)
        stdin_open = false;  // its end: run until the time is up
      else if (n >= 4 && std::strncmp(line, "quit", 4) == 0)
        break;
    }
    if (Clock::now() >= next_tick) {  // the application's timer
      std::printf("tick: %zu of %d images, %d updates\n", counts.imaged.size(), nkeys,
                  counts.updates);
      next_tick += std::chrono::seconds(1);
    }
  }
  consumer.disconnect();
  std::printf("done: %zu of %d images, %d updates\n", counts.imaged.size(), nkeys, counts.updates);
  return static_cast<int>(counts.imaged.size()) == nkeys ? 0 : 1;
}
