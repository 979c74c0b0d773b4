// The history of records on NATS against real peers: the feed simulator in
// this process, the kvnbridge program (history stream, checkpoints every
// 300 ms) and a nats-server with JetStream. A consumer asks for a record's
// history from a time T in a quiet moment of the feed: the image is the
// simulator's at T field by field, with T as its msg time, then come
// exactly the updates a live subscription of the same consumer received
// after T (the two streams of the record stay apart), in order, then the
// end; an end time closes at it; live continuation goes on from the
// history with no gap and no duplicate; a Level 2 book rebuilt from history
// through the consumer's own Level 2 filter is the simulator's book at T
// and after. kvnwatch shows a stretch of history, and its export of it is
// a capture kvnfeed serves to a consumer unchanged. Bad history options are
// refused, and so is history from a feed server.
#include "consumer_fixture.h"
#include "nats_util.h"

#include <bus_frame.h>
#include <nats_subject.h>

#include <book_ladder.h>

#include <Level2Feature>
#include <Level2Filter>

#include <tavo/rt_api>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace KVN;
using namespace kvn_e2e;
using namespace kvn_nats_consumer_test;
using namespace KVN::natsbus;

const std::string kKey = "SIM0003";

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "from=SECONDS.NANOS" and the like: epoch seconds with their fraction.
std::string epoch(int64_t ns) {
  char buf[40];
  snprintf(buf, sizeof buf, "%lld.%09lld", static_cast<long long>(ns / 1000000000),
           static_cast<long long>(ns % 1000000000));
  return buf;
}

// A message's msg time in microseconds since 1970.
int64_t msg_us(const RT_Message& m) {
  const uint64_t t = m.get_msg_time();
  return static_cast<int64_t>(t >> 32) * 1000000 + static_cast<int64_t>(t & 0xffffffff);
}

class History : public NatsConsumer {
 protected:
  void SetUp() override {
    NatsConsumer::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(kvn_nats_test::connect_jetstream(m_nats, &m_conn, &m_js), "");
  }
  void TearDown() override {
    m_wire.clear();
    m_js.reset();
    m_conn.reset();
    NatsConsumer::TearDown();
  }

  // Watches the frames of (KVN1, key) on the wire, as the stream takes them.
  void wire(const std::string& key) {
    m_wire[key] = kvn_nats_test::subscribe(m_conn.get(), record_subject("kvn", "KVN1", key));
  }

  // Waits (bounded) until the history stream has stored every frame of key
  // seen on the wire so far: the stream stamps a frame when it stores it,
  // which on a busy machine may be well after live receivers had it.
  void stored_all(const std::string& key) {
    const std::string subject = record_subject("kvn", "KVN1", key);
    wire_quiet(key);
    const uint64_t last = m_last_seen[key];
    ASSERT_GT(last, 0u) << "frames on the wire";
    BusFrame f;
    std::string why;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      natsMsg* raw = nullptr;
      if (js_GetLastMsg(&raw, m_js.get(), "KVN_HISTORY", subject.c_str(), nullptr, nullptr) ==
          NATS_OK) {
        NatsMsgPtr m(raw);
        if (decode_frame(natsMsg_GetData(raw), natsMsg_GetDataLength(raw), &f, &why) &&
            f.sequence >= last)
          return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the stream did not store the frames";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The test server's store holds 256 MB.
  std::vector<std::string> bridge_options() const override {
    return {"--checkpoint-ms", "300", "--history-max-bytes", "64M"};
  }

  // Whether no frame of key newer than the last one seen came on the wire
  // since the last look.
  bool wire_quiet(const std::string& key) {
    bool quiet = true;
    BusFrame f;
    std::string why;
    for (NatsMsgPtr m; (m = kvn_nats_test::next_msg(m_wire[key].get(), 1));)
      if (decode_frame(natsMsg_GetData(m.get()), natsMsg_GetDataLength(m.get()), &f, &why) &&
          f.sequence > m_last_seen[key]) {
        m_last_seen[key] = f.sequence;
        quiet = false;
      }
    return quiet;
  }

  // A time T in a quiet moment of key's stream: the consumer's live view
  // (live_true) is the simulator's and the stream has stored every frame
  // before T, and nothing moves for a while after it (so the simulator's
  // state at T is what the stream holds up to T). *t_end: the end of that
  // quiet while. Tried again when something moved.
  int64_t quiet_time(const std::string& key, const std::function<bool()>& live_true,
                     int64_t* t_end = nullptr) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      EXPECT_TRUE(pump_all(live_true)) << "the live view";
      stored_all(key);
      const int64_t t = now_ns();
      pump_all([] { return false; }, 100);
      if (t_end) *t_end = now_ns();
      if (live_true() && wire_quiet(key)) return t;
    }
    ADD_FAILURE() << "no quiet moment";
    return 0;
  }

