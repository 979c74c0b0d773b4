// kvnwatch's book ladder fed by the consumer's Level 2 filter: a book with
// orders tied at one price goes through the filter, which stamps the
// positions, and then through the ladder, frame by frame. Orders of equal
// rank keep their places between frames unless the book's rules move them
// (a new or re-sent order goes ahead of the orders it ties with).
#include <book_ladder.h>
#include <net_peers.h>

#include <Level2Filter>

#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/private/RT_Consumer>
#include <tavo/private/RT_Request>
#include <tavo/rt_fields>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace KVN;
using kvn::datafeed::L2Side;
using kvn::datafeed::Level2Filter;
using KVN::kvnwatch::BookLadder;

typedef std::vector<std::string> Ids;

Ids ids(const std::vector<BookLadder::Level>& side) {
  Ids v;
  for (const BookLadder::Level& l : side) v.push_back(l.id);
  return v;
}

Ids ids(const L2Side& side) {
  Ids v;
  for (size_t i = 0; i < side.size(); ++i) v.push_back(side.id_at(i));
  return v;
}

// The order codes of the ladder's rows as a terminal shows them: bids in the
// first column, asks in the seventh.
std::pair<Ids, Ids> row_ids(const std::string& ladder) {
  std::istringstream in(ladder);
  std::string line;
  std::getline(in, line);  // title
  std::getline(in, line);  // header
  Ids bids, asks;
  while (std::getline(in, line)) {
    const size_t bar = line.find('|');
    std::istringstream left(line.substr(0, bar)), right(line.substr(bar + 1));
    std::string w;
    if (left >> w) bids.push_back(w);
    std::vector<std::string> r;
    while (right >> w) r.push_back(w);
    if (r.size() >= 3) asks.push_back(r[2]);
  }
  return {bids, asks};
}

TEST(BookLadder, TiedOrdersKeepTheirPlacesUnlessTheRulesMoveThem) {
  kvn_test::NetScratchCwd cwd;  // no market settings: price, then newest first
  RT_Consumer consumer;
  Level2Filter filter(*consumer.impl);
  const char* const key = "VOD-XLON:L2";
  RT_RequestRep req;
  req.key = key;
  ASSERT_TRUE(filter.on_request(3, req));

  const int ID = FIDS::ORDER_CODE, T = FIDS::MSG_TYPE, B = FIDS::BID_1, BV = FIDS::BID_VOL_1,
            A = FIDS::ASK_1, AV = FIDS::ASK_VOL_1;
  struct Frame {
    const char* what;
    std::vector<std::vector<std::pair<int, const char*>>> msgs;
    Ids bids, asks;
  };
  const Frame frames[] = {
      {"three bids and two asks tied at one price: each new one goes first",
       {{{ID, "O1"}, {B, "10"}, {BV, "100"}},
        {{ID, "O2"}, {B, "10"}, {BV, "200"}},
        {{ID, "O3"}, {B, "10"}, {BV, "300"}},
        {{ID, "S1"}, {A, "11"}, {AV, "50"}},
        {{ID, "S2"}, {A, "11"}, {AV, "60"}}},
       {"O3", "O2", "O1"},
       {"S2", "S1"}},
      {"better and worse bids around the tie",
       {{{ID, "O4"}, {B, "10.5"}, {BV, "10"}}, {{ID, "O5"}, {B, "9.5"}, {BV, "10"}}},
       {"O4", "O3", "O2", "O1", "O5"},
       {"S2", "S1"}},
      {"an ask between the tied asks' price and the bids",
       {{{ID, "S3"}, {A, "10.75"}, {AV, "5"}}},
       {"O4", "O3", "O2", "O1", "O5"},
       {"S3", "S2", "S1"}},
      {"a tied bid deleted from the middle",
       {{{ID, "O2"}, {T, "D"}}},
       {"O4", "O3", "O1", "O5"},
       {"S3", "S2", "S1"}},
      {"the best bid leaves by size 0",
       {{{ID, "O4"}, {T, "A"}, {B, "10.5"}, {BV, "0"}}},
       {"O3", "O1", "O5"},
       {"S3", "S2", "S1"}},
      {"many frames of the other side and other prices leave the tie alone",
       {{{ID, "S3"}, {A, "10.75"}, {AV, "7"}},
        {{ID, "O6"}, {B, "9"}, {BV, "1"}},
        {{ID, "O6"}, {T, "D"}},
        {{ID, "S4"}, {A, "12"}, {AV, "1"}}},
       {"O3", "O1", "O5"},
       {"S3", "S2", "S1", "S4"}},
      {"a tied bid sent again: the rules rank it as the newest of its price",
       {{{ID, "O1"}, {B, "10"}, {BV, "150"}}},
       {"O1", "O3", "O5"},
       {"S3", "S2", "S1", "S4"}},
      {"a tied ask leaves; the other keeps its place",
       {{{ID, "S2"}, {T, "D"}}},
       {"O1", "O3", "O5"},
       {"S3", "S1", "S4"}},
  };

  BookLadder ladder;
  RT_Record rec;
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.what);
    for (const auto& fields : f.msgs) {
      RT_Message msg;
      msg.set_key(key);
      for (const auto& fv : fields) msg.set(fv.first, fv.second);
      ASSERT_FALSE(filter.filter_off(3, msg));
      filter.on_message(3, msg, rec);
      ASSERT_TRUE(ladder.apply(msg)) << "an index did not fit";
    }
    EXPECT_EQ(ids(ladder.side(BookLadder::BID)), f.bids);
    EXPECT_EQ(ids(ladder.side(BookLadder::ASK)), f.asks);
    // The ladder follows the filter's own book.
    EXPECT_EQ(ids(ladder.side(BookLadder::BID)), ids(*filter.book(3)->m_bids));
    EXPECT_EQ(ids(ladder.side(BookLadder::ASK)), ids(*filter.book(3)->m_asks));
    const std::string shown = ladder.render(key, 10);
    const std::pair<Ids, Ids> rows = row_ids(shown);
    EXPECT_EQ(rows.first, f.bids) << shown;
    EXPECT_EQ(rows.second, f.asks) << shown;
  }
  // Fewer rows than orders: the best ones, in the same order.
  const std::pair<Ids, Ids> top = row_ids(ladder.render(key, 2));
  EXPECT_EQ(top.first, (Ids{"O1", "O3"}));
  EXPECT_EQ(top.second, (Ids{"S3", "S1"}));
}

}  // namespace
