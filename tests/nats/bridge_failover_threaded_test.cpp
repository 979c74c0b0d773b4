// Failover between kvnbridge processes for one record set, against real
// peers: a nats-server with JetStream, the feed simulator (kvnfeed's engine)
// in this process, real kvnbridge programs, consumers reading from NATS and a
// raw NATS subscriber on the record and heartbeat subjects.
//   - Of two bridges, one carries; killed with SIGKILL, the other takes over
//     once the lease ran out (measured), consumers see at most a stale
//     notice and then a fresh image, and the frames of the two bridges never
//     interleave on a record.
//   - A bridge stopped by a signal hands over at once.
//   - A standby publishes nothing, follows the demands and carries what is
//     wanted as soon as it holds the lease; a holder whose entry is taken
//     stops publishing at its next renewal, and takes the lease again once
//     the entry expired.
#include "consumer_fixture.h"
#include "nats_util.h"

#include <bridge_lease.h>
#include <bus_control.h>
#include <bus_frame.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kvn_nats_consumer_test;
using kvn_nats_test::msg_data;
using kvn_nats_test::next_msg;
using kvn_nats_test::subscribe;
using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

struct RawFrame {
  std::string subject;
  uint64_t sequence;
};

struct RawBeat {
  uint64_t instance;
  Clock::time_point at;
};

class BridgeFailover : public NatsConsumer {
 protected:
  bool with_bridge() const override { return false; }

  void SetUp() override {
    NatsConsumer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    m_conn = natsbus::nats_connect(kvn_nats_test::login_to(m_nats), &error);
    ASSERT_TRUE(m_conn) << error;
    m_frames_sub = subscribe(m_conn.get(), "kvn.*.*");
    m_beats_sub = subscribe(m_conn.get(), "kvn.~bridge");
  }

  // Starts a bridge for the simulator's feed with a lease of takeover_ms,
  // waiting until it logs ready.
  std::string start_one(NetChildProcess* p, const std::string& name, int takeover_ms,
                        const std::string& ready) {
    std::vector<std::string> argv = {
        kBridgePath,  "--host",        m_sim->address(),           "--user", "demo",
        "--password", "demo",          "--heartbeat-ms",           "200",    "--lease-ms",
        "3000",       "--takeover-ms", std::to_string(takeover_ms)};
    const std::vector<std::string> nats = bridge_nats();
    argv.insert(argv.end(), nats.begin(), nats.end());
    return p->start_until_logged(argv, m_dir.path() + "/" + name + ".log", ready);
  }

  // Takes every frame and heartbeat the raw subscriber holds.
  void drain() {
    for (natsbus::NatsMsgPtr m; (m = next_msg(m_frames_sub.get(), 0));) {
      const std::string data = msg_data(m.get());
      natsbus::BusFrame f;
      std::string why;
      ASSERT_TRUE(natsbus::decode_frame(data.data(), data.size(), &f, &why)) << why;
      m_raw_frames.push_back({natsMsg_GetSubject(m.get()), f.sequence});
    }
    for (natsbus::NatsMsgPtr m; (m = next_msg(m_beats_sub.get(), 0));) {
      const std::string data = msg_data(m.get());
      natsbus::Heartbeat h;
      std::string why;
      ASSERT_TRUE(natsbus::decode_heartbeat(data.data(), data.size(), &h, &why)) << why;
      m_raw_beats.push_back({h.instance, Clock::now()});
    }
  }

  // Dispatches the consumers and drains the raw subscriber until pred holds
  // (bounded).
  bool pump_raw(const std::function<bool()>& pred, int timeout_ms = 15000) {
    return pump_all(
        [&] {
          drain();
          return pred();
        },
        timeout_ms);
  }

  // Pumps for ms whatever happens.
  void pump_for(int ms) {
    pump_raw([] { return false; }, ms);
  }

