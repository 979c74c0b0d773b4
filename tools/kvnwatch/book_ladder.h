// A Level 2 book as an application keeps it from the consumer's stamped
// indexes alone: each side is a list of orders best first, an order enters
// or moves to the position its side's index field (BID_INDEX_1,
// ASK_INDEX_1) names and leaves from it when the message is a delete
// (MSG_TYPE "D") or its size on that side is not positive; a stale notice
// empties the book. No ranking rule is known here. Also the two ways kvnwatch
// shows a book: one plain line with the best levels, and a ladder of rows for
// a terminal.
//
// Threads: a plain value; used on the dispatching thread.
#ifndef KVN_TOOLS_KVNWATCH_BOOK_LADDER_H
#define KVN_TOOLS_KVNWATCH_BOOK_LADDER_H

#include <tavo/detail/RT_Message>

#include <cstddef>
#include <string>
#include <vector>

namespace KVN {
namespace kvnwatch {

class BookLadder {
 public:
  enum Side { BID = 0, ASK = 1 };
  // One resting order as its last message showed it on that side.
  struct Level {
    std::string id;
    std::string price;  // empty: no price
    std::string size;
    std::string time;
    std::string mpart;
  };

  // Applies one message of the book's subscription. false when a stamped
  // index did not fit the book (a position past its end, or a removal of
  // another order than the one there): the book no longer follows.
  bool apply(const RT_Message& msg);
  void clear();
  const std::vector<Level>& side(Side s) const { return m_side[s]; }
  // Index fields met so far.
  size_t stamped() const { return m_stamped; }

  // "BOOK KEY bids=N asks=M BID p x s ... | ASK p x s ..." with the best
  // `top` levels of each side.
  std::string line(const std::string& key, size_t top) const;
  // A ladder of `rows` rows: bids and asks side by side, best first, under
  // a title and a header; each row ends with "\n".
  std::string render(const std::string& key, size_t rows) const;

 private:
  std::vector<Level> m_side[2];
  size_t m_stamped = 0;
};

}  // namespace kvnwatch
}  // namespace KVN

#endif