  // Moves the simulator rounds steps, then a quiet time (the live tag holds
  // the simulator's image).
  int64_t quiet_time_after(RT_Consumer* c, int live_tag, int rounds) {
    EXPECT_TRUE(pump_all([&] { return !image_of(*c, live_tag).empty(); })) << "the live image";
    if (rounds > 0) EXPECT_GT(m_sim->tick(rounds), 0);
    return quiet_time(kKey, [&] { return image_of(*c, live_tag) == truth(*m_sim, "KVN1", kKey); });
  }

  // A consumer of the fixture watching kKey live (its frames also wired),
  // and a time T in a quiet moment after the simulator moved rounds steps:
  // what the live tag had delivered by T, and the simulator's image at T.
  struct LiveAtT {
    RT_Consumer* c;
    int live;
    int64_t t;
    size_t seen;
    FieldMap truth;
  };
  LiveAtT live_until_a_time(Recorder* rec, int rounds) {
    LiveAtT l;
    l.c = consumer(rec);
    wire(kKey);
    l.live = watch_key(l.c, rec, "KVN1", kKey);
    l.t = quiet_time_after(l.c, l.live, rounds);
    l.seen = of_tag(*rec, l.live).size();
    l.truth = truth(*m_sim, "KVN1", kKey);
    return l;
  }

  // The messages of tag from index from on.
  static std::vector<Seen> of_tag(const Recorder& rec, int tag, size_t from = 0) {
    std::vector<Seen> out;
    const std::vector<Seen> all = rec.data();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].tag == tag) out.push_back(all[i]);
    return out;
  }

  NatsConnectionPtr m_conn;
  JsContextPtr m_js;
  std::map<std::string, NatsSubscriptionPtr> m_wire;
  std::map<std::string, uint64_t> m_last_seen;  // the newest frame seen on the wire

  static bool closed(const Recorder& rec, int tag) {
    for (const Seen& s : of_tag(rec, tag))
      if (s.msg.is_closed()) return true;
    return false;
  }

  // The fields of each update of seen (from index first on).
  static std::vector<FieldMap> updates(const std::vector<Seen>& seen, size_t first = 0) {
    std::vector<FieldMap> out;
    for (size_t i = first; i < seen.size(); ++i)
      if (!seen[i].msg.is_response() && !seen[i].msg.is_closed()) out.push_back(seen[i].msg_fields);
    return out;
  }

  int history(RT_Consumer* c, Recorder* rec, const std::string& options,
              rt_errno want = RT_NO_ERROR) {
    RT_Request req = watch("KVN1", kKey);
    req.set_options(options.c_str());
    int tag = 0;
    EXPECT_EQ(c->request(req, Recorder::data_cb, rec, &tag), want) << options;
    return tag;
  }
};

