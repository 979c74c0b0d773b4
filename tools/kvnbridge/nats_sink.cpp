/*
 * Holds kvnbridge's NATS handles and makes its calls through them. open() must come first: it
 * connects, takes a JetStream context from the connection, then opens or creates the bucket from
 * that context, and stops at the first failing step with the libnats status as text in *error. The
 * connection, context, bucket and subscription live in owning pointers. publish, subscribe and
 * flush go through the connection, and stored_sequence reads one bucket entry and decodes it as a
 * bus frame.
 */
#include "nats_sink.h"

#include <bus_frame.h>

namespace KVN {
namespace kvnbridge {

using namespace natsbus;

natsStatus open_bucket(jsCtx* js, const std::string& name, int replicas, int64_t max_age_ns,
                       KvStorePtr* kv) {
  kvStore* raw = nullptr;
  natsStatus s = js_KeyValue(&raw, js, name.c_str());
  // Only a missing bucket is created; any other lookup failure is returned as it is, with *kv
  // reset to raw as the lookup left it.
  if (s == NATS_NOT_FOUND) {
    kvConfig cfg;
    kvConfig_Init(&cfg);
    // cfg.Bucket points into name's buffer, which stays alive through the create call.
    cfg.Bucket = name.c_str();
    cfg.History = 1;
    cfg.TTL = max_age_ns;
    cfg.Replicas = replicas;
    s = js_CreateKeyValue(&raw, js, &cfg);
  }
  kv->reset(raw);
  return s;
}

bool NatsSink::open(const NatsLogin& login, const std::string& bucket, int replicas,
                    std::string* error) {
  m_conn = nats_connect(login, error);
  if (!m_conn) return false;
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, m_conn.get(), nullptr);
  if (s != NATS_OK) {
    *error = "no JetStream: " + nats_error_text(s);
    return false;
  }
  m_js.reset(js);
  // One value per record (only the last image counts), kept until removed.
  s = open_bucket(m_js.get(), bucket, replicas, 0, &m_kv);
  if (s != NATS_OK) {
    *error = "cannot open the key-value bucket " + bucket + ": " + nats_error_text(s);
    return false;
  }
  return true;
}

uint64_t NatsSink::stored_sequence(const std::string& key) {
  kvEntry* raw = nullptr;
  // A missing key, a failed read and a value that does not decode as a frame all give 0.
  if (kvStore_Get(&raw, m_kv.get(), key.c_str()) != NATS_OK) return 0;
  KvEntryPtr entry(raw);
  BusFrame frame;
  std::string why;
  if (!decode_frame(kvEntry_Value(entry.get()), static_cast<size_t>(kvEntry_ValueLen(entry.get())),
                    &frame, &why))
    return 0;
  return frame.sequence;
}

bool NatsSink::subscribe(const std::string& subject, natsMsgHandler handler, void* closure,
                         std::string* error) {
  natsSubscription* sub = nullptr;
  const natsStatus s =
      natsConnection_Subscribe(&sub, m_conn.get(), subject.c_str(), handler, closure);
  if (s != NATS_OK) {
    *error = "cannot subscribe to " + subject + ": " + nats_error_text(s);
    return false;
  }
  m_sub.reset(sub);
  return true;
}

bool NatsSink::publish(const std::string& subject, const std::string& frame, std::string* error) {
  const natsStatus s = natsConnection_Publish(m_conn.get(), subject.c_str(), frame.data(),
                                              static_cast<int>(frame.size()));
  if (s != NATS_OK) {
    *error = "cannot publish on " + subject + ": " + nats_error_text(s);
    return false;
  }
  return true;
}

bool NatsSink::flush(int timeout_ms) {
  // Before a successful connect m_conn is empty, so this gives false without calling libnats.
  return m_conn && natsConnection_FlushTimeout(m_conn.get(), timeout_ms) == NATS_OK;
}

}  // namespace kvnbridge
}  // namespace KVN
