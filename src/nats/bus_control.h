// The fan-out's control traffic on NATS, beside the record subjects:
//   PREFIX.~demand.<service token>.<key token>   a consumer's interest in a
//       record, published by consumers, read by bridges. Body: a Demand.
//   PREFIX.~bridge                                a bridge's heartbeat.
//       Body: a Heartbeat.
// "~demand" and "~bridge" are tokens no service can have ('~' followed by
// anything but two hex digits is never a canonical token), so these
// subjects never collide with a record's, and a server's permissions can
// grant them per service exactly as record subjects are granted.
//
// A bridge answers no one directly: what a demand makes it do (carry the
// record, publish an image frame on the record's subject) reaches only the
// clients the NATS server lets subscribe to that subject.
//
// Bodies are short texts (readable with any NATS tool), decoded strictly.
//
// Threads: plain functions over their arguments; any thread.
#ifndef KVN_NATS_BUS_CONTROL_H
#define KVN_NATS_BUS_CONTROL_H

#include <cstdint>
#include <string>

namespace KVN {
namespace natsbus {

// PREFIX.~demand.<service token>.<key token>, for a valid prefix.
std::string demand_subject(const std::string& prefix, const std::string& service,
                           const std::string& key);
// PREFIX.~demand.*.*: what a bridge subscribes to.
std::string demand_wildcard(const std::string& prefix);
// The record a demand subject names; false with the reason in *error.
bool parse_demand_subject(const std::string& prefix, const std::string& subject,
                          std::string* service, std::string* key, std::string* error);
// PREFIX.~bridge.
std::string heartbeat_subject(const std::string& prefix);

enum class DemandVerb : uint8_t {
  JOIN = 1,  // carry the record and publish its image on its subject now
  KEEP = 2,  // still wanted (renews the consumer's lease on the record)
  DROP = 3,  // no longer wanted by this consumer
};

// One consumer's word about one record (the record is in the subject).
// consumer: a random number a consumer draws when it starts, so a bridge
// can count the consumers interested in a record and forget one whose lease
// ran out.
struct Demand {
  DemandVerb verb = DemandVerb::JOIN;
  uint64_t consumer = 0;
};

// A random non-zero number naming a consumer or a bridge instance on the
// bus (drawn once when it starts).
uint64_t draw_bus_id();

// "join|keep|drop" SP consumer (16 lower-case hex digits).
std::string encode_demand(const Demand& d);
bool decode_demand(const void* data, size_t len, Demand* d, std::string* error);

// What a bridge says every interval_ms while it runs.
struct Heartbeat {
  uint64_t instance = 0;     // drawn when the bridge starts: a new one is a restart
  uint32_t interval_ms = 0;  // the time to the next heartbeat
  uint32_t lease_ms = 0;     // a consumer's demand lapses after this without a KEEP
  bool upstream_up = false;  // logged in to a feed server
};

// "v1" SP instance (16 lower-case hex) SP interval_ms SP lease_ms SP "up|down".
std::string encode_heartbeat(const Heartbeat& h);
bool decode_heartbeat(const void* data, size_t len, Heartbeat* h, std::string* error);

}  // namespace natsbus
}  // namespace KVN

#endif
