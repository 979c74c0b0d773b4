// An application outside this source tree, built against an installed kvnrt:
// it logs in to a feed server, watches one record and prints its bid and ask
// from the first image, then leaves. It includes only the umbrella header.
//
//   quote HOST:PORT USER PASSWORD SERVICE KEY
#include <tavo/kvnrt>

#include <cstdio>

using namespace KVN;

static bool got_image = false;

static void on_data(int, const RT_Message* msg, const RT_Record* rec, void*) {
  if (msg->get_error() != RT_NO_ERROR || rec == nullptr) return;
  std::printf("%s bid %s ask %s\n", msg->get_key(), rec->get(FIDS::BID_1).to_string().c_str(),
              rec->get(FIDS::ASK_1).to_string().c_str());
  got_image = true;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST:PORT USER PASSWORD SERVICE KEY\n", argv[0]);
    return 2;
  }
  RT_Consumer consumer;
  rt_errno err = consumer.set_connection_info(argv[1], argv[2], argv[3]);
  if (err == RT_NO_ERROR) err = consumer.connect();  // returns once logged in
  if (err != RT_NO_ERROR) {
    std::fprintf(stderr, "connect failed: %d\n", err);
    return 1;
  }
  int tag = 0;
  consumer.request(RT_Request(argv[4], argv[5]), on_data, nullptr, &tag);
  for (int i = 0; i < 50 && !got_image; ++i) consumer.dispatch(200);  // at most 10 s
  consumer.disconnect();
  return got_image ? 0 : 1;
}