TEST_F(History, ImageAtTThenEveryLaterUpdateApartFromTheLiveStream) {
  Recorder rec;
  const LiveAtT l = live_until_a_time(&rec, 3);
  RT_Consumer* c = l.c;
  const int live = l.live;
  const int64_t t = l.t;
  const FieldMap& at_t = l.truth;
  const size_t live_before = l.seen;
  for (int i = 0; i < 4; ++i) quiet_time_after(c, live, 2);
  const std::vector<FieldMap> live_after = updates(of_tag(rec, live), live_before);
  ASSERT_FALSE(live_after.empty());

  // The same consumer, the same record: a stream of its own.
  const int hist = history(c, &rec, "from=" + epoch(t) + " speed=0");
  ASSERT_NE(hist, live);
  ASSERT_TRUE(pump_all([&] { return closed(rec, hist); })) << "the history ends";
  const std::vector<Seen> seen = of_tag(rec, hist);
  ASSERT_GE(seen.size(), 2u) << seen[0].msg.get_error_description();
  EXPECT_TRUE(seen[0].msg.is_response()) << "an image first";
  EXPECT_EQ(seen[0].msg_fields, at_t) << "the image is the simulator's at T";
  EXPECT_EQ(msg_us(seen[0].msg), t / 1000) << "its msg time is T";
  EXPECT_EQ(updates(seen), live_after) << "every update after T, in order";
  int64_t last = t / 1000;
  for (const Seen& s : seen) {
    EXPECT_GE(msg_us(s.msg), last) << "recorded times only grow";
    last = msg_us(s.msg);
  }
  EXPECT_TRUE(seen.back().msg.is_closed());
  EXPECT_EQ(seen.back().msg.get_error(), RT_NO_ERROR);
  // The live stream went on untouched beside it.
  ASSERT_GT(m_sim->tick(2), 0);
  EXPECT_TRUE(pump_all([&] { return image_of(*c, live) == truth(*m_sim, "KVN1", kKey); }));
}

TEST_F(History, EndTimeClosesAtItAndLiveGoesOnWithoutGapOrDuplicate) {
  Recorder rec;
  const LiveAtT l = live_until_a_time(&rec, 2);
  RT_Consumer* c = l.c;
  const int live = l.live;
  const int64_t t1 = l.t;
  const size_t live_at_t1 = l.seen;
  const FieldMap& at_t1 = l.truth;
  quiet_time_after(c, live, 2);
  const int64_t t2 = quiet_time_after(c, live, 2);
  const size_t live_at_t2 = of_tag(rec, live).size();
  quiet_time_after(c, live, 2);

  // From T1 to T2 at full speed: what came between, then the end at T2.
  const int ended = history(c, &rec, "from=" + epoch(t1) + " to=" + epoch(t2) + " speed=full");
  ASSERT_TRUE(pump_all([&] { return closed(rec, ended); }));
  const std::vector<Seen> part = of_tag(rec, ended);
  ASSERT_FALSE(part.empty());
  EXPECT_EQ(part[0].msg_fields, at_t1);
  const std::vector<Seen> live_seen = of_tag(rec, live);
  const std::vector<Seen> between(live_seen.begin() + live_at_t1, live_seen.begin() + live_at_t2);
  EXPECT_EQ(updates(part), updates(between));
  EXPECT_TRUE(part.back().msg.is_closed());
  EXPECT_EQ(msg_us(part.back().msg), t2 / 1000) << "the end marker is at T2";

  // From T1 on, live: the history, then the updates made after the request,
  // exactly once each.
  const int going = history(c, &rec, "from=" + epoch(t1) + " speed=0 live=1");
  ASSERT_TRUE(pump_all([&] {
    return updates(of_tag(rec, going)).size() >= updates(of_tag(rec, live), live_at_t1).size();
  })) << "the history caught up";
  for (int i = 0; i < 3; ++i) quiet_time_after(c, live, 2);
  ASSERT_TRUE(pump_all([&] { return image_of(*c, going) == truth(*m_sim, "KVN1", kKey); }))
      << "the live continuation holds the simulator's image";
  const std::vector<Seen> cont = of_tag(rec, going);
  EXPECT_EQ(cont[0].msg_fields, at_t1);
  EXPECT_EQ(updates(cont), updates(of_tag(rec, live), live_at_t1))
      << "no gap and no duplicate at the join";
  for (const Seen& s : cont) EXPECT_FALSE(s.msg.is_closed() || s.msg.is_stale());
}

