// The failover lease of kvnbridge. Its decisions with a stepped clock: a
// standby's tries, the holder's renewals, the loss of the lease when the
// entry moved, fencing when renewals fail, all counted from the moment a
// call was sent. Its key-value calls against a real nats-server with
// JetStream: create only when free (also after a delete or the entry's
// expiry), update and release only against the revision held; a bridge
// that loses the lease leaves its image writes not yet made unwritten.
#include "nats_util.h"

#include <bridge_lease.h>
#include <bridge_options.h>
#include <image_store.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace kvn_nats_test;
using KVN::kvnbridge::BridgeLease;
using KVN::kvnbridge::lease_key;
using KVN::kvnbridge::lease_value;
using KVN::kvnbridge::LeaseBucket;
using Step = BridgeLease::Step;
using Result = LeaseBucket::Result;

// Lease 3000 ms (margin 500, renewals every 1000), tries every 250 ms.
TEST(BridgeLease, StandbyTriesUntilItAcquiresThenRenewsEveryThird) {
  BridgeLease lease(3000, 250);
  EXPECT_EQ(lease.due(0), Step::CREATE) << "a new standby tries at once";
  lease.not_acquired(5);
  EXPECT_FALSE(lease.held());
  EXPECT_EQ(lease.due(254), Step::WAIT);
  EXPECT_EQ(lease.next_at(), 255);
  EXPECT_EQ(lease.due(255), Step::CREATE);
  // Sent at 255, answered at 400: the lease counts from the sending.
  lease.acquired(255, 7);
  EXPECT_TRUE(lease.held());
  EXPECT_EQ(lease.revision(), 7u);
  EXPECT_EQ(lease.due(1254), Step::WAIT);
  EXPECT_EQ(lease.due(1255), Step::RENEW);
  lease.renewed(1255, 9);
  EXPECT_EQ(lease.revision(), 9u);
  EXPECT_EQ(lease.next_at(), 2255);
  // Still safe until the last renewal's sending + 3000 - 500.
  EXPECT_FALSE(lease.fence(3754));
  EXPECT_TRUE(lease.held());
  EXPECT_TRUE(lease.fence(3755));
  EXPECT_FALSE(lease.held());
  EXPECT_EQ(lease.revision(), 0u);
  EXPECT_FALSE(lease.fence(3756)) << "fenced once";
}

TEST(BridgeLease, FailedRenewalsAreRetriedAndFencingEndsTheLease) {
  BridgeLease lease(3000, 250);
  lease.acquired(0, 1);
  // Renewals get no answer: tried again every 250 ms, the lease held until
  // 2500 whatever.
  int64_t t = 1000;
  while (lease.held()) {
    ASSERT_LT(t, 5000) << "never fenced";
    EXPECT_LE(lease.next_at(), 2500) << "the poll wakes by the fencing time at the latest";
    t = lease.next_at();
    if (lease.fence(t)) break;
    ASSERT_EQ(lease.due(t), Step::RENEW) << "at " << t;
    lease.renew_failed(t);
  }
  EXPECT_EQ(t, 2500);
  // A standby again: it tries to create, after the retry time.
  EXPECT_EQ(lease.due(2500), Step::WAIT);
  EXPECT_EQ(lease.due(2750), Step::CREATE);
  // A renewal answered late after fencing changes nothing.
  lease.renewed(2400, 5);
  EXPECT_FALSE(lease.held());
}

TEST(BridgeLease, LosesAtOnceWhenTheEntryMoved) {
  BridgeLease lease(3000, 250);
  lease.acquired(100, 4);
  ASSERT_EQ(lease.due(1100), Step::RENEW);
  lease.lost(1101);
  EXPECT_FALSE(lease.held()) << "lost long before the fencing time";
  EXPECT_EQ(lease.revision(), 0u);
  EXPECT_FALSE(lease.fence(9999)) << "nothing left to fence";
  EXPECT_EQ(lease.due(1351), Step::CREATE);
}

TEST(BridgeLease, ShortLeaseKeepsItsProportions) {
  // The least lease the bridge takes, 300 ms: margin 50, renewals every 100.
  BridgeLease lease(300, 75);
  lease.acquired(0, 1);
  EXPECT_EQ(lease.next_at(), 100);
  EXPECT_FALSE(lease.fence(249));
  EXPECT_TRUE(lease.fence(250));
  EXPECT_EQ(lease.next_at(), 325);
}

TEST(BridgeLease, KeyAndValue) {
  EXPECT_EQ(lease_key("kvn"), "kvn");
  EXPECT_EQ(lease_key("kvn.eu"), "kvn.eu");
  EXPECT_EQ(lease_key("a~b c"), "a=7Eb=20c");
  const std::string v = lease_value(0x1234);
  EXPECT_EQ(v.substr(0, 17), "0000000000001234 ");
  EXPECT_NE(v.find(" " + std::to_string(getpid())), std::string::npos) << v;
}

