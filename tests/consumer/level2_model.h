// A plain model of the Level 2 book filter for its tests and its fuzz
// target: market settings held as data (and written out as a settings file),
// ranking rules derived from them directly, and books kept as vectors of
// message copies with an order-code map whose indexes are shifted on every
// insertion and removal, searched by the bisection exactly as written. It
// shares nothing with the filter but the message class, so the two can be
// run side by side and compared message by message.
//
// Threads: plain values, one thread.
#ifndef KVN_TESTS_CONSUMER_LEVEL2_MODEL_H
#define KVN_TESTS_CONSUMER_LEVEL2_MODEL_H

#include <tavo/detail/RT_Message>
#include <tavo/rt_fields>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace l2_model {

namespace FIDS = KVN::FIDS;

// ---- Settings as data -------------------------------------------------------------

struct Column {
  std::string name;       // "TIME", "SIZE", "MPART", "SEQ" or anything else
  std::string direction;  // the attribute's value
  bool has_direction = true;
};

struct Block {
  bool defaults = false;  // MarketDefaults, else Market
  std::vector<std::string> codes;
  std::vector<Column> columns;
};

struct Settings {
  std::vector<Block> blocks;
  bool last_unclosed = false;  // the file ends inside its last block

  std::string xml() const {
    std::string x = "<?xml version=\"1.0\"?>\n<Level2Markets>\n";
    for (size_t b = 0; b < blocks.size(); ++b) {
      const Block& k = blocks[b];
      const std::string name = k.defaults ? "MarketDefaults" : "Market";
      x += "<" + name + ">\n";
      for (const std::string& c : k.codes) x += "  <ISO>" + c + "</ISO>\n";
      for (const Column& c : k.columns) {
        x += "  <SortColumn";
        if (c.has_direction) x += " direction=\"" + c.direction + "\"";
        x += ">" + c.name + "</SortColumn>\n";
      }
      if (last_unclosed && b + 1 == blocks.size()) return x;
      x += "</" + name + ">\n";
    }
    return x + "</Level2Markets>\n";
  }
};

inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

typedef std::vector<std::pair<int, bool>> Order;

// The orders the settings give, literally: defaults extended by every
// MarketDefaults block, markets mapped by the first block with a usable
// column that names them.
struct Rules {
  Order bid_default{{FIDS::BID_1, false}};
  Order ask_default{{FIDS::ASK_1, true}};
  std::map<std::string, Order> bid_map, ask_map;

  Rules() = default;
  explicit Rules(const Settings& s) {
    for (const Block& b : s.blocks) {
      Order bids, asks;
      for (const Column& c : b.columns) {
        if (!c.has_direction) continue;
        int bid_fid = 0, ask_fid = 0;
        if (c.name == "TIME") {
          bid_fid = FIDS::BID_TIME_1;
          ask_fid = FIDS::ASK_TIME_1;
        } else if (c.name == "SIZE") {
          bid_fid = FIDS::BID_VOL_1;
          ask_fid = FIDS::ASK_VOL_1;
        } else if (c.name == "MPART") {
          bid_fid = ask_fid = FIDS::MARKET_MAKER_ID;
        } else if (c.name == "SEQ") {
          bid_fid = ask_fid = FIDS::SEQUENCE;
        } else {
          continue;
        }
        const bool asc = lower(c.direction) != "descending";
        bids.emplace_back(bid_fid, asc);
        asks.emplace_back(ask_fid, asc);
      }
      if (b.defaults) {
        bid_default.insert(bid_default.end(), bids.begin(), bids.end());
        ask_default.insert(ask_default.end(), asks.begin(), asks.end());
        continue;  // the generators give MarketDefaults blocks no codes
      }
      if (bids.empty()) continue;
      bids.insert(bids.begin(), std::make_pair(FIDS::BID_1, false));
      asks.insert(asks.begin(), std::make_pair(FIDS::ASK_1, true));
      for (const std::string& code : b.codes) {
        bid_map.emplace(upper(code), bids);
        ask_map.emplace(upper(code), asks);
      }
    }
  }

  const Order& order(bool bid, const std::string& iso) const {
    const std::map<std::string, Order>& m = bid ? bid_map : ask_map;
    auto it = m.find(upper(iso));
    return it != m.end() ? it->second : bid ? bid_default : ask_default;
  }
};

// ---- The algorithm, as written ------------------------------------------------------

