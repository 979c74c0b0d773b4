// The bridge's resting orders of a Level 2 record against the simulator's
// own books: fed a book's order flow (entries, one-sided changes, moves,
// "D", size 0 on one side or both), they hold exactly its resting orders,
// and their "A" messages are the ones the simulator sends a new watcher;
// an image empties them and the orders after it rebuild them. Then the
// rules the flow does not exercise, case by case, the order fields taken
// out of an image, and the image frame that carries the orders after it.
#include <resting_orders.h>

#include <level2_book.h>

#include <tavo/detail/RT_FidField>
#include <tavo/detail/RT_Message>
#include <tavo/rt_fields>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace KVN;
using namespace KVN::kvnbridge;

namespace {

// A message's fields by fid: equal maps, equal messages whatever the order.
using Fields = std::map<int, std::string>;

Fields fields(const RT_Message& m) {
  Fields out;
  for (const RT_FidField& f : m) out[f.fid] = f.data.to_string();
  return out;
}

std::vector<Fields> fields(const std::vector<RT_Message>& ms) {
  std::vector<Fields> out;
  for (const RT_Message& m : ms) out.push_back(fields(m));
  return out;
}

// The simulator keeps one time per order, which a change of one side of a
// two-sided order moves for both although its message carries only that
// side's: the book from its messages keeps each side's time as last sent
// (checked on its own), so the times are left out of the comparison.
std::vector<Fields> without_times(const std::vector<RT_Message>& ms) {
  std::vector<Fields> out = fields(ms);
  for (Fields& f : out) {
    f.erase(FIDS::BID_TIME_1);
    f.erase(FIDS::ASK_TIME_1);
  }
  return out;
}

RT_Message image() {
  RT_Message m;
  m.set_response_flag(true).set_complete(true);
  m.set(FIDS::SYMBOL, "VOD-XLON:L2");
  m.set(FIDS::SEQUENCE, "1");
  return m;
}

RT_Message order(const Fields& f) {
  RT_Message m;
  for (const auto& kv : f) m.set(kv.first, kv.second.c_str());
  return m;
}

}  // namespace

