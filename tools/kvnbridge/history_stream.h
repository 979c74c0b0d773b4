// kvnbridge's history: the JetStream stream that keeps every frame of the
// records it carries (subjects PREFIX.*.*, exactly the record subjects:
// demand and heartbeat subjects have another number of tokens), made when
// missing with limits by age and size, file storage and the bridge's
// replicas; an existing stream is used as it is. The stream stores what the
// bridge publishes anyway. Checkpoints: every checkpoint interval the bridge
// publishes the image frame of each carried record whose sequence moved
// since its last image frame, so that a replay finds an image shortly
// before any time it starts at (live receivers drop it: they hold its
// sequence).
//
// Threads: the bridge's main thread.
#ifndef KVN_TOOLS_KVNBRIDGE_HISTORY_STREAM_H
#define KVN_TOOLS_KVNBRIDGE_HISTORY_STREAM_H

#include <nats/nats.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace KVN {
namespace kvnbridge {

struct HistorySettings {
  bool enabled = true;                      // --no-history: false
  std::string stream = "KVN_HISTORY";       // --history NAME
  int64_t max_age_ms = 24LL * 3600 * 1000;  // --history-max-age
  int64_t max_bytes = 1LL << 30;            // --history-max-bytes
  int checkpoint_ms = 60000;                // --checkpoint-ms
};

// "90s", "30m", "24h", "7d" (a whole number and a unit) in milliseconds;
// false for anything else or zero.
bool parse_history_age(const std::string& text, int64_t* ms);
// "1073741824", "512M", "1G" (binary units K, M, G, T) in bytes; false for
// anything else or zero.
bool parse_history_bytes(const std::string& text, int64_t* bytes);

// Makes the stream of settings over PREFIX.*.* with replicas copies when
// there is none of that name; leaves an existing one as it is. false with
// the reason.
bool ensure_history_stream(jsCtx* js, const HistorySettings& settings, const std::string& prefix,
                           int replicas, std::string* error);

// Which records are due a checkpoint: the sequence of each record's last
// image frame on the bus.
class Checkpoints {
 public:
  explicit Checkpoints(int interval_ms) : m_interval_ms(interval_ms) {}
  // An image frame of subject at sequence went out.
  void imaged(const std::string& subject, uint64_t sequence) { m_imaged[subject] = sequence; }
  // The record is no longer carried.
  void forget(const std::string& subject) { m_imaged.erase(subject); }
  // Whether a round of checkpoints is due at now_ms (steady); starts the
  // next interval when it is.
  bool due(int64_t now_ms);
  // Whether subject, now at sequence, needs a checkpoint.
  bool moved(const std::string& subject, uint64_t sequence) const;

 private:
  const int m_interval_ms;
  int64_t m_next_ms = -1;  // -1: the first round is one interval after the first look
  std::unordered_map<std::string, uint64_t> m_imaged;
};

}  // namespace kvnbridge
}  // namespace KVN

#endif
