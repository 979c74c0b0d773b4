// Level 2 books end to end: a consumer with the Level 2 feature against the
// simulator's order books. Each client keeps a ladder from the stamped
// indexes alone; the ladders must hold exactly the simulator's resting
// orders, ranked by the market's rules, through the order flow, a service
// outage (the book empties on the stale notice and is rebuilt from the fresh
// stream) and the loss of the server with two clients on one book. Clients
// that join a book others hold are handed its resting orders and then hold
// the same ladder; a feature switched off and on again hands every client
// the book as it stands.
#include "../consumer/level2_model.h"
#include "e2e_util.h"

#include <book_ladder.h>
#include <net_peers.h>

#include <Level2Feature>
#include <Level2Filter>

#include <fstream>

namespace kvn_e2e {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

const char* const kSettings =
    "<Level2Markets>\n"
    "<Market>\n<ISO>XNAS</ISO>\n<SortColumn direction=\"ascending\">TIME</SortColumn>\n</Market>\n"
    "<Market>\n<ISO>XPAR</ISO>\n<SortColumn direction=\"descending\">SIZE</SortColumn>\n"
    "<SortColumn direction=\"ascending\">MPART</SortColumn>\n</Market>\n"
    "</Level2Markets>\n";

using Ladder = KVN::kvnwatch::BookLadder;

// The message an order's level stands for, with the fields that rank it.
RT_Message level_message(const Ladder::Level& l, int side) {
  RT_Message m;
  if (!l.price.empty()) m.set(side == 0 ? FIDS::BID_1 : FIDS::ASK_1, l.price.c_str());
  m.set(side == 0 ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1, l.size.c_str());
  m.set(side == 0 ? FIDS::BID_TIME_1 : FIDS::ASK_TIME_1, l.time.c_str());
  m.set(FIDS::MARKET_MAKER_ID, l.mpart.c_str());
  return m;
}

// Whether two ladders hold the same orders, level for level, field for field.
::testing::AssertionResult same_ladder(const Ladder& a, const Ladder& b) {
  for (int s = 0; s < 2; ++s) {
    const auto& x = a.side(static_cast<Ladder::Side>(s));
    const auto& y = b.side(static_cast<Ladder::Side>(s));
    if (x.size() != y.size())
      return ::testing::AssertionFailure()
             << "side " << s << ": " << x.size() << " and " << y.size() << " levels";
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i].id != y[i].id || x[i].price != y[i].price || x[i].size != y[i].size ||
          x[i].time != y[i].time || x[i].mpart != y[i].mpart)
        return ::testing::AssertionFailure()
               << "side " << s << " level " << i << ": " << x[i].id << " " << x[i].price << "x"
               << x[i].size << " and " << y[i].id << " " << y[i].price << "x" << y[i].size;
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> ids_of(const Ladder& l, int side) {
  std::vector<std::string> ids;
  for (const Ladder::Level& x : l.side(static_cast<Ladder::Side>(side))) ids.push_back(x.id);
  return ids;
}

class Level2E2E : public ::testing::Test {
 protected:
  // The filter reads its settings file from the current directory.
  kvn_test::NetScratchCwd m_cwd;
  void SetUp() override {
    std::ofstream(kvn::datafeed::LEVEL2_MARKETS_FILE) << kSettings;
    FeedConfig config = quiet_config();
    tweak(config);
    config.level2.rate = 0;  // the flow moves by tick()
    config.level2.depth = 12;
    config.seed = 11;
    sim.reset(new FeedSimulator(config));
    ASSERT_EQ(sim->start(), 0);
    rt_errno rc = RT_E_UNKNOWN;
    consumer = consumer_for(*sim, &rec, false, &rc);
    ASSERT_EQ(rc, RT_NO_ERROR);
    ASSERT_TRUE(feature.enable(*consumer));
  }
  void TearDown() override {
    consumer.reset();
    sim->stop();
  }
  // Changes a test makes to the simulator's settings.
  virtual void tweak(FeedConfig&) const {}

  static void on_data(int tag, const RT_Message* msg, const RT_Record*, void* closure) {
    Level2E2E* self = static_cast<Level2E2E*>(closure);
    ++self->seen[tag];
    if (!self->ladders[tag].apply(*msg)) self->out_of_step = true;
    if (msg->is_stale() && msg->count() == 0) ++self->stale_notices[tag];
  }

  int watch_book(const std::string& key, rt_errno expect = RT_NO_ERROR) {
    int tag = 0;
    EXPECT_EQ(consumer->request(watch("KVN1", key), on_data, this, &tag), expect);
    return tag;
  }