TEST(RestingOrders, FollowTheSimulatorsBooks) {
  struct Case {
    const char* key;
    uint64_t seed;
    int depth;
    int steps;
  } cases[] = {
      {"VOD-XLON:L2", 1, 10, 3000},
      {"ABC-XNAS:TV", 7, 3, 3000},
      {"XYZ-XPAR:L2", 42, 40, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    kvnfeed::Level2Book book(c.key, c.seed, c.depth);
    RestingOrders orders;
    orders.take(image());
    size_t most = 0;
    std::map<std::string, Fields> last_time;
    for (int i = 1; i <= c.steps; ++i) {
      RT_Message msg;
      book.step(msg);
      orders.take(msg);
      most = std::max(most, orders.size());
      // The side times the flow last gave each order.
      const std::string id = msg.get(FIDS::ORDER_CODE).to_string();
      for (const int fid : {FIDS::BID_TIME_1, FIDS::ASK_TIME_1})
        if (msg.exists(fid)) last_time[id][fid] = msg.get(fid).to_string();
      if (i % 97 == 0 || i == c.steps) {
        ASSERT_EQ(without_times(orders.snapshot()), without_times(book.snapshot()))
            << "after step " << i;
        for (const RT_Message& a : orders.snapshot()) {
          for (const int fid : {FIDS::BID_TIME_1, FIDS::ASK_TIME_1}) {
            if (a.exists(fid)) {
              EXPECT_EQ(a.get(fid).to_string(),
                        last_time[a.get(FIDS::ORDER_CODE).to_string()][fid]);
            }
          }
        }
      }
      if (i % 1000 == 0) {
        // A new image (a reconnection upstream) empties the book; the
        // simulator's "A" messages after it rebuild it.
        RestingOrders again = orders;
        again.take(image());
        EXPECT_EQ(again.size(), 0u);
        for (const RT_Message& a : book.snapshot()) again.take(a);
        ASSERT_EQ(without_times(again.snapshot()), without_times(book.snapshot()))
            << "rebuilt at step " << i;
      }
    }
    EXPECT_GE(most, static_cast<size_t>(c.depth)) << "the flow never filled the book";
  }
}

TEST(RestingOrders, Rules) {
  using F = Fields;
  const int T = FIDS::MSG_TYPE, C = FIDS::ORDER_CODE, BP = FIDS::BID_1, BV = FIDS::BID_VOL_1,
            AP = FIDS::ASK_1, AV = FIDS::ASK_VOL_1, MP = FIDS::MARKET_MAKER_ID, SQ = FIDS::SEQUENCE;
  const F two = {{T, "A"},    {C, "Q1"},     {MP, "GS"},  {BP, "10.00"},
                 {BV, "100"}, {AP, "10.05"}, {AV, "200"}, {SQ, "4"}};
  struct Case {
    const char* name;
    std::vector<F> flow;
    std::vector<F> want;
  } cases[] = {
      {"a two-sided order: other fields, then bid, then ask; no sequence",
       {two},
       {{{T, "A"}, {C, "Q1"}, {MP, "GS"}, {BP, "10.00"}, {BV, "100"}, {AP, "10.05"}, {AV, "200"}}}},
      {"a change of one side leaves the other",
       {two, {{T, "U"}, {C, "Q1"}, {BV, "300"}}},
       {{{T, "A"}, {C, "Q1"}, {MP, "GS"}, {BP, "10.00"}, {BV, "300"}, {AP, "10.05"}, {AV, "200"}}}},
      {"size 0 on one side takes that side off",
       {two, {{T, "U"}, {C, "Q1"}, {AV, "0"}, {BV, "100"}}},
       {{{T, "A"}, {C, "Q1"}, {MP, "GS"}, {BP, "10.00"}, {BV, "100"}}}},
      {"size 0 on both sides takes the order off",
       {two, {{T, "U"}, {C, "Q1"}, {AV, "0"}, {BV, "0"}}},
       {}},
      {"D takes it off", {two, {{T, "D"}, {C, "Q1"}}}, {}},
      {"size 0 with S, or with no action, leaves the side",
       {{{T, "A"}, {C, "Q2"}, {BV, "100"}},
        {{T, "S"}, {C, "Q2"}, {BV, "0"}},
        {{C, "Q2"}, {BV, "0"}}},
       {{{T, "A"}, {C, "Q2"}, {BV, "0"}}}},
      {"a message without an order code is not an order", {{{T, "A"}, {BV, "100"}}}, {}},
      {"an order with no side is not kept", {{{T, "A"}, {C, "Q3"}, {MP, "ms"}}}, {}},
      {"an update of an unknown order enters it",
       {{{T, "U"}, {C, "Q4"}, {AV, "500"}}},
       {{{T, "A"}, {C, "Q4"}, {AV, "500"}}}},
  };
  for (const Case& c : cases) {
    RestingOrders orders;
    for (const F& f : c.flow) orders.take(order(f));
    EXPECT_EQ(fields(orders.snapshot()), c.want) << c.name;
  }

  // A stale status or a close empties the book too.
  for (const bool stale : {true, false}) {
    RestingOrders orders;
    orders.take(order(two));
    RT_Message status;
    if (stale)
      status.set_stale(true, "down");
    else
      status.set_close(true);
    orders.take(status);
    EXPECT_EQ(orders.size(), 0u) << (stale ? "stale" : "closed");
  }
}

TEST(RestingOrders, StripsTheOrderFieldsFromAnImage) {
  RestingOrders orders;
  orders.take(image());
  RT_Message msg;
  kvnfeed::Level2Book book("VOD-XLON:L2", 3, 5);
  for (int i = 0; i < 50; ++i) {
    book.step(msg);
    orders.take(msg);
  }
  // The record as the bridge's consumer merges it: the image's fields and
  // the last values of every order field.
  RT_Message merged = image();
  for (const RT_FidField& f : msg) merged.set(f);
  merged.set(FIDS::MARKET_MAKER_ID, "GS");
  orders.strip_order_fields(&merged);
  EXPECT_EQ(fields(merged), (Fields{{FIDS::SYMBOL, "VOD-XLON:L2"},
                                    {FIDS::SEQUENCE, msg.get(FIDS::SEQUENCE).to_string()}}));
}

TEST(RestingOrders, Level2Keys) {
  for (const char* key : {"VOD-XLON:L2", "abc-xnas:tv", ":L2"})
    EXPECT_TRUE(is_level2_key(key)) << key;
  for (const char* key : {"VOD-XLON", "L2", "VOD:L3", "VOD:L2X", ""})
    EXPECT_FALSE(is_level2_key(key)) << key;
}

TEST(RestingOrders, ImageFrameWithTheOrders) {
  RestingOrders orders;
  orders.take(image());
  kvnfeed::Level2Book book("ABC-XNAS:TV", 9, 6);
  RT_Message last;
  for (int i = 0; i < 40; ++i) {
    last.clear();
    book.step(last);
    orders.take(last);
  }
  ASSERT_GT(orders.size(), 0u);
  RT_Message merged = image();
  for (const RT_FidField& f : last) merged.set(f);
  std::string frame, out;
  ASSERT_TRUE(natsbus::encode_frame(natsbus::FrameKind::IMAGE, 1234, merged, &frame));
  ASSERT_TRUE(image_with_orders(frame, orders, &out));
  natsbus::BusFrame f;
  std::string error;
  ASSERT_TRUE(natsbus::decode_frame(out.data(), out.size(), &f, &error)) << error;
  EXPECT_EQ(f.kind, natsbus::FrameKind::IMAGE);
  EXPECT_EQ(f.sequence, 1234u);
  EXPECT_TRUE(f.message.is_response());
  EXPECT_FALSE(f.message.exists(FIDS::ORDER_CODE));
  EXPECT_EQ(fields(f.followers), fields(orders.snapshot()));

  // Other frames pass as they are; bytes that are no frame are refused.
  RT_Message closed;
  closed.set_close(true);
  std::string close_frame;
  ASSERT_TRUE(natsbus::encode_frame(natsbus::FrameKind::CLOSED, 9, closed, &close_frame));
  ASSERT_TRUE(image_with_orders(close_frame, orders, &out));
  EXPECT_EQ(out, close_frame);
  EXPECT_FALSE(image_with_orders("junk", orders, &out));
}
