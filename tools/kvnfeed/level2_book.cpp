// The simulator's seeded Level 2 order flow.
#include "level2_book.h"

#include <tavo/rt_fields>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>

namespace KVN {
namespace kvnfeed {

namespace {

// draw(6) chooses one of these six participant codes.
const char* const kParticipants[] = {"ABN", "bar", "BARC", "csfb", "GS", "ms"};

// Prints hundredths as units and two decimals, for example 12345 as "123.45" and 1000 as "10.00".
void put_price(RT_Message& msg, int fid, int64_t hundredths) {
  char text[32];
  const int n = snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                         static_cast<long long>(hundredths % 100));
  msg.set(fid, text, n);
}

void put_number(RT_Message& msg, int fid, int64_t value) {
  char text[32];
  const int n = snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  msg.set(fid, text, n);
}

}  // namespace

// A key is taken only at 4 or more characters ending ":L2" or ":TV". The code lies between the
// first '-' after position 0 and that tail; for example "vod-xlon:l2" gives dash 3 and code
// "XLON". "AB-:L2" yields an empty code, which matches no market unless "" is configured.
std::string level2_market(const std::string& key, const std::vector<std::string>& markets) {
  std::string k(key);
  for (char& c : k) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (k.size() < 4) return std::string();
  const std::string tail = k.substr(k.size() - 3);
  if (tail != ":L2" && tail != ":TV") return std::string();
  const size_t dash = k.find('-', 1);
  if (dash == std::string::npos) return std::string();
  const std::string code = k.substr(dash + 1, k.size() - 3 - dash - 1);
  return std::find(markets.begin(), markets.end(), code) != markets.end() ? code : std::string();
}

// XORing the key's hash into the seed gives books that share a seed different flows. The mid
// starts at 1000 + 0..399 × 5 hundredths, that is 10.00 to 29.95.
Level2Book::Level2Book(const std::string& key, uint64_t seed, int depth)
    : m_rng(seed), m_mid(0), m_depth(std::max(1, depth)) {
  // FNV-1a of the key: every book its own flow.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  m_rng ^= h;
  m_mid = 1000 + static_cast<int64_t>(draw(400)) * 5;
}

// A splitmix64 step reduced modulo n, so n must not be 0.
uint64_t Level2Book::draw(uint64_t n) {
  uint64_t z = (m_rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (z ^ (z >> 31)) % n;
}

// Walks the map from its start, so the cost grows with the number of resting orders.
std::string Level2Book::pick() {
  auto it = m_orders.begin();
  std::advance(it, static_cast<long>(draw(m_orders.size())));
  return it->first;
}

void Level2Book::put_order(RT_Message& msg, const std::string& id, const Level2Order& o,
                           bool bid_side, bool ask_side) const {
  msg.set(FIDS::ORDER_CODE, id.c_str());
  msg.set(FIDS::MARKET_MAKER_ID, o.mpart.c_str());
  if (o.bid && bid_side) {
    if (o.priced) put_price(msg, FIDS::BID_1, o.bid_price);
    put_number(msg, FIDS::BID_VOL_1, o.bid_size);
    put_number(msg, FIDS::BID_TIME_1, o.time);
  }
  if (o.ask && ask_side) {
    if (o.priced) put_price(msg, FIDS::ASK_1, o.ask_price);
    put_number(msg, FIDS::ASK_VOL_1, o.ask_size);
    put_number(msg, FIDS::ASK_TIME_1, o.time);
  }
}

// Every message advances m_seq and m_clock. Every 64th message moves the mid by -5, 0 or +5
// hundredths, with a floor of 100.
void Level2Book::step(RT_Message& msg) {
  ++m_seq;
  ++m_clock;
  put_number(msg, FIDS::SEQUENCE, static_cast<int64_t>(m_seq));
  if (m_seq % 64 == 0)
    m_mid = std::max<int64_t>(100, m_mid + (static_cast<int64_t>(draw(3)) - 1) * 5);
  size_t bids = 0, asks = 0;
  for (const auto& o : m_orders) {
    bids += o.second.bid;
    asks += o.second.ask;
  }
  const size_t depth = static_cast<size_t>(m_depth);
  const uint64_t r = draw(100);
  // Enter more often while the book is thin, leave more often when deep.
  const bool enter = m_orders.empty() || (bids + asks < 2 * depth ? r < 40 : r < 10);
  if (enter) {
    Level2Order o;
    // side 0–9 gives a bid only, 10–18 an ask only, and 19 both sides.
    const uint64_t side = draw(20);
    o.bid = side < 10 || side == 19;
    o.ask = side >= 10;
    // One order in 20 enters unpriced, and put_order() then leaves out its price fields.
    o.priced = draw(20) != 0;
    // Both prices sit on a 5-hundredth grid: the bid is 0 to 35 below the mid and the ask 5 to 40
    // above it, so at the same mid they never cross.
    o.bid_price = m_mid - static_cast<int64_t>(draw(8)) * 5;
    o.ask_price = m_mid + 5 + static_cast<int64_t>(draw(8)) * 5;
    o.bid_size = o.bid ? 100 * static_cast<int64_t>(1 + draw(9)) : 0;
    o.ask_size = o.ask ? 100 * static_cast<int64_t>(1 + draw(9)) : 0;
    o.time = m_clock;
    o.mpart = kParticipants[draw(6)];
    // Ids are compared as strings, so "Q10" sorts before "Q2" in snapshot() and orders().
    const std::string id = "Q" + std::to_string(m_next_id++);
    m_orders[id] = o;
    msg.set(FIDS::MSG_TYPE, "A");
    put_order(msg, id, o);
    return;
  }
  // The book is not empty here, because an empty book always takes the entry branch above.
  const std::string id = pick();
  Level2Order& o = m_orders[id];
  // what 0–29 changes size and 30–54 moves price. 55–74 deletes by "D". 75–87 drops one side of a
  // two-sided order. Everything else, including 75–99 for a one-sided order, sends size 0 and
  // removes the order.
  const uint64_t what = draw(100);
  if (what < 30) {  // a new size
    // A two-sided order sometimes changes on one side alone: the message
    // then carries that side's fields only.
    const uint64_t only = o.bid && o.ask ? draw(3) : 0;  // 1: the bid alone, 2: the ask alone
    if (o.bid && only != 2) o.bid_size = 100 * static_cast<int64_t>(1 + draw(9));
    if (o.ask && only != 1) o.ask_size = 100 * static_cast<int64_t>(1 + draw(9));
    o.time = m_clock;
    msg.set(FIDS::MSG_TYPE, "U");
    put_order(msg, id, o, only != 2, only != 1);
  } else if (what < 55) {  // a move to another price (or to having one)
    o.priced = true;
    if (o.bid) o.bid_price = m_mid - static_cast<int64_t>(draw(8)) * 5;
    if (o.ask) o.ask_price = m_mid + 5 + static_cast<int64_t>(draw(8)) * 5;
    o.time = m_clock;
    msg.set(FIDS::MSG_TYPE, "U");
    put_order(msg, id, o);
  } else if (what < 75) {  // gone by "D"
    msg.set(FIDS::MSG_TYPE, "D");
    msg.set(FIDS::ORDER_CODE, id.c_str());
    m_orders.erase(id);
  } else if (o.bid && o.ask && what < 88) {  // a two-sided order keeps one side
    // The message carries the dropped side with size 0. The stored order then loses that side's
    // flag, so later messages leave it out.
    const bool keep_bid = draw(2) == 0;
    Level2Order leaving = o;
    (keep_bid ? leaving.ask_size : leaving.bid_size) = 0;
    leaving.time = m_clock;
    msg.set(FIDS::MSG_TYPE, "U");
    put_order(msg, id, leaving);
    o = leaving;
    (keep_bid ? o.ask : o.bid) = false;
  } else {  // gone by size 0 on every side it is on
    // Both sizes are sent as 0 before the order is erased.
    Level2Order leaving = o;
    leaving.bid_size = leaving.ask_size = 0;
    leaving.time = m_clock;
    msg.set(FIDS::MSG_TYPE, "U");
    put_order(msg, id, leaving);
    m_orders.erase(id);
  }
}

// Orders that have no price, or are on one side only, yield messages without those fields, the
// same as put_order() gives for live flow.
std::vector<RT_Message> Level2Book::snapshot() const {
  std::vector<RT_Message> out;
  for (const auto& o : m_orders) {
    out.emplace_back();
    out.back().set(FIDS::MSG_TYPE, "A");
    put_order(out.back(), o.first, o.second);
  }
  return out;
}

}  // namespace kvnfeed
}  // namespace KVN