  // The first heartbeat at or after index from whose instance is not
  // other's; m_raw_beats.size() when none.
  size_t beat_of_another(size_t from, uint64_t other) const {
    for (size_t i = from; i < m_raw_beats.size(); ++i)
      if (m_raw_beats[i].instance != other) return i;
    return m_raw_beats.size();
  }

  // The frames of every record in arrival order: each bridge numbers a
  // record on from a larger sequence than any before it, and repeats the
  // current one only for a join's answer; so, per record, sequences never
  // fall (a fall is an old bridge's frame after a new one's) and jump
  // exactly `jumps` times (a new bridge's first frame).
  void expect_frames_never_interleave(size_t jumps) const {
    std::map<std::string, std::vector<uint64_t>> by_record;
    for (const RawFrame& f : m_raw_frames) by_record[f.subject].push_back(f.sequence);
    EXPECT_FALSE(by_record.empty());
    for (const auto& r : by_record) {
      size_t seen_jumps = 0;
      for (size_t i = 1; i < r.second.size(); ++i) {
        ASSERT_GE(r.second[i], r.second[i - 1])
            << r.first << ": frame " << i << " older than the one before it";
        if (r.second[i] > r.second[i - 1] + 1) ++seen_jumps;
      }
      EXPECT_EQ(seen_jumps, jumps) << r.first << ": bridges' first frames";
    }
  }

  // From message index `from` of each tag on: no update is delivered while
  // the record is stale (a gap never passes silently: the record turns
  // fresh only with an image), and at most one stale notice comes.
  static void expect_stale_then_image(const Recorder& rec, const std::map<int, size_t>& from) {
    for (const auto& f : from) {
      const std::vector<Seen> seen = seen_for(rec, f.first);
      bool stale = false;
      size_t notices = 0;
      for (size_t i = f.second; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        if (is_stale_notice(s)) {
          stale = true;
          ++notices;
        } else if (is_image(s) && !s.msg.is_stale()) {
          stale = false;
        } else {
          EXPECT_FALSE(stale && is_update(s))
              << "tag " << f.first << ": an update at " << i << " while stale";
        }
      }
      EXPECT_LE(notices, 1u) << "tag " << f.first << ": " << describe(seen, f.second);
      EXPECT_FALSE(stale) << "tag " << f.first << " ends stale";
    }
  }

  // The messages from index from on, one letter each (I image, U update,
  // S stale notice with its reason, O other).
  static std::string describe(const std::vector<Seen>& seen, size_t from) {
    std::string out;
    for (size_t i = from; i < seen.size(); ++i) {
      const Seen& s = seen[i];
      if (is_stale_notice(s))
        out += std::string(" S(") + s.msg.get_stale_reason() + ")";
      else
        out += is_image(s) ? " I" : is_update(s) ? " U" : " O";
    }
    return out;
  }

  // Message counts of every tag now.
  static std::map<int, size_t> counts(const Recorder& rec, const std::map<int, std::string>& tags) {
    std::map<int, size_t> out;
    for (const auto& t : tags) out[t.first] = seen_for(rec, t.first).size();
    return out;
  }

  natsbus::NatsConnectionPtr m_conn;
  natsbus::NatsSubscriptionPtr m_frames_sub;
  natsbus::NatsSubscriptionPtr m_beats_sub;
  std::vector<RawFrame> m_raw_frames;
  std::vector<RawBeat> m_raw_beats;
};

