// A real consumer against the feed simulator over loopback: one record and
// ten thousand in bulk, images equal to the simulator's truth after many
// updates (whole and multi-part images, compressed or not), two clients on
// one stream, cancel (also before the image arrives), snapshots and an
// unknown key.
#include "e2e_util.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kvn_e2e {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

class Subscribe : public ::testing::Test {
 protected:
  void start(const FeedConfig& cfg) {
    sim.reset(new FeedSimulator(cfg));
    ASSERT_EQ(sim->start(), 0);
    rt_errno rc = RT_E_UNKNOWN;
    consumer = consumer_for(*sim, &rec, false, &rc);
    ASSERT_EQ(rc, RT_NO_ERROR);
    ASSERT_TRUE(consumer->is_connected());
  }
  void TearDown() override {
    consumer.reset();
    if (sim) sim->stop();
  }
  size_t images_for(int tag) {
    return rec.count([&](const Seen& s) { return s.tag == tag && is_image(s); });
  }
  size_t updates_for(int tag) {
    return rec.count([&](const Seen& s) { return s.tag == tag && is_update(s); });
  }
  size_t calls_for(int tag) {
    return rec.count([&](const Seen& s) { return s.tag == tag; });
  }

  std::unique_ptr<FeedSimulator> sim;
  Recorder rec;
  std::unique_ptr<RT_Consumer> consumer;
};

TEST_F(Subscribe, OneRecordImageThenUpdates) {
  start(quiet_config());
  RT_Message services;
  EXPECT_EQ(consumer->get_services(&services), 2u);

  int tag = 0;
  ASSERT_EQ(consumer->request(watch("KVN1", "SIM0003"), Recorder::data_cb, &rec, &tag),
            RT_NO_ERROR);
  ASSERT_GT(tag, 0);
  ASSERT_TRUE(pump(*consumer, [&] { return images_for(tag) == 1; }));
  const Seen first = rec.data().front();
  EXPECT_STREQ(first.msg.get_key(), "SIM0003");
  EXPECT_TRUE(first.has_rec);
  EXPECT_EQ(first.rec_fields, truth(*sim, "KVN1", "SIM0003")) << dump(first.rec_fields);

  ASSERT_EQ(sim->tick(5), 1);
  ASSERT_TRUE(pump(*consumer, [&] { return updates_for(tag) == 5; }));
  for (const Seen& s : rec.data()) {
    if (!is_update(s)) continue;
    EXPECT_STREQ(s.msg.get_key(), "SIM0003");
    EXPECT_GE(s.msg_fields.count(FIDS::SEQUENCE), 1u) << "every update carries SEQUENCE";
  }
  EXPECT_EQ(image_of(*consumer, tag), truth(*sim, "KVN1", "SIM0003"));
  RT_Record copy;
  ASSERT_EQ(consumer->get_record(tag, copy), RT_NO_ERROR);
  EXPECT_EQ(fields_of(copy), truth(*sim, "KVN1", "SIM0003"));
}

TEST_F(Subscribe, TenThousandRecordsInBulk) {
  const int n = 10000;
  start(quiet_config(n));
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(instrument_key(i));
  RT_Request req("KVN1", "");
  ASSERT_EQ(req.encode_key(keys), RT_NO_ERROR);
  std::vector<int> tags;
  ASSERT_EQ(consumer->request(req, Recorder::data_cb, &rec, tags), RT_NO_ERROR);
  ASSERT_EQ(tags.size(), static_cast<size_t>(n + 1)) << "the master, then one tag per key";
  EXPECT_EQ(std::unordered_set<int>(tags.begin(), tags.end()).size(), tags.size());
  EXPECT_EQ(consumer->num_tags(), static_cast<unsigned>(n + 1));

  std::unordered_map<int, int> index;  // client tag -> key index
  for (int i = 0; i < n; ++i) index[tags[i + 1]] = i;
  ASSERT_TRUE(pump(
      *consumer, [&] { return rec.data_count() >= static_cast<size_t>(n); }, 60000))
      << rec.data_count() << " images";
  std::vector<int> images(n, 0);
  for (const Seen& s : rec.data()) {
    ASSERT_TRUE(index.count(s.tag)) << "callback for tag " << s.tag;
    ASSERT_TRUE(is_image(s));
    const int i = index[s.tag];
    ++images[i];
    EXPECT_EQ(s.msg.get_key(), keys[i]);
  }
  EXPECT_EQ(std::count(images.begin(), images.end(), 1), n) << "exactly one image per key";
  EXPECT_EQ(sim->stats().watches, static_cast<uint64_t>(n));

  // One round of updates reaches every record once; the images follow.
  rec.clear();
  ASSERT_EQ(sim->tick(1), n);
  ASSERT_TRUE(pump(
      *consumer, [&] { return rec.data_count() >= static_cast<size_t>(n); }, 60000));
  std::unordered_set<int> updated;
  for (const Seen& s : rec.data()) {
    EXPECT_TRUE(is_update(s));
    updated.insert(s.tag);
  }
  EXPECT_EQ(updated.size(), static_cast<size_t>(n));
  int mismatches = 0;
  for (int i = 0; i < n; ++i)
    mismatches += image_of(*consumer, tags[i + 1]) != truth(*sim, "KVN1", keys[i]);
  EXPECT_EQ(mismatches, 0);

  // Cancelling the master ends every child.
  ASSERT_EQ(consumer->cancel(tags[0]), RT_NO_ERROR);
  EXPECT_EQ(consumer->num_tags(), 0u);
  EXPECT_TRUE(sim->wait_for([&](const SimStats& st) { return st.cancels == uint64_t(n); }, 20000));
  rec.clear();
  sim->tick(1);
  pump_for(*consumer, 200);
  EXPECT_EQ(rec.data_count(), 0u);
}

