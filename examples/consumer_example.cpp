// The smallest complete application of the library: connect to a feed
// server, watch one record, print its image and every update for a while,
// then cancel and disconnect.
//
//   consumer_example HOST:PORT USER PASSWORD SERVICE KEY [SECONDS]
//
// For example, against the bundled simulator:
//   kvnfeed --port 6681 &
//   consumer_example 127.0.0.1:6681 demo demo KVN1 SIM0001 5
//
// One thread: dispatch() runs here, so the callbacks run here too.
#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace KVN;

namespace {

// Data callback: the message holds what changed, the record the whole image.
void on_data(int tag, const RT_Message* msg, const RT_Record* rec, void*) {
  int key_sz = 0;
  const char* key = msg->get_key(&key_sz);
  if (msg->get_error() != RT_NO_ERROR) {
    int sz = 0;
    const char* why = msg->get_error_description(&sz);
    std::printf("tag %d %.*s: error %d %.*s\n", tag, key_sz, key, msg->get_error(), sz, why);
    return;
  }
  std::printf("tag %d %.*s%s:", tag, key_sz, key, msg->is_stale() ? " (stale)" : "");
  for (const RT_FidField& f : *msg)
    std::printf(" %d=%.*s", f.fid, static_cast<int>(f.data.size), f.data.ptr);
  std::printf("   [image has %d fields]\n", rec ? rec->count() : 0);
}

// Connection events arrive in order with the data.
void on_control(bool connected, const RT_Message* msg, void*) {
  int sz = 0;
  const char* name = msg->get_key(&sz);
  std::printf("control: %.*s (connected=%d)\n", sz, name, connected ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST:PORT USER PASSWORD SERVICE KEY [SECONDS]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 6 ? std::atoi(argv[6]) : 5;

  RT_Consumer consumer;
  consumer.set_connection_ctrl_cb(on_control, nullptr);
  rt_errno err = consumer.set_connection_info(argv[1], argv[2], argv[3]);
  if (err == RT_NO_ERROR) err = consumer.connect();  // synchronous: returns logged in
  if (err != RT_NO_ERROR) {
    std::fprintf(stderr, "connect failed: %d\n", err);
    return 1;
  }

  int tag = 0;
  err = consumer.request(RT_Request(argv[4], argv[5]), on_data, nullptr, &tag);
  if (err != RT_NO_ERROR) std::printf("request: %d (held until the service is up)\n", err);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) consumer.dispatch(200);

  consumer.cancel(tag);
  consumer.disconnect();
  return 0;
}
