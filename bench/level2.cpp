// Order messages per second through the Level 2 book filter, for books of
// 10, 100, 1,000 and 10,000 orders per side, beside a plain std::multimap
// book over the same messages that only keeps the orders sorted by price
// (an order-code map to its entry, no positions).
//
// Each run fills a fresh book to its depth, then times a steady mix over it:
// orders entering (with ties: prices on a grid of a quarter as many levels
// as orders), changing size, moving, leaving by "D" and by size 0, on both
// sides, the depth kept near its target. Both books read the same fields of
// the same messages. Runs of the two alternate, seven of each per depth;
// the table gives the median cost per message with the spread (lowest to
// highest run), the ratio of the medians, and the growth of the filter's
// cost from the smallest book.
//
// Then bulk requests: one request of 16,000 and of 64,000 ":TV" symbols
// through a consumer that is not connected (every subscription is made and
// every batch shown to the filters; nothing is written), with the Level 2
// feature on, beside the same request with the feature never enabled; runs
// alternate, five of each.
#include <Level2Feature>
#include <Level2Filter>

#include <tavo/detail/RT_Consumer>
#include <tavo/private/RT_Consumer>

#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/private/RT_Request>
#include <tavo/rt_fields>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace KVN;
using kvn::datafeed::Level2Filter;
using kvn::datafeed::Level2Rules;

const char* const kKey = "VOD-XLON:L2";
const size_t kSteady = 200000;
const int kRuns = 7;

struct Flow {
  std::vector<RT_Message> fill;    // brings the book to its depth
  std::vector<RT_Message> steady;  // the timed mix
};

// The messages of a book of `depth` orders per side.
Flow make_flow(size_t depth) {
  std::mt19937_64 rng(depth * 7919 + 1);
  const int levels = static_cast<int>(std::max<size_t>(2, depth / 4));
  struct Order {
    bool bid;
    int price;
  };
  std::unordered_map<std::string, Order> live;
  std::vector<std::string> ids;  // live order codes, for picking
  uint64_t next_id = 0;
  int clock = 0;
  auto order_msg = [&](const char* type, const std::string& id, const Order& o, int size) {
    RT_Message m;
    m.set_key(kKey);
    m.set(FIDS::MSG_TYPE, type);
    m.set(FIDS::ORDER_CODE, id.c_str());
    const int price = o.bid ? 10000 - o.price * 5 : 10005 + o.price * 5;
    const std::string p = std::to_string(price / 100) + "." + std::to_string(price % 100);
    m.set(o.bid ? FIDS::BID_1 : FIDS::ASK_1, p.c_str());
    m.set(o.bid ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1, std::to_string(size).c_str());
    m.set(o.bid ? FIDS::BID_TIME_1 : FIDS::ASK_TIME_1, std::to_string(++clock).c_str());
    m.set(FIDS::MARKET_MAKER_ID, "MPID");
    m.set(FIDS::SEQUENCE, std::to_string(clock).c_str());
    return m;
  };
  auto add = [&](std::vector<RT_Message>& out, bool bid) {
    const std::string id = "O" + std::to_string(next_id++);
    const Order o{bid, static_cast<int>(rng() % levels)};
    live[id] = o;
    ids.push_back(id);
    out.push_back(order_msg("A", id, o, 100 * (1 + static_cast<int>(rng() % 9))));
  };
  auto take = [&](size_t k) {
    const std::string id = ids[k];
    ids[k] = ids.back();
    ids.pop_back();
    live.erase(id);
    return id;
  };
  Flow f;
  for (size_t i = 0; i < depth; ++i) {
    add(f.fill, true);
    add(f.fill, false);
  }
  while (f.steady.size() < kSteady) {
    if (ids.empty()) add(f.steady, rng() % 2 == 0);
    const size_t k = rng() % ids.size();
    const unsigned r = static_cast<unsigned>(rng() % 100);
    // Enter more often below the depth, leave more often above it.
    const unsigned enter = live.size() < 2 * depth ? 40 : 25;
    if (r < enter) {
      add(f.steady, rng() % 2 == 0);
    } else if (r < 55) {  // a new size
      f.steady.push_back(order_msg("U", ids[k], live[ids[k]], 100 * (1 + rng() % 9)));
    } else if (r < 70) {  // a move
      Order& o = live[ids[k]];
      o.price = static_cast<int>(rng() % levels);
      f.steady.push_back(order_msg("U", ids[k], o, 100 * (1 + rng() % 9)));
    } else if (r < 85) {  // gone by "D"
      RT_Message m;
      m.set_key(kKey);
      m.set(FIDS::MSG_TYPE, "D");
      m.set(FIDS::ORDER_CODE, ids[k].c_str());
      take(k);
      f.steady.push_back(m);
    } else {  // gone by size 0
      const Order o = live[ids[k]];
      f.steady.push_back(order_msg("U", take(k), o, 0));
    }
  }
  return f;
}

// The filter over a fresh book: nanoseconds per steady message.
double run_filter(std::vector<RT_Message>& fill, std::vector<RT_Message>& steady) {
  Level2Filter filter(nullptr, Level2Rules());
  RT_RequestRep req;
  req.key = kKey;
  filter.on_request(1, req);
  RT_Record rec;
  for (RT_Message& m : fill)
    if (!filter.filter_off(1, m)) filter.on_message(1, m, rec);
  const auto t0 = std::chrono::steady_clock::now();
  size_t changed = 0;
  for (RT_Message& m : steady)
    if (!filter.filter_off(1, m)) changed += filter.on_message(1, m, rec);
  const auto t1 = std::chrono::steady_clock::now();
  if (changed == 0) std::printf("(no message changed)\n");
  return std::chrono::duration<double, std::nano>(t1 - t0).count() /
         static_cast<double>(steady.size());
}

