// The NATS server the fan-out's tests start, checked with libnats: plain
// publish and subscribe, JetStream key-value storage, user permissions and
// token logins, and a clean stop.
#include "nats_util.h"

#include <nats_subject.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

using namespace kvn_nats_test;
using kvn_test::NatsServer;
using kvn_test::NatsServerOptions;

// Starts a server with default options and sends three binary payloads on one subject. Each
// payload is followed by its index, so the reader checks both content and publish order: "...0",
// "...1", then "...2". The subscription's `>` wildcard matches one or more tokens after
// `kvn.KVN1`, so `kvn.KVN2.IBM` is outside it.
TEST(NatsServerPeer, PublishedMessagesArriveInOrder) {
  KVN_SKIP_WITHOUT_NATS_SERVER();
  NatsServer server;
  ASSERT_EQ(server.start(), "");
  std::string error;
  NatsConnectionPtr conn = nats_connect(login_to(server), &error);
  ASSERT_TRUE(conn) << error;
  NatsSubscriptionPtr sub = subscribe(conn.get(), "kvn.KVN1.>");
  // The explicit length of 4 keeps the NUL and 0xff bytes, so the round trip checks that data is
  // handled by length and not as a C string.
  const std::string payload("a\0b\xff", 4);
  for (int i = 0; i < 3; ++i) {
    const std::string data = payload + std::to_string(i);
    ASSERT_EQ(natsConnection_Publish(conn.get(), "kvn.KVN1.IBM", data.data(),
                                     static_cast<int>(data.size())),
              NATS_OK);
  }
  ASSERT_EQ(natsConnection_PublishString(conn.get(), "kvn.KVN2.IBM", "other service"), NATS_OK);
  for (int i = 0; i < 3; ++i) {
    NatsMsgPtr msg = next_msg(sub.get());
    ASSERT_TRUE(msg) << "message " << i;
    EXPECT_STREQ(natsMsg_GetSubject(msg.get()), "kvn.KVN1.IBM");
    EXPECT_EQ(msg_data(msg.get()), payload + std::to_string(i));
  }
}

// Starts the server with JetStream so that a key-value bucket can be created. With a History of 1,
// the bucket keeps only the latest value of each key.
TEST(NatsServerPeer, JetStreamKeyValueBucket) {
  KVN_SKIP_WITHOUT_NATS_SERVER();
  NatsServer server;
  NatsServerOptions opts;
  opts.jetstream = true;
  ASSERT_EQ(server.start(opts), "");
  std::string error;
  NatsConnectionPtr conn = nats_connect(login_to(server), &error);
  ASSERT_TRUE(conn) << error;
  jsCtx* raw_js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&raw_js, conn.get(), nullptr), NATS_OK);
  JsContextPtr js(raw_js);
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = "KVN_IMAGES";
  cfg.History = 1;
  kvStore* raw_kv = nullptr;
  natsStatus s = js_CreateKeyValue(&raw_kv, js.get(), &cfg);
  ASSERT_EQ(s, NATS_OK) << nats_error_text(s);
  KvStorePtr kv(raw_kv);

  // Bucket keys allow fewer bytes than subjects: a subject holding an
  // escape is refused as it stands, and stored under its bucket key.
  const std::string escaped = KVN::natsbus::record_subject("kvn", "KVN1", "BRK.A");
  uint64_t refused_rev = 0;
  // The raw subject with its escape is expected to be refused as a bucket key. Only its
  // `bucket_key` form is stored in the loop below.
  EXPECT_NE(kvStore_Put(&refused_rev, kv.get(), escaped.c_str(), "x", 1), NATS_OK);
  const std::string keys[] = {
      KVN::natsbus::bucket_key(KVN::natsbus::record_subject("kvn", "KVN1", "IBM")),
      KVN::natsbus::bucket_key(escaped)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // The length of 11 covers the leading NUL and 0x01 bytes plus "image of " (2 + 9), so the
    // stored value starts with binary bytes.
    const std::string value = std::string("\0\x01image of ", 11) + key;
    uint64_t rev = 0;
    s = kvStore_Put(&rev, kv.get(), key.c_str(), value.data(), static_cast<int>(value.size()));
    ASSERT_EQ(s, NATS_OK) << nats_error_text(s);
    EXPECT_GT(rev, 0u);
    kvEntry* raw_entry = nullptr;
    s = kvStore_Get(&raw_entry, kv.get(), key.c_str());
    ASSERT_EQ(s, NATS_OK) << nats_error_text(s);
    KvEntryPtr entry(raw_entry);
    EXPECT_EQ(std::string(static_cast<const char*>(kvEntry_Value(entry.get())),
                          static_cast<size_t>(kvEntry_ValueLen(entry.get()))),
              value);
    // The read-back entry must carry the same revision that the put returned, which shows no other
    // write reached the key in between.
    EXPECT_EQ(kvEntry_Revision(entry.get()), rev);
  }
  kvEntry* missing = nullptr;
  // A key that was never put reads as NATS_NOT_FOUND and not as an error.
  EXPECT_EQ(kvStore_Get(&missing, kv.get(), "kvn.KVN1.NONE"), NATS_NOT_FOUND);
}

