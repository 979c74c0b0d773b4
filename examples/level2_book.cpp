// A Level 2 order book kept from the indexes the Level 2 feature stamps on
// every order message, and checked at the end against a book sorted
// independently from the same messages.
//
//   level2_book USER:PASSWORD@HOST:PORT SERVICE KEY [SECONDS]
//
// For example, against the bundled simulator:
//   kvnfeed --port 6681 --l2-rate 50 &
//   level2_book demo:demo@127.0.0.1:6681 KVN1 VOD-XLON:L2 5
//
// The feature ranks orders by the rules of "Level2Markets.xml" in the
// current directory. The independent book here knows only the default
// rules (price, orders without a price first, and among equals the order
// placed last first): run it where there is no such file, or it checks
// only that both books hold the same orders.
//
// One thread: dispatch() runs here, so the callbacks run here too.
#include <Level2Feature>

#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>
#include <tavo/rt_fields>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace KVN;

namespace {

const int kIndex[2] = {FIDS::BID_INDEX_1, FIDS::ASK_INDEX_1};
const int kPrice[2] = {FIDS::BID_1, FIDS::ASK_1};
const int kSize[2] = {FIDS::BID_VOL_1, FIDS::ASK_VOL_1};

// What the independent book knows of a resting order.
struct Resting {
  bool priced = false;
  double price = 0;
  long placed = 0;  // message count when it was last placed
};

struct Books {
  std::vector<std::string> by_index[2];       // kept from the stamped indexes alone
  std::map<std::string, Resting> resting[2];  // kept from the order contents
  long messages = 0;
  long stamped = 0;
  bool out_of_step = false;
};

void on_data(int, const RT_Message* msg, const RT_Record*, void* closure) {
  Books& b = *static_cast<Books*>(closure);
  ++b.messages;
  if (msg->is_stale() && msg->count() == 0) {  // the data stopped: start again
    for (int s = 0; s < 2; ++s) {
      b.by_index[s].clear();
      b.resting[s].clear();
    }
    return;
  }
  const std::string id = msg->get(FIDS::ORDER_CODE).to_string();
  const std::string type = msg->get(FIDS::MSG_TYPE).to_string();
  for (int s = 0; s < 2; ++s) {
    const RT_Field size = msg->get(kSize[s]);
    const bool leaves = type == "D" || (size && size.to_int() == 0 && !type.empty() && type != "S");
    // The book from the indexes: remove at the index, or place there.
    if (const RT_Field index = msg->get(kIndex[s])) {
      ++b.stamped;
      std::vector<std::string>& side = b.by_index[s];
      const size_t i = index.to_uint();
      if (leaves || size.to_int() <= 0) {
        if (i < side.size() && side[i] == id)
          side.erase(side.begin() + static_cast<long>(i));
        else
          b.out_of_step = true;
      } else {
        side.erase(std::remove(side.begin(), side.end(), id), side.end());
        if (i <= side.size())
          side.insert(side.begin() + static_cast<long>(i), id);
        else
          b.out_of_step = true;
      }
    }
    // The independent book: contents only.
    if (size.to_int() > 0) {
      const RT_Field price = msg->get(kPrice[s]);
      b.resting[s][id] = Resting{static_cast<bool>(price), price.to_double(), b.messages};
    } else if (leaves) {
      b.resting[s].erase(id);
    }
  }
}

// The independent book of one side, best first.
std::vector<std::string> sorted_side(const Books& b, int s) {
  std::vector<std::pair<std::string, Resting>> v(b.resting[s].begin(), b.resting[s].end());
  std::stable_sort(v.begin(), v.end(), [s](const auto& x, const auto& y) {
    if (x.second.priced != y.second.priced) return !x.second.priced;
    if (x.second.price != y.second.price)
      return s == 0 ? x.second.price > y.second.price : x.second.price < y.second.price;
    return x.second.placed > y.second.placed;
  });
  std::vector<std::string> ids;
  for (const auto& o : v) ids.push_back(o.first);
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s USER:PASSWORD@HOST:PORT SERVICE KEY [SECONDS]\n", argv[0]);
    return 2;
  }
  const char* const service = argv[2];
  const char* const key = argv[3];
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 5;
  std::FILE* settings = std::fopen("Level2Markets.xml", "r");
  const bool default_rules = settings == nullptr;
  if (settings) std::fclose(settings);

  RT_Consumer consumer;
  Level2Feature level2;
  if (!level2.enable(consumer)) {
    std::fprintf(stderr, "the Level 2 feature could not be enabled\n");
    return 1;
  }
  rt_errno err = consumer.set_connection_info(argv[1]);
  if (err == RT_NO_ERROR) err = consumer.connect();
  Books books;
  int tag = 0;
  if (err == RT_NO_ERROR) err = consumer.request(RT_Request(service, key), on_data, &books, &tag);
  if (err != RT_NO_ERROR) {
    std::fprintf(stderr, "could not watch %s: error %d\n", key, err);
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) consumer.dispatch(100);
  consumer.cancel(tag);
  consumer.disconnect();

  bool same = !books.out_of_step;
  for (int s = 0; s < 2; ++s) {
    std::vector<std::string> independent = sorted_side(books, s);
    std::vector<std::string> kept = books.by_index[s];
    if (!default_rules) {  // other rules: compare the orders held, not their ranks
      std::sort(independent.begin(), independent.end());
      std::sort(kept.begin(), kept.end());
    }
    std::printf("%s: %zu orders kept from the indexes, %zu sorted independently\n",
                s == 0 ? "bids" : "asks", kept.size(), independent.size());
    same = same && kept == independent;
  }
  std::printf("%ld messages, %ld index fields: the books %s\n", books.messages, books.stamped,
              same ? "agree" : "DIFFER");
  return same ? 0 : 1;
}
