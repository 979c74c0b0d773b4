// The simulator's Level 2 books: which keys are books, a flow that follows
// from the seed and the key alone, every kind of order message, and resting
// orders that are exactly what the messages so far leave; through the
// simulator, a watch gets the image, one "A" per resting order, then the
// flow.
#include "sim_fixture.h"

#include <level2_book.h>

#include <map>
#include <set>

namespace kvn_test {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

// Fields are compared through their string form throughout, so two messages count as equal when
// each field prints the same, whatever its stored type.
std::string text(const RT_Message& m, int fid) {
  return m.get(fid).to_string();
}

// The key must end in a colon and a suffix of any text, with a symbol and a dash before the
// market. Matching ignores case and returns the market as listed. A market not in the list, a
// missing suffix, or a missing symbol all give the empty string.
TEST(Level2Book, Keys) {
  const std::vector<std::string> markets = {"XLON", "XNAS"};
  EXPECT_EQ(level2_market("VOD-XLON:L2", markets), "XLON");
  EXPECT_EQ(level2_market("abc-xnas:tv", markets), "XNAS");
  EXPECT_EQ(level2_market("VOD-XPAR:L2", markets), "");
  EXPECT_EQ(level2_market("VOD-XLON", markets), "");
  EXPECT_EQ(level2_market("XLON:L2", markets), "");
  EXPECT_EQ(level2_market("-XLON:L2", markets), "");
}

// The orders a sequence of messages leaves, side by side.
struct Replayed {
  // Maps each order code to whether it rests on the bid and on the ask.
  std::map<std::string, std::pair<bool, bool>> sides;  // bid, ask
  // A "D" removes the order outright. Any other message sets only the sides it carries, true when
  // that side's volume is above 0, and keeps the other side as it was. An order left on neither
  // side is removed. For example, an order at bid 100 that gets a "U" with BID_VOL_1 0 and no ask
  // field ends with both sides false and is removed.
  void apply(const RT_Message& m) {
    const std::string id = text(m, FIDS::ORDER_CODE);
    if (text(m, FIDS::MSG_TYPE) == "D") {
      sides.erase(id);
      return;
    }
    auto& s = sides[id];
    if (m.exists(FIDS::BID_VOL_1)) s.first = m.get(FIDS::BID_VOL_1).to_int() > 0;
    if (m.exists(FIDS::ASK_VOL_1)) s.second = m.get(FIDS::ASK_VOL_1).to_int() > 0;
    if (!s.first && !s.second) sides.erase(id);
  }
};

// Books a and b share a key and a seed, so they must give identical messages step by step. Book c
// differs only in its key, so its flow should diverge.
TEST(Level2Book, SeededFlowOfEveryKind) {
  Level2Book a("VOD-XLON:L2", 42, 10), b("VOD-XLON:L2", 42, 10), c("ABC-XLON:L2", 42, 10);
  Replayed replayed;
  std::map<std::string, size_t> kinds;
  size_t differ = 0, most = 0;
  std::map<std::string, Level2Order> prior;  // the orders before each step
  for (int n = 0; n < 5000; ++n) {
    RT_Message ma, mb, mc;
    a.step(ma);
    b.step(mb);
    c.step(mc);
    ASSERT_EQ(ma.count(), mb.count());
    for (const RT_FidField& f : ma) ASSERT_EQ(f.data.to_string(), text(mb, f.fid)) << n;
    // Counts the steps where c's order code or bid price differs from a's. The later check wants
    // this on more than half of the 5000 steps.
    differ += text(ma, FIDS::ORDER_CODE) != text(mc, FIDS::ORDER_CODE) ||
              text(ma, FIDS::BID_1) != text(mc, FIDS::BID_1);
    replayed.apply(ma);
    const std::string type = text(ma, FIDS::MSG_TYPE);
    const bool bid = ma.exists(FIDS::BID_VOL_1), ask = ma.exists(FIDS::ASK_VOL_1);
    const int bv = ma.get(FIDS::BID_VOL_1).to_int(), av = ma.get(FIDS::ASK_VOL_1).to_int();
    if (type == "A") kinds[bid && ask ? "enter both" : "enter"]++;
    if (type == "A" && !ma.exists(FIDS::BID_1) && !ma.exists(FIDS::ASK_1)) kinds["no price"]++;
    if (type == "D") kinds["delete"]++;
    // A "change" is a "U" whose carried side has volume above 0, looking at the bid when present
    // and at the ask otherwise.
    if (type == "U" && (bid ? bv : av) > 0) kinds["change"]++;
    if (type == "U" && (!bid || bv == 0) && (!ask || av == 0)) kinds["size 0"]++;
    // This one needs both sides carried with exactly one of them at 0.
    if (type == "U" && bid && ask && (bv == 0) != (av == 0)) kinds["one side leaves"]++;
    const auto before = prior.find(text(ma, FIDS::ORDER_CODE));
    // `prior` was copied from the book before this step, so this looks at the order as it rested
    // before the message: on both sides then, and now updated on one side only.
    if (type == "U" && bid != ask && before != prior.end() && before->second.bid &&
        before->second.ask)
      kinds["one side of two"]++;
    // Copied after the lookup above so that it always holds the state before the next step.
    prior = a.orders();
    most = std::max(most, a.orders().size());
  }
  EXPECT_GT(differ, 2500u) << "another key, another flow";
  for (const char* k : {"enter", "enter both", "no price", "delete", "change", "size 0",
                        "one side leaves", "one side of two"})
    EXPECT_GT(kinds[k], 10u) << k;
  EXPECT_LE(most, 40u) << "the depth holds near 10 per side";
  // The book's resting orders must match exactly what replaying every message leaves, order by
  // order and side by side.
  ASSERT_EQ(replayed.sides.size(), a.orders().size());
  for (const auto& o : a.orders()) {
    ASSERT_TRUE(replayed.sides.count(o.first)) << o.first;
    EXPECT_EQ(replayed.sides[o.first], std::make_pair(o.second.bid, o.second.ask)) << o.first;
  }
  // The resting orders as messages: one "A" each, with their sides.
  const std::vector<RT_Message> snap = a.snapshot();
  ASSERT_EQ(snap.size(), a.orders().size());
  Replayed again;
  for (const RT_Message& m : snap) {
    EXPECT_EQ(text(m, FIDS::MSG_TYPE), "A");
    again.apply(m);
  }
  EXPECT_EQ(again.sides, replayed.sides);
}

class Level2Sim : public SimTest {};

// With rate 0 the book moves only when ticked. The test expects an image with no order fields,
// nothing until the tick, and then thirty flow messages.
TEST_F(Level2Sim, WatchGetsImageRestingOrdersThenFlow) {
  KVN::kvnfeed::FeedConfig config = quiet_config();
  config.level2.rate = 0;
  start(config);
  // A lower-case key; the replies carry it upper-cased.
  ASSERT_EQ(client.send_request(watch(3, "KVN1", "vod-xlon:l2")), 0);
  SimMsg image = next();
  EXPECT_EQ(image.msg.get_tag(), 3);
  EXPECT_EQ(key_of(image.msg), "VOD-XLON:L2");
  EXPECT_TRUE(image.msg.is_complete());
  EXPECT_FALSE(image.msg.exists(FIDS::ORDER_CODE));
  EXPECT_TRUE(quiet_for(100)) << "a new book rests nothing";
  EXPECT_EQ(sim->tick(30), 1);
  std::map<std::string, Level2Order> orders;
  for (int i = 0; i < 30; ++i) {
    SimMsg m = next();
    EXPECT_EQ(key_of(m.msg), "VOD-XLON:L2");
    EXPECT_TRUE(m.msg.exists(FIDS::MSG_TYPE));
  }
  ASSERT_TRUE(sim->level2_orders("KVN1", "VOD-XLON:L2", &orders));
  ASSERT_FALSE(orders.empty());
  // A second watch: the image, then one "A" per resting order.
  ASSERT_EQ(client.send_request(watch(4, "KVN1", "VOD-XLON:L2")), 0);
  EXPECT_TRUE(next().msg.is_complete());
  std::set<std::string> got;
  for (size_t i = 0; i < orders.size(); ++i) {
    SimMsg m = next();
    EXPECT_EQ(m.msg.get_tag(), 4);
    EXPECT_EQ(field(m.msg, FIDS::MSG_TYPE), "A");
    got.insert(field(m.msg, FIDS::ORDER_CODE));
  }
  EXPECT_EQ(got.size(), orders.size());
  for (const auto& o : orders) EXPECT_TRUE(got.count(o.first)) << o.first;
  // A book that was never watched is reported as absent. Asking for its image also fails and
  // creates no book, as the second orders check shows.
  EXPECT_FALSE(sim->level2_orders("KVN1", "ABC-XNAS:L2", &orders)) << "never requested";
  RT_Message img;
  EXPECT_FALSE(sim->image("KVN1", "ABC-XNAS:L2", &img)) << "truth makes no book";
  EXPECT_FALSE(sim->level2_orders("KVN1", "ABC-XNAS:L2", &orders));
}

}  // namespace
}  // namespace kvn_test
