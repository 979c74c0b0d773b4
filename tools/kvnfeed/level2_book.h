// The simulator's Level 2 books: for a key "SYMBOL-MIC:L2" or "SYMBOL-MIC:TV"
// (any case) naming one of the configured markets, an order book whose order
// flow follows from the seed and the key alone. Each step is one order
// message: an order entering (on the bid, the ask or both sides, sometimes
// without a price), changing size, moving to another price, leaving by "D"
// or by size 0 (one side of a two-sided order, or both), a two-sided order
// changing size on one side with a message that carries that side alone, with prices on a
// coarse grid so that orders tie. A watcher is brought up to date with one
// "A" message per resting order.
//
// Order messages carry MSG_TYPE ("A", "U", "D"), ORDER_CODE, SEQUENCE,
// MARKET_MAKER_ID and, per side, the price (BID_1 / ASK_1, two decimals),
// size (BID_VOL_1 / ASK_VOL_1) and time (BID_TIME_1 / ASK_TIME_1).
//
// Threads: not synchronised; the simulator guards its market.
#ifndef KVN_TOOLS_KVNFEED_LEVEL2_BOOK_H
#define KVN_TOOLS_KVNFEED_LEVEL2_BOOK_H

#include <tavo/detail/RT_Message>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KVN {
namespace kvnfeed {

struct Level2Config {
  // Order messages per second of each watched book; 0: none (tick() still
  // moves them).
  double rate = 4.0;
  int depth = 10;  // orders per side the flow keeps near
  std::vector<std::string> markets{"XLON", "XNAS", "XPAR", "XTKS"};
};

// One resting order. Prices in hundredths.
struct Level2Order {
  bool bid = false, ask = false;
  bool priced = true;
  int64_t bid_price = 0, ask_price = 0;
  int64_t bid_size = 0, ask_size = 0;
  int time = 0;
  std::string mpart;
};

// The market code of a Level 2 key when it names one of markets (upper
// case), else "".
std::string level2_market(const std::string& key, const std::vector<std::string>& markets);

class Level2Book {
 public:
  // key: the record key (upper case); seed: the market's seed.
  Level2Book(const std::string& key, uint64_t seed, int depth);

  // The next order message (fields only; key and tag are the caller's).
  void step(RT_Message& msg);
  // One "A" message per resting order, in order code order.
  std::vector<RT_Message> snapshot() const;
  const std::map<std::string, Level2Order>& orders() const { return m_orders; }
  uint64_t seq() const { return m_seq; }

 private:
  uint64_t draw(uint64_t n);
  // The order's state for the sides it is on (of those asked for: all by
  // default).
  void put_order(RT_Message& msg, const std::string& id, const Level2Order& o, bool bid_side = true,
                 bool ask_side = true) const;
  std::string pick();  // a resting order, at random (orders must not be empty)

  std::map<std::string, Level2Order> m_orders;
  uint64_t m_rng;
  uint64_t m_seq = 0;
  uint64_t m_next_id = 1;
  int64_t m_mid;  // hundredths
  int m_clock = 0;
  int m_depth;
};

}  // namespace kvnfeed
}  // namespace KVN

#endif
