// kvnbridge's side of NATS: one connection, the JetStream key-value bucket
// of the images (made when missing; written by an ImageStore), publishing of
// frames on record subjects, and the subscription to consumers' demands.
//
// Threads: the thread that dispatches the consumer; libnats runs its own
// threads behind the connection (a subscription's handler runs on one).
#ifndef KVN_TOOLS_KVNBRIDGE_NATS_SINK_H
#define KVN_TOOLS_KVNBRIDGE_NATS_SINK_H

#include <nats_client.h>

#include <cstdint>
#include <string>

namespace KVN {
namespace kvnbridge {

// Opens the key-value bucket name into *kv, or makes it when missing: one
// value per key, replicas copies and, unless max_age_ns is 0, each value
// kept that long after its last write. Stored in files: a bucket outlives a
// server's restart. An existing bucket is taken as it is.
natsStatus open_bucket(jsCtx* js, const std::string& name, int replicas, int64_t max_age_ns,
                       natsbus::KvStorePtr* kv);

class NatsSink {
 public:
  // Connects and opens the bucket, or makes it with replicas copies; false
  // with the reason.
  bool open(const natsbus::NatsLogin& login, const std::string& bucket, int replicas,
            std::string* error);

  // The JetStream context, after open() succeeded (for further buckets and
  // streams).
  jsCtx* jetstream() const { return m_js.get(); }

  // The connection, after open() succeeded.
  natsConnection* connection() const { return m_conn.get(); }

  // The sequence of the frame stored under key, 0 when there is none (or it
  // cannot be read as a frame).
  uint64_t stored_sequence(const std::string& key);

  // The bucket, after open() succeeded.
  kvStore* bucket() const { return m_kv.get(); }

  // Calls handler(closure) on a libnats thread for every message on subject
  // (a wildcard allowed) until the sink is destroyed.
  bool subscribe(const std::string& subject, natsMsgHandler handler, void* closure,
                 std::string* error);

  // Publishes a frame on subject (buffered by libnats, in order).
  bool publish(const std::string& subject, const std::string& frame, std::string* error);

  // Sends what libnats holds buffered; false when the server did not
  // confirm within timeout_ms.
  bool flush(int timeout_ms);

 private:
  natsbus::NatsConnectionPtr m_conn;
  natsbus::JsContextPtr m_js;
  natsbus::KvStorePtr m_kv;
  natsbus::NatsSubscriptionPtr m_sub;
};

}  // namespace kvnbridge
}  // namespace KVN

#endif
