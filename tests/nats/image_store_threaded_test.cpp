// The bridge's writer of the image bucket against a real nats-server: many
// images of one record in a burst become few writes, the last image always
// among them; a removal replaces the writes not yet made; closing writes
// what is pending whatever its time; writes refused while the bucket is
// unavailable are tried again until it is back.
#include "nats_util.h"

#include <image_store.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

using namespace kvn_nats_test;
using KVN::kvnbridge::ImageStore;

namespace {

class ImageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVN_SKIP_WITHOUT_NATS_SERVER();
    kvn_test::NatsServerOptions opts;
    opts.jetstream = true;
    ASSERT_EQ(m_nats.start(opts), "");
    ASSERT_EQ(connect_jetstream(m_nats, &m_conn, &m_js), "");
    ASSERT_EQ(make_bucket(&m_kv), NATS_OK);
  }

  // Makes the bucket "IMAGES" (one value per key) into *kv.
  natsStatus make_bucket(KvStorePtr* kv) {
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = "IMAGES";
    cfg.History = 1;
    kvStore* raw = nullptr;
    const natsStatus s = js_CreateKeyValue(&raw, m_js.get(), &cfg);
    kv->reset(raw);
    return s;
  }

  // The value under key and its revision (the count of writes to the
  // bucket so far); NATS_NOT_FOUND when there is none.
  natsStatus get(const std::string& key, std::string* value, uint64_t* revision) {
    kvEntry* raw = nullptr;
    const natsStatus s = kvStore_Get(&raw, m_kv.get(), key.c_str());
    if (s != NATS_OK) return s;
    KvEntryPtr entry(raw);
    value->assign(static_cast<const char*>(kvEntry_Value(raw)),
                  static_cast<size_t>(kvEntry_ValueLen(raw)));
    *revision = kvEntry_Revision(raw);
    return NATS_OK;
  }

  kvn_test::NatsServer m_nats;
  NatsConnectionPtr m_conn;
  JsContextPtr m_js;
  KvStorePtr m_kv;
};

}  // namespace

TEST_F(ImageStoreTest, BurstsBecomeFewWritesEndingWithTheLastImage) {
  ImageStore store(m_kv.get(), 60000);  // one write a minute: close() must write the last
  for (int i = 0; i < 200; ++i) {
    store.put("a", "image a" + std::to_string(i));
    store.put("b", "image b" + std::to_string(i));
  }
  ASSERT_TRUE(store.close(5000));
  std::string a, b;
  uint64_t rev_a = 0, rev_b = 0;
  ASSERT_EQ(get("a", &a, &rev_a), NATS_OK);
  ASSERT_EQ(get("b", &b, &rev_b), NATS_OK);
  EXPECT_EQ(a, "image a199");
  EXPECT_EQ(b, "image b199");
  // Revisions count every write to the bucket: the first image of each key
  // at once, then the last at close, at most.
  EXPECT_LE(std::max(rev_a, rev_b), 4u);
}

TEST_F(ImageStoreTest, RemovalReplacesPendingWritesAndLaterPutsComeBack) {
  {
    ImageStore store(m_kv.get(), 0);
    store.put("gone", "old");
    ASSERT_TRUE(store.close(5000));
  }
  std::string v;
  uint64_t rev = 0;
  ASSERT_EQ(get("gone", &v, &rev), NATS_OK);

  ImageStore store(m_kv.get(), 60000);
  store.put("gone", "newer");  // written at once (first write of this store)
  store.put("gone", "newest");
  store.remove("gone");  // replaces "newest", not yet written
  store.put("back", "1");
  store.remove("back");
  store.put("back", "2");  // a put after the removal wins
  ASSERT_TRUE(store.close(5000));
  EXPECT_EQ(get("gone", &v, &rev), NATS_NOT_FOUND) << v;
  ASSERT_EQ(get("back", &v, &rev), NATS_OK);
  EXPECT_EQ(v, "2");
}

// Writes the bucket cannot take while it is unavailable (here: gone, as a
// stream is while a cluster has no leader for it) are tried again until it
// is back: the image is there in the end, with no newer put.
TEST_F(ImageStoreTest, RefusedWritesAreTriedAgain) {
  ImageStore store(m_kv.get(), 0);
  ASSERT_EQ(js_DeleteKeyValue(m_js.get(), "IMAGES"), NATS_OK);
  store.put("k", "while gone");
  // Several tries fail meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  KvStorePtr again;
  ASSERT_EQ(make_bucket(&again), NATS_OK);
  std::string v;
  uint64_t rev = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (get("k", &v, &rev) != NATS_OK && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(v, "while gone");
  EXPECT_TRUE(store.close(5000));
}