// kvnwatch --from --to --speed 0: the image, the updates between, the end,
// and kvnwatch stops by itself. Its export of that stretch is a capture
// kvnfeed serves: a consumer watching the record there gets the same image
// and the same updates.
TEST_F(History, KvnwatchShowsAHistoryAndStopsAtItsEndAndExportsIt) {
  Recorder rec;
  const LiveAtT l = live_until_a_time(&rec, 2);
  RT_Consumer* c = l.c;
  const int live = l.live;
  const int64_t t1 = l.t;
  const size_t live_at_t1 = l.seen;
  const FieldMap& truth_at_t1 = l.truth;
  quiet_time_after(c, live, 3);
  const int64_t t2 = quiet_time_after(c, live, 0);
  const std::vector<Seen> live_seen = of_tag(rec, live);
  const size_t between = updates(live_seen, live_at_t1).size();
  ASSERT_GT(between, 0u);

  const std::string props = m_dir.path() + "/nats.properties";
  const std::string capture = m_dir.path() + "/history.capture";
  std::ofstream(props) << "RT_NATS_SERVICES = \"KVN1\"\n";
  const std::string cmd = "timeout 60 " + std::string(KVN_BINARY_DIR) +
                          "/tools/kvnwatch/kvnwatch -c " + m_nats.url() + " --properties " + props +
                          " -s KVN1 --from " + epoch(t1) + " --to " + epoch(t2) + " --speed 0 " +
                          "--export " + capture + " " + kKey + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  char buf[4096];
  while (fgets(buf, sizeof buf, p) != nullptr) lines.push_back(buf);
  const int status = pclose(p);
  size_t images = 0, updates_seen = 0, closes = 0;
  std::string all;
  for (const std::string& l : lines) {
    all += l;
    images += l.compare(0, 6, "IMAGE ") == 0;
    updates_seen += l.compare(0, 7, "UPDATE ") == 0;
    closes += l.compare(0, 7, "CLOSED ") == 0 && l.find("error=0") != std::string::npos;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << all;
  EXPECT_EQ(images, 1u) << all;
  EXPECT_EQ(updates_seen, between) << all;
  EXPECT_EQ(closes, 1u) << all;

  // The capture, served as fast as it is taken.
  kvn_test::NetChildProcess replay;
  const unsigned short port = kvn_test::net_free_port();
  ASSERT_EQ(replay.start({std::string(KVN_BINARY_DIR) + "/tools/kvnfeed/kvnfeed", "--port",
                          std::to_string(port), "--capture", capture, "--capture-speed", "0"},
                         port, m_dir.path() + "/replay.log"),
            "");
  RT_Consumer from_capture;
  ASSERT_EQ(from_capture.set_connection_info(("127.0.0.1:" + std::to_string(port)).c_str(), "demo",
                                             "demo"),
            RT_NO_ERROR);
  ASSERT_EQ(from_capture.connect(false), RT_NO_ERROR);
  Recorder got;
  const int tag = watch_key(&from_capture, &got, "KVN1", kKey);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (of_tag(got, tag).size() < 1 + between && std::chrono::steady_clock::now() < end)
    from_capture.dispatch(5);
  const std::vector<Seen> replayed = of_tag(got, tag);
  ASSERT_FALSE(replayed.empty());
  EXPECT_TRUE(replayed[0].msg.is_response());
  EXPECT_EQ(replayed[0].msg_fields, truth_at_t1);
  EXPECT_EQ(updates(replayed, 1), updates(live_seen, live_at_t1));
}

// A replay at recorded speed holds back an update recorded a second after
// T; a cancel before it is due stops it: nothing more comes. A consumer
// closed with a replay going leaves no thread of its own behind.
TEST_F(History, CancelStopsAPacedReplayAndCloseLeavesNoThread) {
  wire(kKey);
  auto session = [&](bool cancel) {
    Recorder rec;
    RT_Consumer* c = consumer(&rec);
    const int live = watch_key(c, &rec, "KVN1", kKey);
    const int64_t t = quiet_time_after(c, live, 2);
    pump_all([] { return false; }, 1000);
    quiet_time_after(c, live, 2);
    const int hist = history(c, &rec, "from=" + epoch(t) + " speed=1 live=1");
    ASSERT_TRUE(pump_all([&] { return !of_tag(rec, hist).empty(); })) << "the image";
    if (cancel) {
      EXPECT_EQ(c->cancel(hist), RT_NO_ERROR);
      const size_t n = of_tag(rec, hist).size();
      pump_all([] { return false; }, 1500);
      EXPECT_EQ(of_tag(rec, hist).size(), n) << "nothing after the cancel";
    }
    m_consumers.clear();
  };
  session(true);
  const size_t before = thread_count();
  session(false);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_count() > before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(thread_count(), before);
}

TEST_F(History, BadOptionsAndFeedServersAreRefused) {
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  history(c, &rec, "from=yesterday", RT_E_INVAL);
  history(c, &rec, "from=1765708260 to=1765708200", RT_E_INVAL);
  history(c, &rec, "from=1765708260 bogus=1", RT_E_INVAL);
  RT_Request snap = watch("KVN1", kKey, true);
  snap.set_options("from=1765708260");
  int tag = 0;
  EXPECT_EQ(c->request(snap, Recorder::data_cb, &rec, &tag), RT_E_INVAL) << "a snapshot";
  RT_Request bulk = watch("KVN1", "SIM0001,SIM0002");
  bulk.set_options("from=1765708260");
  std::vector<int> tags;
  EXPECT_EQ(c->request(bulk, Recorder::data_cb, &rec, tags), RT_E_INVAL) << "a bulk request";

  // A feed server keeps no history.
  Recorder direct_rec;
  std::unique_ptr<RT_Consumer> direct = consumer_for(*m_sim, &direct_rec);
  history(direct.get(), &direct_rec, "from=1765708260", RT_E_INVAL);
  // Options that are not history ones still go to the feed server.
  RT_Request plain = watch("KVN1", kKey);
  plain.set_options("depth=5");
  EXPECT_EQ(direct->request(plain, Recorder::data_cb, &direct_rec, &tag), RT_NO_ERROR);
  EXPECT_TRUE(pump(*direct, [&] { return !of_tag(direct_rec, tag).empty(); }));
}

// A Level 2 book through the consumer's own Level 2 filter: from T to just
// after it (nothing happened between) the book is the simulator's at T;
// from T on live it follows the simulator's.
class HistoryLevel2 : public History {
 protected:
  using Ladder = KVN::kvnwatch::BookLadder;
  const std::string m_book = "VOD-XLON:L2";

  void SetUp() override {
    // A window of a second before T: the replay starts from a checkpoint
    // (the book's image with its orders), not from the first image.
    Pylon::set_property("RT_NATS_HISTORY_LOOKBACK", "1000");
    History::SetUp();
    std::ofstream(kvn::datafeed::LEVEL2_MARKETS_FILE)
        << "<Level2Markets>\n<Market>\n<ISO>XLON</ISO>\n"
           "<SortColumn direction=\"ascending\">TIME</SortColumn>\n</Market>\n</Level2Markets>\n";
  }

  struct Client {
    Ladder ladder;
    bool closed = false;
    bool out_of_step = false;
    std::set<std::string> bids_at_close, asks_at_close;
  };
  static std::set<std::string> ids(const Ladder& l, Ladder::Side s) {
    std::set<std::string> out;
    for (const Ladder::Level& v : l.side(s)) out.insert(v.id);
    return out;
  }
  static void on_data(int, const RT_Message* msg, const RT_Record*, void* closure) {
    Client* cl = static_cast<Client*>(closure);
    if (msg->is_closed()) {
      cl->closed = true;
      cl->bids_at_close = ids(cl->ladder, Ladder::BID);
      cl->asks_at_close = ids(cl->ladder, Ladder::ASK);
      return;
    }
    if (!cl->ladder.apply(*msg)) cl->out_of_step = true;
  }
  // The simulator's resting orders on each side (none before the book was
  // requested).
  void truth_sides(std::set<std::string>* bids, std::set<std::string>* asks) {
    std::map<std::string, kvnfeed::Level2Order> orders;
    if (!m_sim->level2_orders("KVN1", m_book, &orders)) return;
    for (const auto& o : orders) {
      if (o.second.bid) bids->insert(o.first);
      if (o.second.ask) asks->insert(o.first);
    }
  }

  void TearDown() override {
    History::TearDown();
    Pylon::set_property("RT_NATS_HISTORY_LOOKBACK", "");
  }

  kvn_test::NetScratchCwd m_cwd;
};

TEST_F(HistoryLevel2, BookRebuiltFromHistoryIsTheSimulatorsAtTAndAfter) {
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  Level2Feature feature;
  ASSERT_TRUE(feature.enable(*c));
  wire(m_book);
  Client live_cl;
  int live = 0;
  ASSERT_EQ(c->request(watch("KVN1", m_book), on_data, &live_cl, &live), RT_NO_ERROR);
  std::set<std::string> bids, asks;
  auto live_matches = [&] {
    bids.clear(), asks.clear();
    truth_sides(&bids, &asks);
    return !bids.empty() && ids(live_cl.ladder, Ladder::BID) == bids &&
           ids(live_cl.ladder, Ladder::ASK) == asks;
  };
  ASSERT_TRUE(pump_all(live_matches)) << "the live book";
  // Checkpoints of the book pass, and the book moves on.
  for (int i = 0; i < 3; ++i) {
    ASSERT_GT(m_sim->tick(20), 0);
    ASSERT_TRUE(pump_all(live_matches));
    pump_all([] { return false; }, 200);
  }
  int64_t t_end = 0;
  const int64_t t = quiet_time(m_book, live_matches, &t_end);
  const std::set<std::string> bids_t = bids, asks_t = asks;
  ASSERT_GT(m_sim->tick(30), 0);
  ASSERT_TRUE(pump_all(live_matches));
  ASSERT_NE(bids, bids_t) << "the book moved after T";

  Client at_t;
  RT_Request req = watch("KVN1", m_book);
  req.set_options(("from=" + epoch(t) + " to=" + epoch(t_end) + " speed=0").c_str());
  int tag = 0;
  ASSERT_EQ(c->request(req, on_data, &at_t, &tag), RT_NO_ERROR);
  ASSERT_TRUE(pump_all([&] { return at_t.closed; }));
  EXPECT_FALSE(at_t.out_of_step);
  EXPECT_EQ(at_t.bids_at_close, bids_t) << "the bids at T";
  EXPECT_EQ(at_t.asks_at_close, asks_t) << "the asks at T";

  Client going;
  req.set_options(("from=" + epoch(t) + " speed=0 live=1").c_str());
  ASSERT_EQ(c->request(req, on_data, &going, &tag), RT_NO_ERROR);
  ASSERT_GT(m_sim->tick(20), 0);
  ASSERT_TRUE(pump_all([&] {
    return live_matches() && ids(going.ladder, Ladder::BID) == bids &&
           ids(going.ladder, Ladder::ASK) == asks;
  })) << "the book from history, carried on live, is the simulator's";
  EXPECT_FALSE(going.out_of_step);
}

}  // namespace