// The anchor: a multimap per side by price, an order-code map to entries.
class MultimapBook {
 public:
  void apply(const RT_Message& m) {
    const std::string id = m.get(FIDS::ORDER_CODE).to_string();
    const RT_Field type = m.get(FIDS::MSG_TYPE);
    if (type.size > 0 && type.ptr[0] == 'D') {
      bids.remove(id);
      asks.remove(id);
      return;
    }
    const int bid_vol = m.get(FIDS::BID_VOL_1).to_int();
    const int ask_vol = m.get(FIDS::ASK_VOL_1).to_int();
    bids.remove(id);
    asks.remove(id);
    if (bid_vol > 0) bids.add(id, m.get(FIDS::BID_1).to_double());
    if (ask_vol > 0) asks.add(id, m.get(FIDS::ASK_1).to_double());
  }
  size_t size() const { return bids.orders.size() + asks.orders.size(); }

 private:
  template <class Cmp>
  struct Side {
    typedef std::multimap<double, std::string, Cmp> Orders;
    Orders orders;
    std::unordered_map<std::string, typename Orders::iterator> ids;
    void remove(const std::string& id) {
      const auto it = ids.find(id);
      if (it == ids.end()) return;
      orders.erase(it->second);
      ids.erase(it);
    }
    void add(const std::string& id, double price) { ids[id] = orders.emplace(price, id); }
  };
  Side<std::greater<double>> bids;
  Side<std::less<double>> asks;
};

double run_multimap(const std::vector<RT_Message>& fill, const std::vector<RT_Message>& steady) {
  MultimapBook book;
  for (const RT_Message& m : fill) book.apply(m);
  const auto t0 = std::chrono::steady_clock::now();
  for (const RT_Message& m : steady) book.apply(m);
  const auto t1 = std::chrono::steady_clock::now();
  if (book.size() == 0) std::printf("(empty book)\n");
  return std::chrono::duration<double, std::nano>(t1 - t0).count() /
         static_cast<double>(steady.size());
}

// Milliseconds one bulk request of n Level 2 symbols takes, with the feature
// on or never enabled.
double run_bulk(size_t n, bool feature_on) {
  RT_Consumer consumer;
  KVN::Level2Feature feature;
  if (feature_on) consumer.enable(feature);
  consumer.impl->available_services.insert("KVN1");  // requests are made, not written
  std::string key;
  for (size_t i = 0; i < n; ++i) key += (i ? ",S" : "S") + std::to_string(i) + "-XNAS:TV";
  const RT_Request req("KVN1", key.c_str(), false);
  std::vector<int> tags;
  const auto t0 = std::chrono::steady_clock::now();
  const rt_errno rc = consumer.request(req, nullptr, nullptr, tags);
  const auto t1 = std::chrono::steady_clock::now();
  if (rc != RT_NO_ERROR || tags.size() != n + 1) std::printf("(bulk request failed: %d)\n", rc);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

struct Stats {
  double median, low, high;
};

Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return Stats{v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main() {
  const size_t depths[] = {10, 100, 1000, 10000};
  std::printf(
      "Level 2 book: ns per order message (median of %d runs, [lowest, highest]), %zu "
      "messages per run\n",
      kRuns, kSteady);
  std::printf("%-8s %-28s %-28s %-7s %s\n", "depth", "Level2Filter", "std::multimap", "ratio",
              "filter growth");
  double base = 0;
  for (size_t depth : depths) {
    Flow f = make_flow(depth);
    std::vector<double> filter_ns, map_ns;
    for (int r = 0; r < kRuns; ++r) {
      filter_ns.push_back(run_filter(f.fill, f.steady));
      map_ns.push_back(run_multimap(f.fill, f.steady));
    }
    const Stats a = stats_of(filter_ns), b = stats_of(map_ns);
    if (base == 0) base = a.median;
    char fa[64], fb[64];
    std::snprintf(fa, sizeof fa, "%7.1f [%6.1f, %6.1f]", a.median, a.low, a.high);
    std::snprintf(fb, sizeof fb, "%7.1f [%6.1f, %6.1f]", b.median, b.low, b.high);
    std::printf("%-8zu %-28s %-28s %-7.2f %.2fx\n", depth, fa, fb, a.median / b.median,
                a.median / base);
  }
  std::printf(
      "\nBulk request of N :TV symbols: ms per request (median of 5 runs, [lowest, highest])\n");
  std::printf("%-8s %-28s %-28s %s\n", "symbols", "feature on", "feature never enabled", "ratio");
  for (size_t n : {size_t(16000), size_t(64000)}) {
    std::vector<double> on, off;
    for (int r = 0; r < 5; ++r) {
      off.push_back(run_bulk(n, false));
      on.push_back(run_bulk(n, true));
    }
    const Stats a = stats_of(on), b = stats_of(off);
    char fa[64], fb[64];
    std::snprintf(fa, sizeof fa, "%7.1f [%6.1f, %6.1f]", a.median, a.low, a.high);
    std::snprintf(fb, sizeof fb, "%7.1f [%6.1f, %6.1f]", b.median, b.low, b.high);
    std::printf("%-8zu %-28s %-28s %.2f\n", n, fa, fb, a.median / b.median);
  }
  return 0;
}
