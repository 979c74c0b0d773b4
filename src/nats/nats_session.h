// The NATS transport of a ConsumerConnection whose servers are "nats://"
// entries: one libnats connection (which reconnects by itself), one NATS
// subscription per record requested, each record's frames run through its
// RecordJoin, and what that delivers queued on the connection's message
// queue as a feed server's messages would be (so the dispatching thread's
// path is the same). Around the records: the demands ("join", a "keep" per
// record every third of the bridge's lease, "drop" on a cancel), the
// bridge's heartbeat, and the bucket read of a record whose join is not
// answered in time.
//
// The connection's life reaches the consumer as control messages: the login
// reply "CONNECTED" (naming the services of the property RT_NATS_SERVICES,
// the first being the default service) when NATS is reached, and
// "DISCONNECTED" when it is lost for longer than a short grace; every record
// is dropped then, and the consumer requests its subscriptions again on the
// next "CONNECTED". A connection made again within the grace (libnats
// reaching another node of a cluster, or the same server back) keeps the
// records, and each joins again so that frames lost meanwhile show as a gap.
//
// Properties, read by open: RT_NATS_SERVICES (required), RT_NATS_PREFIX
// (subject prefix, default "kvn"), RT_NATS_BUCKET (image bucket, default
// "KVN_IMAGES"), RT_NATS_JOIN_TIMEOUT (milliseconds, default 3000),
// RT_NATS_INBOX_PREFIX (the reply subjects' prefix, default libnats's),
// RT_NATS_HISTORY_LOOKBACK (milliseconds a history replay reads before its
// start time for an image to start from, default 120000: two of the
// bridge's default checkpoint intervals).
//
// A watch whose options are history options (history_options.h) is a
// history replay (history_replay.h) instead of a record: its own ordered
// JetStream consumer on the record's subject (made by the timer thread,
// which may wait for JetStream), no demand, no bucket read; it ends with its
// closing message, or goes on live.
//
// Threads: open, close, request and cancel are called by the connection
// under its lock. libnats calls in on its own threads (message delivery
// from its shared pool, so thousands of records take no thread each;
// connection events from its event thread); the transport's one timer thread
// runs join timeouts, keeps, the heartbeat watch and the bucket reads. All
// of them share the transport's mutex; none takes the connection's lock.
#ifndef KVN_NATS_NATS_SESSION_H
#define KVN_NATS_NATS_SESSION_H

#include <tavo/private/ConsumerConnection>

#include <memory>
#include <string>
#include <vector>

namespace KVN {
namespace natsbus {

// What the properties say about reading records from NATS.
struct NatsReadSettings {
  std::string prefix;        // RT_NATS_PREFIX
  std::string bucket;        // RT_NATS_BUCKET
  std::string inbox_prefix;  // RT_NATS_INBOX_PREFIX: "" for libnats's "_INBOX"
  int join_timeout_ms = 3000;
  int history_lookback_ms = 120000;   // RT_NATS_HISTORY_LOOKBACK
  std::vector<std::string> services;  // RT_NATS_SERVICES, in order

  // From the global properties; false with the reason in *error.
  static bool from_properties(NatsReadSettings* out, std::string* error);
};

// The transport for servers (all NATS ones) queuing onto conn; null with the
// reason in *error when the properties are unusable.
std::unique_ptr<ConnectionTransport> make_nats_transport(ConsumerConnection* conn,
                                                         const std::vector<ConnectionInfo>& servers,
                                                         std::string* error);

}  // namespace natsbus
}  // namespace KVN

#endif