// The bridge user's first list holds the subjects it may publish to, as the publishes below rely
// on. The admin's empty lists still let it subscribe to `>` and receive the bridge's message.
TEST(NatsServerPeer, UsersAndPermissions) {
  KVN_SKIP_WITHOUT_NATS_SERVER();
  NatsServer server;
  NatsServerOptions opts;
  opts.users = {{"bridge", "bridge-pw", {"kvn.>"}, {"_INBOX.>"}}, {"admin", "admin-pw", {}, {}}};
  ASSERT_EQ(server.start(opts), "");
  std::string error;
  EXPECT_FALSE(nats_connect(login_to(server, "bridge", "wrong"), &error));
  EXPECT_NE(error.find("cannot connect to NATS"), std::string::npos) << error;
  // Once users are configured, a login with no user and no password is refused as well.
  EXPECT_FALSE(nats_connect(login_to(server), &error)) << "no credentials";

  NatsConnectionPtr admin = nats_connect(login_to(server, "admin", "admin-pw"), &error);
  ASSERT_TRUE(admin) << error;
  NatsConnectionPtr bridge = nats_connect(login_to(server, "bridge", "bridge-pw"), &error);
  ASSERT_TRUE(bridge) << error;
  NatsSubscriptionPtr sub = subscribe(admin.get(), ">");
  // Messages of one publisher arrive in order: the allowed one arriving
  // first shows the forbidden one, published before it, was dropped.
  ASSERT_EQ(natsConnection_PublishString(bridge.get(), "other.thing", "forbidden"), NATS_OK);
  ASSERT_EQ(natsConnection_PublishString(bridge.get(), "kvn.KVN1.IBM", "allowed"), NATS_OK);
  NatsMsgPtr msg = next_msg(sub.get());
  ASSERT_TRUE(msg);
  EXPECT_STREQ(natsMsg_GetSubject(msg.get()), "kvn.KVN1.IBM");
  EXPECT_EQ(msg_data(msg.get()), "allowed");
}

// With a token configured, the same login fails until its token field is set.
TEST(NatsServerPeer, TokenLogin) {
  KVN_SKIP_WITHOUT_NATS_SERVER();
  NatsServer server;
  NatsServerOptions opts;
  opts.token = "s3cret";
  ASSERT_EQ(server.start(opts), "");
  NatsLogin login = login_to(server);
  std::string error;
  EXPECT_FALSE(nats_connect(login, &error));
  login.token = "s3cret";
  EXPECT_TRUE(nats_connect(login, &error)) << error;
}

TEST(NatsServerPeer, StopEndsTheServerAndRemovesItsFiles) {
  KVN_SKIP_WITHOUT_NATS_SERVER();
  std::string dir;
  {
    NatsServer server;
    NatsServerOptions opts;
    opts.jetstream = true;
    ASSERT_EQ(server.start(opts), "");
    const std::string log = server.log();
    const size_t at = log.find("Store Directory: \"");
    ASSERT_NE(at, std::string::npos) << log;
    // 18 is the length of `Store Directory: "`, so the substring runs from just after the opening
    // quote up to the next quote. For `Store Directory: "/tmp/x"` at position 0, this gives
    // positions 18 through 23, which is "/tmp/x".
    dir = log.substr(at + 18, log.find('"', at + 18) - at - 18);
    EXPECT_EQ(access(dir.c_str(), F_OK), 0) << dir;
    server.stop();
    std::string error;
    // After stop the server no longer accepts connections, even while the object is still in
    // scope.
    EXPECT_FALSE(nats_connect(login_to(server), &error)) << "the server still answers";
  }
  // Once the server object is stopped and destroyed, its JetStream store directory must no longer
  // exist.
  EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " was left behind";
}
