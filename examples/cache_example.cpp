// A record cache kept by the application: the data callback files every
// image and update into an RT_FidCache, and a second thread of the
// application (here a "pricing" thread) reads prices from the cache whenever
// it likes, without touching the consumer. The cache is thread-safe: find()
// returns a view that holds the cache's lock until the view is destroyed, so
// views are kept short and no other call on the same cache is made while one
// is held.
//
//   cache_example HOST:PORT USER PASSWORD SECONDS SERVICE KEY...
//
// For example, against the bundled simulator:
//   kvnfeed --port 6681 --rate 5 &
//   cache_example 127.0.0.1:6681 demo demo 3 KVN1 SIM0001 SIM0002
//
// Exits with 0 when every key is in the cache at the end and the pricing
// thread found all of them there.
#include "example_connect.h"

#include <tavo/kvnrt>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace KVN;

namespace {

// Dispatching thread: an image creates or replaces the cached record, an
// update is merged into it.
void on_data(int, const RT_Message* msg, const RT_Record*, void* closure) {
  RT_FidCache* cache = static_cast<RT_FidCache*>(closure);
  if (msg->get_error() != RT_NO_ERROR || msg->is_stale()) return;
  cache->apply(*msg, msg->is_response(), false);
}

// Pricing thread: the mid price of a key from the cache, false while the key
// is not cached yet. The view (and with it the cache's lock) lives only
// inside this function.
bool mid_price(const RT_FidCache& cache, const std::string& key, double* mid) {
  std::unique_ptr<const RT_Record> rec = cache.find(key);
  if (!rec) return false;
  *mid = (rec->get(FIDS::BID_1).to_double() + rec->get(FIDS::ASK_1).to_double()) / 2;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s HOST:PORT USER PASSWORD SECONDS SERVICE KEY...\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> keys(argv + 6, argv + argc);
  RT_FidCache cache("example_cache", 1000);

  RT_Consumer consumer;
  if (!connect_from_args(consumer, argv)) return 1;
  for (const std::string& key : keys) {
    int tag = 0;
    consumer.request(RT_Request(argv[5], key.c_str()), on_data, &cache, &tag);
  }

  std::atomic<bool> running{true};
  std::set<std::string> priced;  // pricing thread only, read after join
  std::thread pricing([&] {
    while (running) {
      for (const std::string& key : keys) {
        double mid = 0;
        if (mid_price(cache, key, &mid) && priced.insert(key).second)
          std::printf("pricing: %s first mid %.3f\n", key.c_str(), mid);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  while (std::chrono::steady_clock::now() < until) consumer.dispatch(200);
  consumer.disconnect();
  running = false;
  pricing.join();

  // The cache outlives the subscriptions: what the application kept.
  std::printf("cache holds %u records\n", cache.size());
  for (const std::string& key : keys) {
    RT_Message image;
    cache.to_message(key, &image);
    if (image.get_error() != RT_NO_ERROR)
      std::printf("%s: not cached\n", key.c_str());
    else
      std::printf(
          "%s: sequence %s bid %s ask %s last %s\n", key.c_str(),
          image.get(FIDS::SEQUENCE).to_string().c_str(), image.get(FIDS::BID_1).to_string().c_str(),
          image.get(FIDS::ASK_1).to_string().c_str(), image.get(FIDS::LAST_1).to_string().c_str());
  }
  return cache.size() == keys.size() && priced.size() == keys.size() ? 0 : 1;
}