inline bool is_level2(const std::string& key) {
  if (key.size() <= 2) return false;
  const std::string tail = upper(key.substr(key.size() - 3));
  return tail == ":L2" || tail == ":TV";
}

inline std::string iso_code(const std::string& key) {
  const size_t dash = key.size() > 1 ? key.find('-', 1) : std::string::npos;
  if (dash == std::string::npos) return key;
  std::string code = key.substr(dash + 1);
  const size_t colon = code.rfind(':');
  if (colon != std::string::npos && colon >= 1) code = code.substr(0, colon);
  return code;
}

inline int num(const KVN::RT_Message& m, int fid) {
  return m.get(fid).to_int();
}

inline bool comes_before(const KVN::RT_Message& a, const KVN::RT_Message& b, const Order& order) {
  for (const auto& k : order) {
    const int fid = k.first;
    const bool asc = k.second;
    if (fid == FIDS::BID_1 || fid == FIDS::ASK_1) {
      const bool ea = a.exists(fid), eb = b.exists(fid);
      if (!ea && eb) return true;
      if (ea && !eb) return false;
      if (!ea) continue;
      const double va = a.get(fid).to_double(), vb = b.get(fid).to_double();
      if (va < vb) return asc;
      if (va > vb) return !asc;
    } else if (fid == FIDS::BID_TIME_1 || fid == FIDS::ASK_TIME_1 || fid == FIDS::BID_VOL_1 ||
               fid == FIDS::ASK_VOL_1) {
      const int va = num(a, fid), vb = num(b, fid);
      if (va < vb) return asc;
      if (va > vb) return !asc;
    } else if (fid == FIDS::MARKET_MAKER_ID) {
      const std::string va = lower(a.get(fid).to_string()), vb = lower(b.get(fid).to_string());
      if (va < vb) return asc;
      if (va > vb) return !asc;
    }
  }
  return true;
}

struct Side {
  std::vector<KVN::RT_Message> msgs;
  std::map<std::string, unsigned> index;

  // Former index, or ~0u.
  unsigned remove(const std::string& id) {
    auto it = index.find(id);
    if (it == index.end()) return ~0u;
    const unsigned k = it->second;
    index.erase(it);
    for (auto& e : index)
      if (e.second > k) --e.second;
    msgs.erase(msgs.begin() + k);
    return k;
  }

  unsigned search(const KVN::RT_Message& m, unsigned min, unsigned max, const Order& o) const {
    for (;;) {
      if (min == max) return comes_before(m, msgs[min], o) ? min : min + 1;
      const unsigned mid = min + (max - min) / 2;
      if (comes_before(m, msgs[mid], o))
        max = max - min < 2 ? min : mid - 1;
      else
        min = mid + 1;
    }
  }

  unsigned place(const std::string& id, const KVN::RT_Message& m, const Order& o) {
    remove(id);
    const unsigned i = msgs.empty() ? 0 : search(m, 0, static_cast<unsigned>(msgs.size() - 1), o);
    for (auto& e : index)
      if (e.second >= i) ++e.second;
    msgs.insert(msgs.begin() + i, m);
    index[id] = i;
    return i;
  }

  // Order codes best first.
  std::vector<std::string> ids() const {
    std::vector<std::string> v(msgs.size());
    for (const auto& e : index) v[e.second] = e.first;
    return v;
  }
};

struct Book {
  Side bids, asks;
};

inline void stamp(KVN::RT_Message& m, int fid, unsigned k) {
  m.set(fid, std::to_string(k).c_str());
}