  // Every client's ladder matches the simulator's book of key, and equals
  // the first one's level for level.
  bool all_match(const std::vector<int>& tags, const std::string& key) {
    for (int t : tags)
      if (!matches(t, key) || !same_ladder(ladders[t], ladders[tags.front()])) return false;
    return true;
  }

  // The ladder of tag holds exactly the simulator's resting orders of key,
  // each side ranked by the market's rules.
  ::testing::AssertionResult matches(int tag, const std::string& key) {
    std::map<std::string, Level2Order> truth;
    if (!sim->level2_orders("KVN1", key, &truth))
      return ::testing::AssertionFailure() << "no book " << key;
    const Ladder& l = ladders[tag];
    if (out_of_step) return ::testing::AssertionFailure() << "an index did not fit";
    const l2_model::Rules rules = model_rules();
    const std::string iso = l2_model::iso_code(key);
    for (int s = 0; s < 2; ++s) {
      std::vector<std::string> want;
      for (const auto& o : truth)
        if (s == 0 ? o.second.bid : o.second.ask) want.push_back(o.first);
      std::vector<std::string> have = ids_of(l, s);
      std::sort(have.begin(), have.end());
      if (have != want)
        return ::testing::AssertionFailure()
               << key << " side " << s << ": " << have.size() << " orders, want " << want.size();
      const l2_model::Order& order = rules.order(s == 0, iso);
      const std::vector<Ladder::Level>& levels = l.side(static_cast<Ladder::Side>(s));
      for (size_t i = 1; i < levels.size(); ++i) {
        if (!l2_model::comes_before(level_message(levels[i - 1], s), level_message(levels[i], s),
                                    order))
          return ::testing::AssertionFailure() << key << " side " << s << " unsorted at " << i;
      }
    }
    return ::testing::AssertionSuccess();
  }

  static l2_model::Rules model_rules() {
    l2_model::Settings s;
    s.blocks = {{false, {"XNAS"}, {{"TIME", "ascending"}}},
                {false, {"XPAR"}, {{"SIZE", "descending"}, {"MPART", "ascending"}}}};
    return l2_model::Rules(s);
  }

  // Moves the books and waits until every ladder matches.
  bool flow_and_match(const std::vector<std::pair<int, std::string>>& books, int rounds) {
    for (int r = 0; r < rounds; r += 50) sim->tick(50);
    return pump(*consumer, [&] {
      for (const auto& b : books)
        if (!matches(b.first, b.second)) return false;
      return true;
    });
  }

  std::unique_ptr<FeedSimulator> sim;
  Recorder rec;
  std::unique_ptr<RT_Consumer> consumer;
  Level2Feature feature;
  std::map<int, Ladder> ladders;
  bool out_of_step = false;  // an index did not fit a ladder
  std::map<int, int> stale_notices;
  std::map<int, size_t> seen;  // messages each client got
};

TEST_F(Level2E2E, FlowOutageAndRecovery) {
  const std::vector<std::string> keys = {"VOD-XLON:L2", "abc-xnas:tv", "Z-XPAR:L2"};
  std::vector<std::pair<int, std::string>> books;
  for (const std::string& k : keys) books.emplace_back(watch_book(k), k);
  // Images and resting orders first, then a long flow.
  ASSERT_TRUE(flow_and_match(books, 0));
  ASSERT_TRUE(flow_and_match(books, 1500));
  for (const auto& b : books) {
    EXPECT_GT(ladders[b.first].stamped(), 1000u) << b.second;
    EXPECT_TRUE(matches(b.first, b.second)) << b.second;
  }
  // The filter's own books agree with the ladders, order for order.
  auto* filter = static_cast<kvn::datafeed::Level2Filter*>(consumer->impl->m_filters.at(0));
  for (const auto& b : books) {
    const kvn::datafeed::L2Cache* book = filter->book(consumer->impl->clnt_subs[b.first]->srv_tag);
    ASSERT_NE(book, nullptr);
    std::vector<std::string> bids;
    for (size_t i = 0; i < book->m_bids->size(); ++i) bids.push_back(book->m_bids->id_at(i));
    EXPECT_EQ(bids, ids_of(ladders[b.first], 0));
  }

  // The service goes: stale notices empty every book.
  ASSERT_EQ(sim->service_disconnect("KVN1"), 1);
  ASSERT_TRUE(pump(*consumer, [&] {
    for (const auto& b : books)
      if (stale_notices[b.first] != 1) return false;
    return true;
  }));
  for (const auto& b : books) {
    EXPECT_TRUE(ladders[b.first].side(Ladder::BID).empty());
    EXPECT_EQ(filter->book(consumer->impl->clnt_subs[b.first]->srv_tag)->m_asks->size(), 0u);
  }
  // It comes back: the fresh streams rebuild the books, and the flow goes on.
  ASSERT_EQ(sim->service_enable("KVN1"), 1);
  ASSERT_TRUE(flow_and_match(books, 0));
  ASSERT_TRUE(flow_and_match(books, 500));
}

// Two clients on one book: the server is lost, each client asks again with
// a server tag of its own, and whichever tag answers first carries the
// book from then on; it is stamped from its first order.
TEST_F(Level2E2E, ServerLostWithTwoClientsOnOneBook) {
  const int first = watch_book("VOD-XLON:L2");
  ASSERT_TRUE(flow_and_match({{first, "VOD-XLON:L2"}}, 200));
  const int second = watch_book("vod-xlon:l2");
  unsigned srv = 0;
  ASSERT_TRUE(pump(*consumer, [&] {
    consumer->num_tags(&srv);
    return srv == 1;
  })) << "the two clients share one stream";

  const unsigned short port = sim->port();
  sim->stop();
  ASSERT_TRUE(
      pump(*consumer, [&] { return stale_notices[first] == 1 && stale_notices[second] == 1; }));
  ASSERT_EQ(sim->start(), 0);
  ASSERT_EQ(sim->port(), port);
  // A fresh simulator has a fresh book: the first client's ladder is rebuilt
  // from the resting orders of the stream that answered first.
  ASSERT_TRUE(flow_and_match({{first, "VOD-XLON:L2"}}, 0));
  ASSERT_TRUE(pump(*consumer, [&] {
    consumer->num_tags(&srv);
    return srv == 1;
  }));
  const size_t before = ladders[second].stamped();
  ASSERT_TRUE(flow_and_match({{first, "VOD-XLON:L2"}}, 300));
  EXPECT_GT(ladders[second].stamped(), before + 100) << "both clients get stamped updates";
}

}  // namespace
}  // namespace kvn_e2e

