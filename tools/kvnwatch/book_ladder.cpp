// kvnwatch: a Level 2 book kept from stamped indexes, and its display.
#include "book_ladder.h"

#include <tavo/rt_fields>

#include <algorithm>
#include <cstdio>

namespace KVN {
namespace kvnwatch {

namespace {

// Field ids of each side, indexed by Side (BID 0, ASK 1), so the loop in apply reads a side's
// fields as kIndexFid[s], kPriceFid[s] and so on.
const int kIndexFid[2] = {FIDS::BID_INDEX_1, FIDS::ASK_INDEX_1};
const int kPriceFid[2] = {FIDS::BID_1, FIDS::ASK_1};
const int kSizeFid[2] = {FIDS::BID_VOL_1, FIDS::ASK_VOL_1};
const int kTimeFid[2] = {FIDS::BID_TIME_1, FIDS::ASK_TIME_1};

// One order as "PRICExSIZE", with "MKT" for an empty price: price "10.5" and size "200" give
// "10.5x200", no price and size "300" give "MKTx300".
std::string cell(const BookLadder::Level& l) {
  return (l.price.empty() ? std::string("MKT") : l.price) + "x" + l.size;
}

}  // namespace

void BookLadder::clear() {
  m_side[BID].clear();
  m_side[ASK].clear();
}

bool BookLadder::apply(const RT_Message& msg) {
  // Only a stale message without fields empties the book; a stale message that carries fields is
  // applied like any other.
  if (msg.is_stale() && msg.count() == 0) {
    clear();
    return true;
  }
  const std::string id = msg.get(FIDS::ORDER_CODE).to_string();
  const RT_Field type = msg.get(FIDS::MSG_TYPE);
  // A delete is known by the first byte of MSG_TYPE alone; an empty MSG_TYPE is not a delete.
  const bool deleted = type.size > 0 && type.ptr[0] == 'D';
  bool fits = true;
  for (int s = BID; s <= ASK; ++s) {
    const RT_Field index = msg.get(kIndexFid[s]);
    // A side without its index field is left as it is, so one message can change one side, both or
    // neither.
    if (!index) continue;
    ++m_stamped;
    std::vector<Level>& levels = m_side[s];
    const size_t i = index.to_uint();
    // A removal must name the order that sits at that position; a position past the end or another
    // order there marks the book out of step and changes nothing on that side.
    if (deleted || msg.get(kSizeFid[s]).to_int() <= 0) {
      if (i >= levels.size() || levels[i].id != id) {
        fits = false;
        continue;
      }
      levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // An order already on the side is taken out before the index is used, so the index counts
    // positions without it: from [A,B,C], A with index 2 first gives [B,C], then is inserted at 2,
    // giving [B,C,A].
    const auto old =
        std::find_if(levels.begin(), levels.end(), [&](const Level& l) { return l.id == id; });
    if (old != levels.end()) levels.erase(old);
    // An index equal to the size appends; a larger one is out of step, and the order's earlier
    // entry, if it had one, is already gone.
    if (i > levels.size()) {
      fits = false;
      continue;
    }
    Level l;
    l.id = id;
    l.price = msg.get(kPriceFid[s]).to_string();
    l.size = msg.get(kSizeFid[s]).to_string();
    l.time = msg.get(kTimeFid[s]).to_string();
    l.mpart = msg.get(FIDS::MARKET_MAKER_ID).to_string();
    levels.insert(levels.begin() + static_cast<std::ptrdiff_t>(i), l);
  }
  // false when either side did not fit, even though the other side's change was applied.
  return fits;
}

std::string BookLadder::line(const std::string& key, size_t top) const {
  std::string out = "BOOK " + key + " bids=" + std::to_string(m_side[BID].size()) +
                    " asks=" + std::to_string(m_side[ASK].size());
  for (int s = BID; s <= ASK; ++s) {
    out += s == BID ? " BID" : " | ASK";
    for (size_t i = 0; i < top && i < m_side[s].size(); ++i) out += " " + cell(m_side[s][i]);
  }
  return out;
}

std::string BookLadder::render(const std::string& key, size_t rows) const {
  char text[160];
  std::string out = key + "  bids " + std::to_string(m_side[BID].size()) + "  asks " +
                    std::to_string(m_side[ASK].size()) + "\n";
  // Header columns match the row format below: the bid side reads outward to the centre bar, the
  // ask side reads from it.
  snprintf(text, sizeof text, "%-8s %-6s %10s %8s | %-8s %10s %8s %-6s\n", "ORDER", "MPART", "SIZE",
           "BID", "ASK", "SIZE", "ORDER", "MPART");
  out += text;
  for (size_t r = 0; r < rows; ++r) {
    const Level* b = r < m_side[BID].size() ? &m_side[BID][r] : nullptr;
    const Level* a = r < m_side[ASK].size() ? &m_side[ASK][r] : nullptr;
    // Rows stop at the end of the deeper side, so fewer than `rows` rows appear for a shallow
    // book.
    if (!b && !a) break;
    // An empty Level stands in for the shorter side so its cells print blank; its price column is
    // set to "" directly, because an empty price would otherwise show "MKT".
    const Level none;
    const Level& bl = b ? *b : none;
    const Level& al = a ? *a : none;
    // Each value is cut to its column width by the precision, so a long id or size cannot push the
    // columns apart.
    snprintf(text, sizeof text, "%-8.8s %-6.6s %10.10s %8.8s | %-8.8s %10.10s %8.8s %-6.6s\n",
             bl.id.c_str(), bl.mpart.c_str(), bl.size.c_str(),
             b ? (bl.price.empty() ? "MKT" : bl.price.c_str()) : "",
             a ? (al.price.empty() ? "MKT" : al.price.c_str()) : "", al.size.c_str(), al.id.c_str(),
             al.mpart.c_str());
    out += text;
  }
  return out;
}

}  // namespace kvnwatch
}  // namespace KVN