// The filter's steps for a message of a subscription with a book; returns
// what on_message returns.
inline bool on_message(Book& book, KVN::RT_Message& msg, const Rules& rules) {
  if (msg.is_stale() || msg.is_closed()) {
    book = Book();
    return msg.is_stale();
  }
  const std::string id = msg.get(FIDS::ORDER_CODE).to_string();
  const std::string type = msg.get(FIDS::MSG_TYPE).to_string();
  const bool has_action = !type.empty();
  // Removes id from a side, stamping its former index; whether it was there.
  auto leave = [&](Side& side, int index_fid) {
    const unsigned k = side.remove(id);
    if (k != ~0u) stamp(msg, index_fid, k);
    return k != ~0u;
  };
  if (has_action && type[0] == 'D') {
    const bool b = leave(book.bids, FIDS::BID_INDEX_1);
    const bool a = leave(book.asks, FIDS::ASK_INDEX_1);
    return b || a;
  }
  const int bv = num(msg, FIDS::BID_VOL_1), av = num(msg, FIDS::ASK_VOL_1);
  // A size of 0 speaks of its side only when the message carries it.
  const bool b0 = msg.get(FIDS::BID_VOL_1).ptr != nullptr && bv == 0;
  const bool a0 = msg.get(FIDS::ASK_VOL_1).ptr != nullptr && av == 0;
  const bool may_leave = has_action && type[0] != 'S';
  if (may_leave) {
    // The side of the order, by the first rule that holds.
    bool bid = true;
    if (bv > 0)
      bid = true;
    else if (av > 0)
      bid = false;
    else if (num(msg, FIDS::BID_DATE_1) > 0 || num(msg, FIDS::BID_TIME_1) > 0)
      bid = true;
    else if (num(msg, FIDS::ASK_DATE_1) > 0 || num(msg, FIDS::ASK_TIME_1) > 0)
      bid = false;
    else if (msg.get(FIDS::BID_1).to_double() > 0)
      bid = true;
    else if (msg.get(FIDS::ASK_1).to_double() > 0)
      bid = false;
    if (bid ? b0 : a0) {
      const bool b = b0 && leave(book.bids, FIDS::BID_INDEX_1);
      const bool a = a0 && leave(book.asks, FIDS::ASK_INDEX_1);
      if (b || a) msg.set(FIDS::MSG_TYPE, "D");
      return true;
    }
  }
  if (bv <= 0 && av <= 0) return false;
  const std::string iso = iso_code(msg.get_key());
  // A positive size places the order on the side, a size of 0 takes it off.
  auto settle = [&](Side& side, bool bid, int vol, bool zero, int index_fid) {
    if (vol > 0) {
      const KVN::RT_Message copy(msg);
      stamp(msg, index_fid, side.place(id, copy, rules.order(bid, iso)));
    } else if (may_leave && zero) {
      leave(side, index_fid);
    }
  };
  settle(book.bids, true, bv, b0, FIDS::BID_INDEX_1);
  settle(book.asks, false, av, a0, FIDS::ASK_INDEX_1);
  return true;
}

// ---- Random order flow ----------------------------------------------------------------

// A small generator (splitmix64), so runs are the same everywhere.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
};

// One order message for key: a mix of entries, changes, moves, leaves by
// size 0 and by "D", both sides, ties, missing prices and odd values, over
// a pool of `ids` order codes.
inline KVN::RT_Message random_order(Rng& r, const std::string& key, int ids) {
  KVN::RT_Message m;
  m.set_key(key.c_str());
  static const char* const kTypes[] = {"A", "A", "A", "U", "U", "D", "S", "X", "", nullptr};
  const char* type = kTypes[r.below(10)];
  if (type) m.set(FIDS::MSG_TYPE, type);
  if (!r.chance(2)) m.set(FIDS::ORDER_CODE, ("O" + std::to_string(r.below(ids))).c_str());
  const int sides = r.below(10);  // 0-5 bid, 6-8 ask, 9 both
  auto put_side = [&](bool bid) {
    const int price = 1000 + r.below(12) * 5;
    if (!r.chance(8)) {
      std::string p = std::to_string(price / 100) + "." + std::to_string(price % 100 / 10) +
                      std::to_string(price % 10);
      if (r.chance(1)) p = r.chance(50) ? "abc" : "";
      m.set(bid ? FIDS::BID_1 : FIDS::ASK_1, p.c_str());
    }
    const int vol = r.chance(15) ? 0 : r.chance(2) ? -5 : 100 * (1 + r.below(4));
    if (!r.chance(5)) m.set(bid ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1, std::to_string(vol).c_str());
    if (!r.chance(10))
      m.set(bid ? FIDS::BID_TIME_1 : FIDS::ASK_TIME_1, std::to_string(r.below(6)).c_str());
    if (r.chance(10)) m.set(bid ? FIDS::BID_DATE_1 : FIDS::ASK_DATE_1, "20240102");
  };
  if (sides <= 5 || sides == 9) put_side(true);
  if (sides >= 6) put_side(false);
  static const char* const kParts[] = {"ab", "AB", "Ab", "abc", "b", "", "AC"};
  if (!r.chance(20)) m.set(FIDS::MARKET_MAKER_ID, kParts[r.below(7)]);
  m.set(FIDS::SEQUENCE, std::to_string(r.below(1000)).c_str());
  return m;
}

}  // namespace l2_model

#endif