TEST(BridgeLease, Options) {
  using KVN::kvnbridge::BridgeOptions;
  using KVN::kvnbridge::ParseResult;
  const std::vector<std::string> base = {"--host", "h:1", "--nats", "nats://n:4222"};
  const auto parse = [&](std::vector<std::string> extra, BridgeOptions* o, std::string* error) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return KVN::kvnbridge::parse_bridge_options(extra, o, error);
  };
  BridgeOptions o;
  std::string error;
  ASSERT_EQ(parse({}, &o, &error), ParseResult::RUN) << error;
  EXPECT_EQ(o.set_name, "kvn") << "the set is the subject prefix";
  EXPECT_EQ(o.lease_bucket, "KVN_BRIDGES");
  EXPECT_EQ(o.takeover_ms, 3000);
  ASSERT_EQ(parse({"--subject-prefix", "eu.md"}, &o, &error), ParseResult::RUN) << error;
  EXPECT_EQ(o.set_name, "eu.md");
  ASSERT_EQ(parse({"--set", "desk-2", "--lease-bucket", "LB", "--takeover-ms=300"}, &o, &error),
            ParseResult::RUN)
      << error;
  EXPECT_EQ(o.set_name, "desk-2");
  EXPECT_EQ(o.lease_bucket, "LB");
  EXPECT_EQ(o.takeover_ms, 300);
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--takeover-ms", "299"},
                                             {"--takeover-ms", "3s"},
                                             {"--set", ""},
                                             {"--set", ".a"},
                                             {"--set", "a."},
                                             {"--set", "a..b"},
                                             {"--lease-bucket", ""}})
    EXPECT_EQ(parse(bad, &o, &error), ParseResult::ERROR) << bad[0] << " " << bad[1];
  EXPECT_NE(KVN::kvnbridge::bridge_usage().find("--takeover-ms"), std::string::npos);
}

class LeaseBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVN_SKIP_WITHOUT_NATS_SERVER();
    kvn_test::NatsServerOptions opts;
    opts.jetstream = true;
    ASSERT_EQ(m_nats.start(opts), "");
    ASSERT_EQ(connect_jetstream(m_nats, &m_conn, nullptr), "");
  }

  kvn_test::NatsServer m_nats;
  NatsConnectionPtr m_conn;
};

TEST_F(LeaseBucketTest, CreateUpdateReleaseOnlyByTheHolder) {
  int64_t lease_ms = 60000;
  LeaseBucket a, b;
  std::string error;
  ASSERT_TRUE(a.open(m_conn.get(), "LEASES", 1, &lease_ms, 2000, &error)) << error;
  // The second opens the bucket the first made, whatever lease it asks for.
  int64_t other_ms = 5000;
  ASSERT_TRUE(b.open(m_conn.get(), "LEASES", 1, &other_ms, 2000, &error)) << error;
  EXPECT_EQ(other_ms, 60000) << "the bucket's max age is the lease time";

  uint64_t rev_a = 0, rev_b = 0;
  ASSERT_EQ(a.create("kvn", "a", &rev_a, &error), Result::OK) << error;
  EXPECT_EQ(b.create("kvn", "b", &rev_b, &error), Result::MOVED);
  EXPECT_EQ(a.create("other", "a", &rev_b, &error), Result::OK) << "another set is apart";

  uint64_t renewed = rev_a;
  ASSERT_EQ(a.update("kvn", "a", &renewed, &error), Result::OK) << error;
  EXPECT_GT(renewed, rev_a);
  uint64_t stale = rev_a;
  EXPECT_EQ(b.update("kvn", "b", &stale, &error), Result::MOVED) << "an old revision";

  // Released only with the revision held: the old one leaves the entry.
  EXPECT_NE(a.release("kvn", rev_a, &error), Result::OK);
  EXPECT_EQ(b.create("kvn", "b", &rev_b, &error), Result::MOVED);
  ASSERT_EQ(a.release("kvn", renewed, &error), Result::OK) << error;
  ASSERT_EQ(b.create("kvn", "b", &rev_b, &error), Result::OK) << "free after the delete: " << error;
  uint64_t gone = renewed;
  EXPECT_EQ(a.update("kvn", "a", &gone, &error), Result::MOVED) << "the old holder lost it";
}

TEST_F(LeaseBucketTest, FreeOnceTheEntryExpired) {
  int64_t lease_ms = 500;
  LeaseBucket a, b;
  std::string error;
  ASSERT_TRUE(a.open(m_conn.get(), "LEASES", 1, &lease_ms, 2000, &error)) << error;
  ASSERT_TRUE(b.open(m_conn.get(), "LEASES", 1, &lease_ms, 2000, &error)) << error;
  uint64_t rev_a = 0, rev_b = 0;
  ASSERT_EQ(a.create("kvn", "a", &rev_a, &error), Result::OK) << error;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(b.create("kvn", "b", &rev_b, &error), Result::MOVED);
  Result r = Result::MOVED;
  while (r != Result::OK && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = b.create("kvn", "b", &rev_b, &error);
  }
  ASSERT_EQ(r, Result::OK) << "the entry never expired";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400))
      << "free before the lease time";
  uint64_t old = rev_a;
  EXPECT_EQ(a.update("kvn", "a", &old, &error), Result::MOVED);
}

TEST_F(LeaseBucketTest, ImageWritesDiscardedOnLosingTheLeaseAreNeverMade) {
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, m_conn.get(), nullptr), NATS_OK);
  JsContextPtr js_ptr(js);
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = "IMAGES";
  cfg.History = 1;
  kvStore* raw = nullptr;
  ASSERT_EQ(js_CreateKeyValue(&raw, js, &cfg), NATS_OK);
  KvStorePtr kv(raw);
  // One write per 10 s: the second image of a waits its turn, b's is due
  // at once but may be under way.
  KVN::kvnbridge::ImageStore store(kv.get(), 10000);
  store.put("a", "first");
  const auto start = std::chrono::steady_clock::now();
  kvEntry* e = nullptr;
  while (kvStore_Get(&e, kv.get(), "a") != NATS_OK &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  KvEntryPtr first(e);
  ASSERT_TRUE(first) << "the first image never written";
  store.put("a", "second");
  store.discard();
  EXPECT_TRUE(store.close(2000)) << "nothing pending after the discard";
  e = nullptr;
  ASSERT_EQ(kvStore_Get(&e, kv.get(), "a"), NATS_OK);
  KvEntryPtr last(e);
  EXPECT_STREQ(kvEntry_ValueString(last.get()), "first");
}
