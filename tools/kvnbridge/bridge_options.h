// Command line of kvnbridge: the feed servers and login (as kvnwatch takes
// them), the NATS servers and login, the records always carried, the times of
// the demand protocol (leases, grace, heartbeats, bucket writes), the
// failover lease, and the help text. Kept apart from the
// program so the parsing can be tested without a consumer or a server.
//
// Threads: plain functions over their arguments; any thread.
#ifndef KVN_TOOLS_KVNBRIDGE_BRIDGE_OPTIONS_H
#define KVN_TOOLS_KVNBRIDGE_BRIDGE_OPTIONS_H

#include "history_stream.h"

#include <nats_client.h>
#include <watch_options.h>

#include <string>
#include <vector>

namespace KVN {
namespace kvnbridge {

struct RecordName {
  std::string service;
  std::string key;
};

struct BridgeOptions {
  // Feed servers, login and library settings: kvnwatch's options of the same
  // names, parsed and checked by its parser (the rest of it is unused).
  kvnwatch::WatchOptions feed;

  natsbus::NatsLogin nats;            // NATS servers and login
  std::string subject_prefix;         // of record subjects
  std::string bucket = "KVN_IMAGES";  // key-value bucket of the images
  int replicas = 1;  // copies JetStream keeps of every bucket and stream the bridge makes

  // Failover: the bridges of one record set take turns by a lease in a
  // key-value bucket; the holder publishes, the others stand by.
  std::string lease_bucket = "KVN_BRIDGES";
  std::string set_name;    // the record set (its key in the lease bucket)
  int takeover_ms = 3000;  // the lease time: the bucket's max age

  std::vector<RecordName> records;  // carried from the start to the end, wanted or not

  int lease_ms = 30000;     // a consumer's demand lapses after this without a KEEP
  int grace_ms = 10000;     // a record no one wants is given up after this
  int heartbeat_ms = 1000;  // between heartbeats
  int store_ms = 200;       // at least this between two writes of one record's image

  HistorySettings history;  // the history stream and its checkpoints
};

enum class ParseResult { RUN, HELP, ERROR };

// Parses args (without the program name). RUN with *out filled and checked,
// HELP for --help, or ERROR with the reason in *error.
ParseResult parse_bridge_options(const std::vector<std::string>& args, BridgeOptions* out,
                                 std::string* error);

std::string bridge_usage();

}  // namespace kvnbridge
}  // namespace KVN

#endif