namespace kvn_e2e {
namespace {

// Three clients join a book another holds, at different moments of the
// flow, with order messages in flight around each join: each is handed the
// resting orders after its image and holds the first client's ladder from
// then on.
TEST_F(Level2E2E, JoinersGetTheRestingOrders) {
  const std::string key = "VOD-XLON:L2";
  std::vector<int> tags = {watch_book(key)};
  ASSERT_TRUE(flow_and_match({{tags[0], key}}, 150));
  for (int j = 0; j < 3; ++j) {
    sim->tick(20 + 30 * j);
    tags.push_back(watch_book(j == 1 ? "vod-xlon:l2" : key));
    sim->tick(25);
    ASSERT_TRUE(pump(*consumer, [&] { return all_match(tags, key); })) << "joiner " << j;
    unsigned srv = 0;
    EXPECT_TRUE(pump(*consumer, [&] {
      consumer->num_tags(&srv);
      return srv == 1;
    })) << "the joiners share the first client's stream";
    ASSERT_TRUE(ladders[tags.back()].side(Ladder::BID).size() > 0 ||
                ladders[tags.back()].side(Ladder::ASK).size() > 0);
  }
  sim->tick(400);
  ASSERT_TRUE(pump(*consumer, [&] { return all_match(tags, key); }));
  EXPECT_FALSE(out_of_step);
}

// A client that asks while the service is out is held; when the service is
// back, the client's stream and the first client's are requested again, and
// whichever answers second joins the other and is handed its book.
TEST_F(Level2E2E, JoinDuringServiceOutage) {
  const std::string key = "abc-xnas:tv";
  const int first = watch_book(key);
  ASSERT_TRUE(flow_and_match({{first, key}}, 200));
  ASSERT_EQ(sim->service_disconnect("KVN1"), 1);
  ASSERT_TRUE(pump(*consumer, [&] { return stale_notices[first] == 1; }));
  const int second = watch_book(key, RT_E_NO_SERV);
  sim->tick(100);  // the book moves on while the service is out
  ASSERT_EQ(sim->service_enable("KVN1"), 1);
  sim->tick(30);
  ASSERT_TRUE(pump(*consumer, [&] { return all_match({first, second}, key); }));
  sim->tick(300);
  ASSERT_TRUE(pump(*consumer, [&] { return all_match({first, second}, key); }));
}

// Switched off, the feature hands out no indexes while the book moves on;
// switched on again, each client (which starts its ladder afresh) is handed
// the book as it stands at the next dispatch, and the stamps that follow fit.
TEST_F(Level2E2E, ReenabledFeatureHandsOutTheBook) {
  const std::string key = "Z-XPAR:L2";
  const int first = watch_book(key);
  const int second = watch_book(key);
  ASSERT_TRUE(flow_and_match({{first, key}, {second, key}}, 200));
  ASSERT_TRUE(feature.disable(*consumer));
  const size_t stamped = ladders[first].stamped();
  const size_t got = seen[first];
  ASSERT_EQ(sim->tick(300), 1);
  ASSERT_TRUE(pump(*consumer, [&] { return seen[first] >= got + 300; }));
  EXPECT_FALSE(matches(first, key)) << "the book moved on without the ladder";
  EXPECT_EQ(ladders[first].stamped(), stamped) << "no index while the feature is off";
  for (int t : {first, second}) ladders[t].clear();
  ASSERT_TRUE(feature.enable(*consumer));
  ASSERT_TRUE(pump(*consumer, [&] { return all_match({first, second}, key); }));
  ASSERT_TRUE(flow_and_match({{first, key}, {second, key}}, 300));
  EXPECT_TRUE(same_ladder(ladders[first], ladders[second]));
}

// Images in several parts: a client that asks while the first client's
// image is still in parts joins that stream when its own image is complete.
class Level2E2EParts : public Level2E2E {
 protected:
  void tweak(FeedConfig& c) const override { c.image_parts = 4; }
};

TEST_F(Level2E2EParts, JoinDuringAnImageInParts) {
  const std::string key = "VOD-XLON:L2";
  sim->tick(100);
  const int first = watch_book(key);
  const int second = watch_book(key);
  ASSERT_TRUE(pump(*consumer, [&] { return all_match({first, second}, key); }));
  sim->tick(300);
  ASSERT_TRUE(pump(*consumer, [&] { return all_match({first, second}, key); }));
}

}  // namespace
}  // namespace kvn_e2e

