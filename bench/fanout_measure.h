// The measurements of the fan-out benchmark's parent: its options and the
// state the sections share (the NATS server, the cluster, the frames
// captured for the bare publisher), and one function per measured step:
// the blasts of section 1 (also what the cluster section measures through
// each path), the fan-out runs of section 2 (also the cluster's latency),
// the cluster section as a whole and the history replay section.
//
// Threads: the parent's main thread only (every step starts processes).
#ifndef KVN_BENCH_FANOUT_MEASURE_H
#define KVN_BENCH_FANOUT_MEASURE_H

#include <nats_server.h>
#include <net_peers.h>

#include "bench_report.h"
#include "fanout_frames.h"
#include "fanout_processes.h"
#include "fanout_roles.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvn_bench {

struct Options {
  int instruments = 100;
  double rate = 0;                           // the offered rate being measured
  std::vector<double> rates = {2000, 5000};  // updates/s of one stream of all records
  double seconds = 5;
  int reps = 3;
  uint64_t blast = 300000;
  std::vector<int> fans = {1, 4, 16};
  std::string out_dir = "bench/results";
  bool nats = true;
  std::string nats_send = "batched";  // kvnbridge's --nats-send, also the bare publisher's way
  bool cluster = true;                // the section through a three-node cluster
  int cluster_consumers = 4;          // its consumers in the latency runs
  double cluster_rate = 2000;         // and their offered rate
  bool publishing = true;             // section 1, the blasts
  bool fanout = true;                 // section 2, the paced fan-out
  bool history = true;                // the history replay section
  uint64_t history_updates = 300000;  // its blast
  bool takeover = true;               // the bridge takeover section
  int takeover_ms = 3000;             // the bridges' --takeover-ms
  int takeover_consumers = 4;         // its consumers
  double takeover_rate = 2000;        // and their offered rate
};

struct Context {
  Options opt;
  std::string self;
  kvn_test::NatsServer nats;
  Bus single;  // the one server above, once it runs
  kvn_test::NatsCluster cluster;
  kvn_test::NetTempDir dir;
  std::string latency_frames;  // file of frames captured at the offered load
  double captured_rate = 0;    // update frames/s the bridge published at that load
};

// ---- 1. Blasts ----

// The bridge's publishing rate of a blast through a bus, counted at its
// listen_url.
struct BridgeBlast {
  bool started = false;  // kvnfeed, the counter and the bridge all ran
  double rate = 0;       // update frames/s from the first to the last
  double cpu_us = 0;     // the bridge's processor time per frame from its first
  std::vector<KeptFrame> frames;
};
BridgeBlast bridge_blast(Context& ctx, const Bus& bus);

// The bare libnats publisher sending frames_path's frames (as many as the
// blast) as fast as it can to the bus's first server, counted at its
// listen_url.
struct BareBlast {
  double rate = 0;            // at the subscriber
  double publisher_side = 0;  // publish calls and flush
  double cpu_us = 0;          // the publisher's processor time per frame
};
BareBlast bare_blast(Context& ctx, const Bus& bus, const std::string& frames_path);

// One repetition of section 1: the bridge's rate and the bare publisher's
// through the single server, and one RT_Consumer straight from kvnfeed.
struct PublishPair {
  double bridge = 0, bare = 0, bare_publisher_side = 0, consumer = 0;
  double bridge_cpu_us = 0, bare_cpu_us = 0;  // processor time per frame published
};
// The bare publisher sends *blast_frames, taken from this run's bridge when
// empty.
PublishPair publish_rates(Context& ctx, std::vector<KeptFrame>* blast_frames);

// ---- 2. Fan-out runs ----

enum class Mode { DIRECT, NATS, BARE };
const char* mode_name(Mode m);