// Updates applied to the first image, in callback order, give the
// simulator's image; so does the consumer's own record. Multi-part images
// come with a record of just the part, and the image is the union of the
// parts.
TEST_F(Subscribe, ImagesEqualTruthAfterManyUpdates) {
  struct Case {
    bool compress;
    int image_parts;
  } cases[] = {{true, 1}, {false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "compress " << c.compress << " parts " << c.image_parts);
    TearDown();
    rec.clear();
    FeedConfig cfg = quiet_config(50);
    cfg.compress = c.compress;
    cfg.image_parts = c.image_parts;
    start(cfg);
    std::map<int, std::string> key_of;
    for (int i = 0; i < 50; ++i) {
      int tag = 0;
      ASSERT_EQ(consumer->request(watch("KVN1", instrument_key(i)), Recorder::data_cb, &rec, &tag),
                RT_NO_ERROR);
      key_of[tag] = instrument_key(i);
    }
    ASSERT_TRUE(pump(*consumer,
                     [&] { return rec.count([](const Seen& s) { return is_image(s); }) == 50; }));
    const size_t parts =
        rec.count([](const Seen& s) { return s.msg.is_response() && !s.msg.is_complete(); });
    EXPECT_EQ(parts, static_cast<size_t>(50 * (c.image_parts - 1)));

    ASSERT_EQ(sim->tick(200), 50);
    ASSERT_TRUE(pump(
        *consumer,
        [&] { return rec.count([](const Seen& s) { return is_update(s); }) == 50 * 200; }, 30000));

    // What the application was told: the parts, the complete image, then
    // the updates in order.
    std::map<int, FieldMap> model;
    for (const Seen& s : rec.data()) {
      if (s.msg.is_response()) {
        if (!s.msg.is_complete()) {
          EXPECT_EQ(s.rec_fields, s.msg_fields) << "a part comes with a record of its own";
        }
        for (const auto& kv : s.msg_fields) model[s.tag][kv.first] = kv.second;
      } else if (is_update(s)) {
        ASSERT_TRUE(model.count(s.tag)) << "an update before the image";
        for (const auto& kv : s.msg_fields) model[s.tag][kv.first] = kv.second;
      }
    }
    for (const auto& kv : key_of) {
      const FieldMap t = truth(*sim, "KVN1", kv.second);
      EXPECT_EQ(model[kv.first], t) << kv.second;
      // The consumer's own image holds every field, also when the image
      // came in parts.
      EXPECT_EQ(image_of(*consumer, kv.first), t) << kv.second;
    }
  }
}

// "SIM0001" and "sim0001" name one record: the second client joins the first
// one's stream, the extra stream is cancelled, and each update reaches both
// clients, the later one first, with the same image.
TEST_F(Subscribe, TwoClientsShareOneStream) {
  start(quiet_config());
  int a = 0, b = 0;
  ASSERT_EQ(consumer->request(watch("KVN1", "SIM0001"), Recorder::data_cb, &rec, &a), RT_NO_ERROR);
  ASSERT_EQ(consumer->request(watch("KVN1", "sim0001"), Recorder::data_cb, &rec, &b), RT_NO_ERROR);
  ASSERT_NE(a, b);
  ASSERT_TRUE(pump(*consumer, [&] { return images_for(a) == 1 && images_for(b) == 1; }));
  for (const Seen& s : rec.data()) EXPECT_STREQ(s.msg.get_key(), "SIM0001");
  unsigned srv = 99;
  ASSERT_TRUE(pump(*consumer,
                   [&] {
                     consumer->num_tags(&srv);
                     return srv == 1;
                   }))
      << srv << " server subscriptions";
  EXPECT_EQ(consumer->num_tags(), 2u);
  EXPECT_TRUE(sim->wait_for([](const SimStats& st) { return st.cancels == 1; }, 5000));

  rec.clear();
  ASSERT_EQ(sim->tick(1), 1) << "one watched instrument";
  ASSERT_TRUE(pump(*consumer, [&] { return rec.data_count() == 2; }));
  pump_for(*consumer, 100);
  const std::vector<Seen> got = rec.data();
  ASSERT_EQ(got.size(), 2u) << "one update, two clients";
  EXPECT_EQ(got[0].tag, b) << "the client attached last is called first";
  EXPECT_EQ(got[1].tag, a);
  EXPECT_EQ(got[0].msg_fields, got[1].msg_fields);
  EXPECT_EQ(got[0].rec_fields, truth(*sim, "KVN1", "SIM0001"));
  EXPECT_EQ(image_of(*consumer, a), image_of(*consumer, b));

  // One of them leaves; the stream stays for the other.
  ASSERT_EQ(consumer->cancel(b), RT_NO_ERROR);
  rec.clear();
  sim->tick(1);
  ASSERT_TRUE(pump(*consumer, [&] { return rec.data_count() == 1; }));
  pump_for(*consumer, 100);
  EXPECT_EQ(rec.data().at(0).tag, a);
  EXPECT_EQ(sim->stats().cancels, 1u) << "no cancel while a client is left";
}

