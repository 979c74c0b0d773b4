// The child roles of the fan-out benchmark: bench_fanout re-executed with a
// role's arguments becomes one receiving or publishing process (an
// RT_Consumer measuring a window or taking a blast, a plain libnats
// subscriber, the bare libnats publisher) and prints one "result ..." line
// that the parent reads (Received for the receivers).
//
// Threads: run_role on the process's main thread, before anything else.
#ifndef KVN_BENCH_FANOUT_ROLES_H
#define KVN_BENCH_FANOUT_ROLES_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvn_bench {

// What one receiving process measured over the window: its "result" line.
struct Received {
  uint64_t updates = 0;  // stamped updates in the window
  uint64_t other = 0;    // other messages in the window (statuses, updates without a stamp)
  double seconds = 0;
  double cpu_s = 0;
  double p50_us = 0, p99_us = 0;
  bool ok() const { return updates > 0 && seconds > 0; }
  double rate() const { return updates / seconds; }
  double cpu_us_per_update() const { return cpu_s * 1e6 / static_cast<double>(updates); }
};

// A receiver's result line read back; zeros where it lacks a word.
Received parse_received(const std::string& line);

// The figures of a receiver, for the summaries over receivers and runs.
inline double rate_of(const Received& r) {
  return r.rate();
}
inline double cpu_of(const Received& r) {
  return r.cpu_us_per_update();
}
inline double p50_of(const Received& r) {
  return r.p50_us;
}
inline double p99_of(const Received& r) {
  return r.p99_us;
}

// The arguments of each role (after the program's path):
//   --consumer ENTRY INSTRUMENTS START_NS END_NS
//   --blast-consumer ENTRY INSTRUMENTS COUNT
//       its result line also gives first_unix and last_unix, the wall-clock
//       times of the first and the last update, and max_gap_ms, the longest
//       pause between two updates
//   --replay-consumer ENTRY INSTRUMENTS FROM TO
//       every record's history from FROM to TO (epoch seconds) at full
//       speed, a request per record; its result line as the blast
//       consumer's plus closed=, failed= (replays that ended, with an error),
//       stale= and first_after_ms= (from the first request to the first
//       update)
//   --takeover-consumer ENTRY INSTRUMENTS KILL_NS END_NS
//       first_ms= (the kill to the first image after it), fresh_ms= (to
//       the last record with an update after such an image; 0: not every
//       record), fresh= (records fresh again), stale= (stale notices)
//   --bare-subscriber URL START_NS END_NS
//   --bare-publisher URL FRAMES_FILE COUNT BURST PERIOD_NS asap|batched
std::vector<std::string> consumer_args(const std::string& entry, int instruments, int64_t start_ns,
                                       int64_t end_ns);
std::vector<std::string> blast_consumer_args(const std::string& entry, int instruments,
                                             uint64_t count);
std::vector<std::string> replay_consumer_args(const std::string& entry, int instruments,
                                              const std::string& from, const std::string& to);
std::vector<std::string> takeover_consumer_args(const std::string& entry, int instruments,
                                                int64_t kill_ns, int64_t end_ns);
std::vector<std::string> bare_subscriber_args(const std::string& url, int64_t start_ns,
                                              int64_t end_ns);
std::vector<std::string> bare_publisher_args(const std::string& url, const std::string& frames,
                                             uint64_t count, uint64_t burst, int64_t period_ns,
                                             const std::string& nats_send);

// Runs the role that args name and returns its exit status; -1 when args
// name no role (the program is the parent then).
int run_role(const std::vector<std::string>& args);

}  // namespace kvn_bench

#endif