namespace kvn_e2e {
namespace {

// Level 2 images that carry their resting orders in parts of their own; the
// first is cut after six of them, by the server closing the connection or
// by its service going. The client is told its stream is lost; the book the
// filter built from those parts goes with it, and the fresh image rebuilds
// it from the first index.
class Level2E2ECutImage : public Level2E2E, public ::testing::WithParamInterface<bool> {
 protected:
  void tweak(FeedConfig& c) const override {
    c.level2_orders_in_image = true;
    c.cut_images = 1;
    c.cut_image_after = 6;
    c.cut_by_service = GetParam();
  }
};

TEST_P(Level2E2ECutImage, LostImageInPartsEmptiesTheBook) {
  const std::string key = "VOD-XLON:L2";
  short_timing(*consumer);
  // A book of some depth for the image, moved while another consumer watches
  // it (its first image holds no order yet, too few messages to be cut).
  rt_errno rc = RT_E_UNKNOWN;
  Recorder other_rec;
  std::unique_ptr<RT_Consumer> other = consumer_for(*sim, &other_rec, false, &rc);
  ASSERT_EQ(rc, RT_NO_ERROR);
  int other_tag = 0;
  ASSERT_EQ(other->request(watch("KVN1", key), nullptr, nullptr, &other_tag), RT_NO_ERROR);
  ASSERT_TRUE(sim->wait_for([](const SimStats& s) { return s.watches >= 1; }, 10000));
  sim->tick(200);
  std::map<std::string, Level2Order> resting;
  ASSERT_TRUE(sim->level2_orders("KVN1", key, &resting));
  ASSERT_GT(resting.size(), 8u);

  const int tag = watch_book(key);
  ASSERT_TRUE(pump(*consumer, [&] { return stale_notices[tag] == 1; }));
  EXPECT_GE(ladders[tag].stamped(), 6u) << "the parts before the cut were stamped";
  EXPECT_TRUE(ladders[tag].side(Ladder::BID).empty() && ladders[tag].side(Ladder::ASK).empty());
  auto* filter = static_cast<kvn::datafeed::Level2Filter*>(consumer->impl->m_filters.at(0));
  const kvn::datafeed::L2Cache* book = filter->book(consumer->impl->clnt_subs[tag]->srv_tag);
  ASSERT_NE(book, nullptr);
  EXPECT_EQ(book->m_bids->size() + book->m_asks->size(), 0u) << "emptied with the client's notice";
  if (GetParam()) ASSERT_EQ(sim->service_enable("KVN1"), 2);
  // The fresh image, whole this time, rebuilds the book; then the flow.
  ASSERT_TRUE(flow_and_match({{tag, key}}, 0));
  ASSERT_TRUE(flow_and_match({{tag, key}}, 300));
  EXPECT_FALSE(out_of_step);
}

INSTANTIATE_TEST_SUITE_P(ServerOrService, Level2E2ECutImage, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "ServiceGoes" : "ServerDrops";
                         });

}  // namespace
}  // namespace kvn_e2e