TEST_F(BridgeFailover, KilledActiveIsReplacedAfterTheLeaseTime) {
  NetChildProcess a, b;
  ASSERT_EQ(start_one(&a, "a", 3000, "kvnbridge carrying 0 records"), "");
  ASSERT_EQ(start_one(&b, "b", 3000, "kvnbridge standing by for set kvn"), "");
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  const std::map<int, std::string> tags = watch_first(c, &rec, 3);
  ASSERT_TRUE(pump_raw([&] { return images_true(c, tags); }));
  ASSERT_EQ(m_sim->set_update_rate(20), 0);
  pump_for(1000);
  EXPECT_EQ(m_sim->stats().watches, 3u) << "one stream per record: only the holder carries";
  ASSERT_FALSE(m_raw_beats.empty());
  const uint64_t first = m_raw_beats.front().instance;
  EXPECT_EQ(beat_of_another(0, first), m_raw_beats.size()) << "the standby beat";

  const std::map<int, size_t> before = counts(rec, tags);
  const size_t beats_before = m_raw_beats.size();
  ASSERT_EQ(kill(a.pid(), SIGKILL), 0);
  const Clock::time_point killed = Clock::now();
  ASSERT_TRUE(pump_raw([&] { return beat_of_another(beats_before, first) < m_raw_beats.size(); }))
      << "no takeover; standby's log: " << b.log();
  const int64_t takeover_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  m_raw_beats[beat_of_another(beats_before, first)].at - killed)
                                  .count();
  printf("takeover after %lld ms\n", static_cast<long long>(takeover_ms));
  // The entry outlives its last renewal (at most a third of the lease before
  // the kill) by the lease time: no takeover before two thirds of it; the
  // documented bound is the lease time and half a second, checked here with
  // room for a busy machine.
  EXPECT_GE(takeover_ms, 1500);
  EXPECT_LT(takeover_ms, 3000 + 5000);

  ASSERT_TRUE(pump_raw([&] { return all_stale(c, tags, false) && m_sim->stats().watches == 6; }))
      << "the records did not turn fresh again";
  pump_for(1000);
  ASSERT_EQ(m_sim->set_update_rate(0), 0);
  EXPECT_TRUE(pump_raw([&] { return images_true(c, tags); }));
  pump_for(300);
  expect_stale_then_image(rec, before);
  expect_frames_never_interleave(1);
}

TEST_F(BridgeFailover, StoppedActiveHandsOverAtOnce) {
  NetChildProcess a, b;
  // A long lease: a takeover well within it is the stopped holder's
  // release, not the entry's expiry.
  ASSERT_EQ(start_one(&a, "a", 10000, "kvnbridge carrying 0 records"), "");
  ASSERT_EQ(start_one(&b, "b", 10000, "kvnbridge standing by for set kvn"), "");
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  const std::map<int, std::string> tags = watch_first(c, &rec, 2);
  ASSERT_TRUE(pump_raw([&] { return images_true(c, tags); }));
  ASSERT_FALSE(m_raw_beats.empty());
  const uint64_t first = m_raw_beats.front().instance;
  const std::map<int, size_t> before = counts(rec, tags);
  const size_t beats_before = m_raw_beats.size();
  EXPECT_EQ(a.stop(), 0) << a.log();
  const Clock::time_point stopped = Clock::now();
  ASSERT_TRUE(
      pump_raw([&] { return beat_of_another(beats_before, first) < m_raw_beats.size(); }, 9000))
      << "no takeover within the lease time; standby's log: " << b.log();
  const int64_t takeover_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  m_raw_beats[beat_of_another(beats_before, first)].at - stopped)
                                  .count();
  printf("takeover after %lld ms\n", static_cast<long long>(takeover_ms));
  EXPECT_LT(takeover_ms, 5000) << "not handed over at once";
  ASSERT_EQ(m_sim->set_update_rate(20), 0);
  ASSERT_TRUE(pump_raw([&] { return all_stale(c, tags, false) && m_sim->stats().watches == 4; }));
  ASSERT_EQ(m_sim->set_update_rate(0), 0);
  EXPECT_TRUE(pump_raw([&] { return images_true(c, tags); }));
  pump_for(300);
  expect_stale_then_image(rec, before);
  expect_frames_never_interleave(1);
}