// One fan-out run: N receivers of one mode over one window.
struct FanRun {
  std::vector<Received> receivers;  // those that completed
  int started = 0;
  int rep = 0;              // the repetition it belongs to
  double feed_streams = 0;  // kvnfeed's record subscriptions / the records
  int feed_open = 0;        // kvnfeed's open connections as the window opens
  double feed_kbps = 0;     // kvnfeed's bytes written over the window, KB/s
  double feed_cpu = 0, bridge_cpu = 0, nats_cpu = 0, publisher_cpu = 0;  // s per s
  bool ok() const { return started > 0 && static_cast<int>(receivers.size()) == started; }

  Summary over_receivers(double (*f)(const Received&)) const { return summarize(receivers, f); }
};

// Frames of the bridge at the offered load (ctx.opt.rate) of the fan-out
// runs, for the bare publisher; false when none came.
bool capture_latency_frames(Context& ctx);
// n receivers of mode at ctx.opt.rate; nats and bare go through bus.
FanRun fan_run(Context& ctx, Mode mode, int n, const Bus& bus);
// The run's line on standard output; what names its path.
void print_run(const std::string& what, int n, int rep, const FanRun& r);

// The runs of one mode at one fan-out, one per repetition that completed.
struct ModeRuns {
  Mode mode;
  std::vector<FanRun> runs;
};

// The fan-out runs at one offered rate, per fan-out: direct, nats, bare.
struct RateSection {
  double rate = 0;
  double frame_bytes = 0;    // average size of the bridge's frames captured at this rate
  double captured_rate = 0;  // frames/s the bridge published then
  std::vector<std::vector<ModeRuns>> fans;
};

// ---- 3. Through a NATS cluster ----

// One repetition's blast through one path, bridge and bare anchor.
struct PathBlast {
  int rep = 0;
  double bridge = 0, bridge_cpu_us = 0, bare = 0;
};

// Per path (the single server, the cluster with replicas 1, with replicas
// 3): the blasts and the latency runs of every repetition that completed.
struct ClusterSection {
  std::string not_measured;  // why, when the cluster did not start
  std::vector<std::string> paths;
  std::vector<std::vector<PathBlast>> blasts;
  std::vector<std::vector<FanRun>> fans;
};
ClusterSection cluster_section(Context& ctx);

// ---- History replay ----

// One repetition: kvnfeed blasts history_updates through kvnbridge, its
// history stream on the single server, to one consumer reading live; then
// one consumer replays the blast from a tenth into it to its end at full
// speed, a request per record.
struct HistoryRun {
  int rep = 0;
  uint64_t live_updates = 0, replay_updates = 0;
  double live = 0, replay = 0;  // updates/s from the first to the last
  double stretch_s = 0;         // the replayed stretch, recorded seconds
  double first_after_ms = 0;    // the replay's first request to its first update
  double max_gap_ms = 0;        // the replay's longest pause between two updates
  int closed = 0, failed = 0;   // replays that ended at the end time, with an error
  uint64_t stored_messages = 0, stored_bytes = 0;  // the stream once settled
  bool ok() const { return live > 0 && replay > 0; }
  double bytes_per_message() const {
    return stored_messages ? static_cast<double>(stored_bytes) / stored_messages : 0;
  }
};
// The repetitions that completed.
std::vector<HistoryRun> history_section(Context& ctx);

// ---- Bridge takeover ----

// One repetition: two bridges of one record set, the holder killed while
// takeover_consumers consumers take takeover_rate updates/s through NATS.
struct TakeoverRun {
  int rep = 0;
  int started = 0;               // consumers
  std::vector<double> first_ms;  // per consumer: kill to the new bridge's first image
  std::vector<double> fresh_ms;  // per consumer: kill to every record fresh again
  int stale = 0;                 // stale notices, all consumers together
  double kill_late_ms = 0;       // the kill after its planned instant
  bool ok() const { return started > 0 && static_cast<int>(fresh_ms.size()) == started; }
  Summary first() const { return summarize(first_ms); }
  // Until every consumer's records were fresh: the last consumer's time.
  double all_fresh() const { return summarize(fresh_ms).hi; }
};
// The repetitions where every consumer saw the new bridge.
std::vector<TakeoverRun> takeover_section(Context& ctx);

}  // namespace kvn_bench

#endif
