// kvnbridge's side of NATS: one connection, the JetStream key-value bucket
// of the images (made when missing), publishing of frames on record
// subjects and storing of images in the bucket.
//
// Threads: the thread that dispatches the consumer; libnats runs its own
// threads behind the connection.
#ifndef KVN_TOOLS_KVNBRIDGE_NATS_SINK_H
#define KVN_TOOLS_KVNBRIDGE_NATS_SINK_H

#include <nats_client.h>

#include <cstdint>
#include <string>

namespace KVN {
namespace kvnbridge {

class NatsSink {
 public:
  // Connects and opens (or makes) the bucket; false with the reason.
  bool open(const natsbus::NatsLogin& login, const std::string& bucket, std::string* error);

  // The sequence of the frame stored under key, 0 when there is none (or it
  // cannot be read as a frame).
  uint64_t stored_sequence(const std::string& key);

  // Stores a frame in the bucket, replacing what was there. Waits for the
  // server's acknowledgement: a frame published after this call returned is
  // never newer than the stored one.
  bool store(const std::string& key, const std::string& frame, std::string* error);

  // Publishes a frame on subject (buffered by libnats, in order).
  bool publish(const std::string& subject, const std::string& frame, std::string* error);

  // Sends what libnats holds buffered; false when the server did not
  // confirm within timeout_ms.
  bool flush(int timeout_ms);

 private:
  natsbus::NatsConnectionPtr m_conn;
  natsbus::JsContextPtr m_js;
  natsbus::KvStorePtr m_kv;
};

}  // namespace kvnbridge
}  // namespace KVN

#endif
