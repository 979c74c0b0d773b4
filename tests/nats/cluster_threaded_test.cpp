// The fan-out on a three-node NATS cluster: the feed simulator in this
// process, kvnbridge keeping its image bucket on three replicas, and three
// consumers each starting from another node. Nodes are killed (SIGKILL)
// and restarted while updates flow: every consumer keeps receiving through
// the other nodes without a "DISCONNECTED", no update reaches it twice or
// out of order, any loss is told by a stale notice followed by a fresh
// image, and in the end every image is the simulator's. A restarted node
// rejoins the cluster by itself: a consumer that knows only that node
// receives the bridge's records through it.
#include "consumer_fixture.h"

#include <tavo/rt_api>
#include <tavo/rt_fields>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KVN;
using namespace kvn_e2e;
using namespace kvn_nats_consumer_test;
using kvn_test::NatsCluster;

const int kRecords = 8;

class NatsClusterFanOut : public NatsConsumer {
 protected:
  std::string start_nats() override { return m_cluster.start(); }
  // Every node, and the buckets on all three. The bridge's lease outlasts
  // the choice of a new JetStream leader for its bucket after a node's loss
  // (a few seconds), during which it cannot be renewed.
  std::vector<std::string> bridge_nats() const override {
    std::vector<std::string> args = {"--replicas", "3", "--takeover-ms", "10000"};
    for (int i = 0; i < NatsCluster::SIZE; ++i) {
      args.push_back("--nats");
      args.push_back(m_cluster.node(i).url());
    }
    return args;
  }

  // A consumer reading from the servers of entry, watching the first
  // kRecords records into *rec; its tags go to *tags.
  RT_Consumer* consumer_at(const std::string& entry, Recorder* rec,
                           std::map<int, std::string>* tags) {
    m_consumers.emplace_back(new RT_Consumer);
    RT_Consumer* c = m_consumers.back().get();
    EXPECT_EQ(c->set_connection_info(entry.c_str()), RT_NO_ERROR);
    c->set_connection_ctrl_cb(Recorder::ctrl_cb, rec);
    EXPECT_EQ(c->connect(false), RT_NO_ERROR);
    *tags = watch_first(c, rec, kRecords);
    return c;
  }

  void pump_for(int ms) {
    pump_all([] { return false; }, ms);
  }
  bool true_and_fresh(RT_Consumer* c, const std::map<int, std::string>& tags) {
    return images_true(c, tags) && all_stale(c, tags, false);
  }

  NatsCluster m_cluster;
};

long long sequence_of(const Seen& s) {
  const auto f = s.msg_fields.find(FIDS::SEQUENCE);
  return f == s.msg_fields.end() ? -1 : std::atoll(f->second.c_str());
}

// What is wrong with one record's messages at one consumer ("" when
// nothing): the simulator numbers each instrument's updates (SEQUENCE), so
// every update must be the one after the message before it. A later image
// must not be older than what was delivered; one that skips updates must
// follow a stale notice (what was lost is told). An image holding just the
// next update is no loss: the bridge's answer to a join made while that
// update was on its way.
std::string stream_fault(const std::vector<Seen>& seen) {
  long long last = -1;
  bool told = false;  // a stale notice since the last image or update
  for (size_t i = 0; i < seen.size(); ++i) {
    const Seen& s = seen[i];
    const std::string at = " at message " + std::to_string(i);
    if (is_stale_notice(s)) {
      told = true;
      continue;
    }
    const long long seq = sequence_of(s);
    if (seq < 0) return "no SEQUENCE" + at;
    if (s.msg.is_response()) {
      if (seq < last) return "an image older than what came before it" + at;
      if (last >= 0 && seq > last + 1 && !told)
        return "an image skipping updates without a stale notice before it" + at;
    } else {
      if (last < 0) return "an update before the image" + at;
      if (told) return "an update after a stale notice, before a fresh image" + at;
      if (seq != last + 1)
        return "update " + std::to_string(seq) + " after " + std::to_string(last) + at;
    }
    last = seq;
    told = false;
  }
  return last < 0 ? "no image" : "";
}

TEST_F(NatsClusterFanOut, NodesKilledAndRestartedUnderFlow) {
  // Consumer i starts from node i; the bridge from node 0.
  Recorder rec[NatsCluster::SIZE];
  std::map<int, std::string> tags[NatsCluster::SIZE];
  RT_Consumer* c[NatsCluster::SIZE];
  for (int i = 0; i < NatsCluster::SIZE; ++i)
    c[i] = consumer_at(m_cluster.urls("|", i), &rec[i], &tags[i]);
  ASSERT_TRUE(pump_all(
      [&] {
        for (int i = 0; i < NatsCluster::SIZE; ++i)
          if (!true_and_fresh(c[i], tags[i])) return false;
        return true;
      },
      20000));

  ASSERT_EQ(m_sim->set_update_rate(200), 0);
  pump_for(500);
  // Node 0 carries the bridge and consumer 0; node 1 consumer 1 (and, by
  // then, maybe the bridge).
  for (int node = 0; node < 2; ++node) {
    m_cluster.node(node).kill();
    pump_for(1500);
    ASSERT_EQ(m_cluster.node(node).restart(), "");
    pump_for(1500);
  }
  ASSERT_EQ(m_sim->set_update_rate(0), 0);

  for (int i = 0; i < NatsCluster::SIZE; ++i) {
    EXPECT_TRUE(pump_all([&] { return true_and_fresh(c[i], tags[i]); }, 30000))
        << "consumer " << i << " did not end with the simulator's images";
    for (const Ctrl& ctrl : rec[i].ctrl())
      EXPECT_NE(ctrl.name, "DISCONNECTED") << "consumer " << i << ": " << ctrl.error_text;
    for (const auto& t : tags[i]) {
      std::vector<Seen> seen;
      size_t updates = 0;
      for (const Seen& s : rec[i].data())
        if (s.tag == t.first) {
          seen.push_back(s);
          updates += !s.msg.is_response() && !is_stale_notice(s);
        }
      EXPECT_EQ(stream_fault(seen), "") << "consumer " << i << ", " << t.second;
      EXPECT_GT(updates, 0u) << "consumer " << i << ", " << t.second;
    }
  }

  // Node 0 is back in the cluster: a consumer that knows only node 0 gets
  // the records through it from the bridge, wherever that is now.
  Recorder late;
  std::map<int, std::string> late_tags;
  RT_Consumer* only0 = consumer_at(m_cluster.node(0).url(), &late, &late_tags);
  ASSERT_EQ(m_sim->set_update_rate(50), 0);
  pump_for(500);
  ASSERT_EQ(m_sim->set_update_rate(0), 0);
  EXPECT_TRUE(pump_all([&] { return true_and_fresh(only0, late_tags); }, 20000))
      << "no records through the restarted node";
}

}  // namespace