TEST_F(BridgeFailover, StandbyPublishesNothingAndHolderWhoseEntryIsTakenStops) {
  // The test holds the set's lease itself: the bridge stands by.
  const int lease_ms = 5000;
  int64_t bucket_ms = lease_ms;
  KVN::kvnbridge::LeaseBucket holder;
  std::string error;
  ASSERT_TRUE(holder.open(m_conn.get(), "KVN_BRIDGES", 1, &bucket_ms, 2000, &error)) << error;
  uint64_t revision = 0;
  ASSERT_EQ(holder.create("kvn", "the test", &revision, &error),
            KVN::kvnbridge::LeaseBucket::Result::OK)
      << error;
  NetChildProcess b;
  ASSERT_EQ(start_one(&b, "b", lease_ms, "kvnbridge standing by for set kvn"), "");

  // Consumers want records: the standby notes it, and publishes nothing.
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  const std::map<int, std::string> tags = watch_first(c, &rec, 2);
  ASSERT_EQ(m_sim->set_update_rate(20), 0);
  pump_for(1500);
  EXPECT_TRUE(m_raw_frames.empty()) << m_raw_frames.size() << " frames from a standby";
  EXPECT_TRUE(m_raw_beats.empty()) << m_raw_beats.size() << " heartbeats from a standby";
  EXPECT_EQ(m_sim->stats().watches, 0u) << "a standby carries nothing";

  // Released: the standby takes over at once and carries what is wanted.
  const Clock::time_point released = Clock::now();
  ASSERT_EQ(holder.release("kvn", revision, &error), KVN::kvnbridge::LeaseBucket::Result::OK)
      << error;
  ASSERT_TRUE(pump_raw([&] { return !m_raw_beats.empty(); })) << b.log();
  EXPECT_LT(ms_since(released), lease_ms);
  ASSERT_TRUE(pump_raw([&] { return all_stale(c, tags, false); })) << b.log();
  EXPECT_EQ(m_sim->stats().watches, 2u);
  const uint64_t first = m_raw_beats.front().instance;

  // The entry taken from under it (as a bridge that missed its renewal
  // would see): the bridge stops at its next renewal, cancels its records
  // and beats no more.
  kvStore* kv = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, m_conn.get(), nullptr), NATS_OK);
  natsbus::JsContextPtr js_ptr(js);
  ASSERT_EQ(js_KeyValue(&kv, js, "KVN_BRIDGES"), NATS_OK);
  natsbus::KvStorePtr kv_ptr(kv);
  ASSERT_EQ(kvStore_PutString(&revision, kv, "kvn", "taken"), NATS_OK);
  const Clock::time_point taken = Clock::now();
  ASSERT_TRUE(pump_raw([&] { return m_sim->stats().cancels == 2; })) << b.log();
  EXPECT_LT(ms_since(taken), lease_ms) << "stopped only by the entry's expiry";
  // What was on its way before the stop arrives; then nothing.
  pump_for(300);
  const size_t frames = m_raw_frames.size();
  const size_t beats = m_raw_beats.size();
  const int64_t quiet_until = lease_ms - 1000;
  while (ms_since(taken) < quiet_until) pump_for(100);
  EXPECT_EQ(m_raw_frames.size(), frames) << "frames after the lease was lost";
  EXPECT_EQ(m_raw_beats.size(), beats) << "heartbeats after the lease was lost";

  // The taken entry expires: the bridge holds the lease again, with its own
  // instance; its records' numbers jump, which the consumer takes for a
  // gap: a stale notice, then the bridge's image.
  const std::map<int, size_t> back = counts(rec, tags);
  ASSERT_TRUE(pump_raw([&] { return m_raw_beats.size() > beats; }, lease_ms + 10000)) << b.log();
  EXPECT_EQ(m_raw_beats.back().instance, first);
  ASSERT_TRUE(pump_raw([&] { return all_stale(c, tags, false) && m_sim->stats().watches == 4; }));
  ASSERT_EQ(m_sim->set_update_rate(0), 0);
  EXPECT_TRUE(pump_raw([&] { return images_true(c, tags); }));
  pump_for(300);
  expect_stale_then_image(rec, back);
}

}  // namespace