TEST_F(Subscribe, CancelSnapshotAndUnknownKey) {
  start(quiet_config());
  int t = 0;
  ASSERT_EQ(consumer->request(watch("KVN1", "SIM0004"), Recorder::data_cb, &rec, &t), RT_NO_ERROR);
  ASSERT_TRUE(pump(*consumer, [&] { return images_for(t) == 1; }));
  void* closure = nullptr;
  ASSERT_EQ(consumer->cancel(t, &closure), RT_NO_ERROR);
  EXPECT_EQ(closure, &rec);
  EXPECT_EQ(consumer->cancel(t), RT_E_INVAL) << "a cancelled tag is no longer valid";
  const RT_Record* r = nullptr;
  EXPECT_EQ(consumer->get_record(t, &r), RT_E_INVAL);
  EXPECT_TRUE(sim->wait_for([](const SimStats& st) { return st.cancels == 1; }, 5000));

  // A cancel before the image arrives: the image is never delivered and the
  // stream is cancelled at the server.
  int early = 0;
  ASSERT_EQ(consumer->request(watch("KVN1", "SIM0005"), Recorder::data_cb, &rec, &early),
            RT_NO_ERROR);
  ASSERT_EQ(consumer->cancel(early), RT_NO_ERROR);
  EXPECT_TRUE(sim->wait_for([](const SimStats& st) { return st.cancels == 2; }, 5000));
  unsigned srv = 99;
  EXPECT_TRUE(pump(*consumer, [&] {
    consumer->num_tags(&srv);
    return srv == 0;
  })) << "the cancelled streams are freed when the server confirms";

  // A snapshot: one closed, complete image and nothing after it. (Tags are
  // reused: forget the calls for the cancelled ones.)
  rec.clear();
  int snap = 0;
  ASSERT_EQ(consumer->request(watch("KVN1", "SIM0006", true), Recorder::data_cb, &rec, &snap),
            RT_NO_ERROR);
  ASSERT_TRUE(pump(*consumer, [&] { return calls_for(snap) == 1; }));
  const Seen s = rec.data().back();
  EXPECT_TRUE(s.msg.is_closed());
  EXPECT_TRUE(s.msg.is_complete());
  EXPECT_FALSE(s.msg.is_error());
  EXPECT_EQ(s.msg_fields, truth(*sim, "KVN1", "SIM0006"));
  EXPECT_EQ(s.rec_fields, s.msg_fields);
  EXPECT_EQ(sim->stats().snapshots, 1u);

  // An unknown key is closed with the server's error.
  const size_t snap_calls = rec.data_count();
  int bad = 0;
  ASSERT_EQ(consumer->request(watch("KVN1", "NO_SUCH_KEY"), Recorder::data_cb, &rec, &bad),
            RT_NO_ERROR);
  ASSERT_TRUE(pump(*consumer, [&] { return rec.data_count() == snap_calls + 1; }));
  const Seen e = rec.data().back();
  EXPECT_TRUE(e.msg.is_closed());
  EXPECT_EQ(e.msg.get_error(), RT_E_NOT_FOUND);
  EXPECT_STREQ(e.msg.get_error_description(), SIM_UNKNOWN_KEY);

  // Neither the cancelled watch, the snapshot nor the closed key hears of
  // later updates.
  const size_t before = rec.data_count();
  EXPECT_EQ(sim->tick(3), 0) << "nothing is watched any more";
  pump_for(*consumer, 200);
  EXPECT_EQ(rec.data_count(), before);
  EXPECT_EQ(consumer->cancel(snap), RT_NO_ERROR)
      << "closed streams are still the client's to cancel";
  EXPECT_EQ(consumer->cancel(bad), RT_NO_ERROR);
  EXPECT_EQ(consumer->num_tags(), 0u);
}

}  // namespace
}  // namespace kvn_e2e
