// Fan-out through NATS against consumers connected straight to the feed
// server, every party a process of its own on 127.0.0.1:
//
//  1. The bridge's publishing rate: kvnfeed blasts --blast updates for
//     --instruments records as fast as the socket takes them into kvnbridge,
//     which publishes them as frames; a subscriber in this process counts
//     the update frames (first to last arrival). Anchor in the same
//     repetition: a bare libnats publisher process publishing the same number
//     of the bridge's own frames (captured from that run) as fast as it can,
//     counted by the same subscriber. Beside them, the same blast into one
//     RT_Consumer straight from kvnfeed (what the feed and the library
//     deliver without the bridge), and the processor time per frame of the
//     bridge and of the bare publisher. All three interleaved, --reps times.
//  2. Fan-out to 1, 4 and 16 consumer processes (--consumers): each kvnfeed
//     connection watching the --instruments records gets a paced blast of
//     R updates/s spread over them, for each R of --rates (default 2000 and
//     5000), every update written
//     in a block of its own carrying its write stamp (CLOCK_MONOTONIC, the
//     clock of every process on the host). Each consumer is this program
//     re-executed in a consumer role: an RT_Consumer subscribed to every
//     record in bulk whose callback reads two fields, counting updates, their
//     latency from the write stamp and its own processor time (getrusage, all
//     its threads) over one measuring window shared by all consumers. Modes,
//     interleaved in each repetition:
//       direct  the consumers connected to kvnfeed;
//       nats    kvnbridge carries the records, the consumers get them from a
//               nats:// entry (skipped, and said so, when the library refuses
//               the entry or no update arrives);
//       bare    the anchor: one libnats publisher process publishing the
//               bridge's frames (captured from a bridge fed at the same
//               offered load), evenly spaced at the same rate, each stamped
//               just before its publication, and N plain libnats subscriber
//               processes that decode each frame and read its stamp.
//     Beside them: how many streams kvnfeed carries (its record subscriptions
//     over the records, its open connections and the bytes it writes, from
//     its "stats" control line), and the processor time of kvnfeed,
//     kvnbridge and nats-server over the window.
//
//  3. Through a NATS cluster (--no-cluster leaves it out): the blast of 1
//     and the nats mode of 2 (--cluster-consumers, default 4, at
//     --cluster-rate, default 2000 updates/s) through the single server and
//     through a three-node cluster, kvnbridge given every node's URL with
//     --replicas 1 and then 3, the consumers' nats:// entries each starting
//     from another node; the bare publisher through each path as the blast's
//     anchor. Every path in each repetition.
//
//  4. History replay (--no-history leaves it out): kvnbridge with its
//     history stream on the single server carries a blast of
//     --history-updates updates to one consumer reading live through NATS
//     (its rate from the first update to the last); then one consumer
//     replays the blast from a tenth into it to its end at full speed
//     (request options from= to= speed=0, a request per record), its rate
//     likewise; both in each repetition, with the server's stored bytes per
//     stored frame (stream info).
//
//  5. Bridge takeover (--no-takeover leaves it out): two kvnbridge processes
//     for the same kvnfeed and record set (--set, a lease of --takeover-ms,
//     default 3000), one holding the lease, one standing by, and
//     --takeover-consumers consumers (default 4) taking a paced flow of
//     --takeover-rate updates/s (default 2000) through NATS; the holder is
//     killed with SIGKILL, and each consumer measures from the kill to the
//     new holder's first image and to every record of its own fresh again
//     (an update after that image).
//
// --no-publishing and --no-fanout leave out sections 1 and 2.
//
// nats-server runs with JetStream (the bridge keeps its images in a
// key-value bucket) on a free loopback port, the cluster's nodes likewise.
// Writes fanout.md under --out DIR (default bench/results). Medians of
// --reps repetitions (default 3) with their spread.
//
// The program's parts: the child roles this program runs as when
// re-executed (fanout_roles), the parent's processes (fanout_processes),
// the bridge's frames and their counter (fanout_frames), the measured steps
// (fanout_measure.h: fanout_publish, fanout_fan, fanout_cluster) and the
// results file (fanout_report); here the options and the order of the
// sections.
#include "fanout_measure.h"
#include "fanout_report.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace kvn_bench;

namespace {

int parent(Context& ctx) {
  const Options& o = ctx.opt;
  kvn_test::NatsServerOptions server;
  server.jetstream = true;
  const std::string error = ctx.nats.start(server);
  if (!error.empty()) {
    fprintf(stderr, "fanout: nats-server: %s\n", error.c_str());
    return 1;
  }
  ctx.single.name = "single server";
  ctx.single.bridge_urls = {ctx.nats.url()};
  ctx.single.listen_url = ctx.nats.url();
  ctx.single.entries = {"nats://127.0.0.1:" + std::to_string(ctx.nats.port())};
  ctx.single.server_pids = {ctx.nats.pid()};
  Report report;
  report.load_at_start = load_average();
  printf("nats-server on %s; load average %s\n", ctx.nats.url().c_str(),
         report.load_at_start.c_str());
  fflush(stdout);

  // 1. Publishing rates, bridge and bare publisher in turn.
  std::vector<KeptFrame> blast_frames;
  for (int i = 0; i < (o.publishing ? o.reps : 0); ++i) {
    const PublishPair p = publish_rates(ctx, &blast_frames);
    printf(
        "publishing %d: bridge %.0f frames/s (%.2f us CPU/frame), bare libnats %.0f "
        "(publisher side %.0f, %.2f us CPU/frame), bridge/bare %.2f; one consumer straight "
        "from kvnfeed %.0f updates/s\n",
        i + 1, p.bridge, p.bridge_cpu_us, p.bare, p.bare_publisher_side, p.bare_cpu_us,
        p.bare > 0 ? p.bridge / p.bare : 0, p.consumer);
    fflush(stdout);
    if (p.bridge > 0 && p.bare > 0) report.pubs.push_back(p);
  }
  report.blast_frame_bytes = average_bytes(blast_frames);

  // 2. Fan-out, at each offered rate in turn.
  bool nats_mode = o.nats;
  for (double rate : o.fanout ? o.rates : std::vector<double>()) {
    ctx.opt.rate = rate;
    RateSection sec;
    sec.rate = rate;
    const bool have_frames = capture_latency_frames(ctx);
    sec.captured_rate = ctx.captured_rate;
    sec.frame_bytes = average_bytes(read_frames(ctx.latency_frames));
    for (int n : o.fans) {
      std::vector<ModeRuns> modes = {{Mode::DIRECT, {}}, {Mode::NATS, {}}, {Mode::BARE, {}}};
      for (int rep = 0; rep < o.reps; ++rep) {
        for (ModeRuns& m : modes) {
          if ((m.mode == Mode::NATS && !nats_mode) || (m.mode == Mode::BARE && !have_frames))
            continue;
          FanRun r = fan_run(ctx, m.mode, n, ctx.single);
          r.rep = rep;
          print_run(mode_name(m.mode), n, rep, r);
          if (m.mode == Mode::NATS && r.receivers.empty()) {
            printf("the nats mode delivered nothing: not measured further\n");
            nats_mode = false;
          }
          if (r.ok()) m.runs.push_back(std::move(r));
        }
      }
      sec.fans.push_back(std::move(modes));
    }
    report.sections.push_back(std::move(sec));
  }

  // 3. Through a NATS cluster.
  report.cluster = o.cluster && o.nats;
  if (report.cluster) report.cluster_runs = cluster_section(ctx);

  // History replay against live delivery.
  report.history = o.history && o.nats;
  if (report.history) report.history_runs = history_section(ctx);

  // A bridge takeover.
  report.takeover = o.takeover && o.nats;
  if (report.takeover) report.takeover_runs = takeover_section(ctx);
  report.load_at_end = load_average();
  return write_report(o, report) ? 0 : 1;
}

// The positive numbers of a comma-separated list.
template <typename T>
std::vector<T> parse_list(const std::string& s) {
  std::vector<T> out;
  std::istringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (std::atof(item.c_str()) > 0) out.push_back(static_cast<T>(std::atof(item.c_str())));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv + 1, argv + argc);
  const int role = run_role(a);
  if (role >= 0) return role;

  Context ctx;
  ctx.self = self_path();
  Options& o = ctx.opt;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool more = i + 1 < a.size();
    if (a[i] == "--out" && more)
      o.out_dir = a[++i];
    else if (a[i] == "--instruments" && more)
      o.instruments = std::max(1, std::atoi(a[++i].c_str()));
    else if (a[i] == "--rates" && more)
      o.rates = parse_list<double>(a[++i]);
    else if (a[i] == "--seconds" && more)
      o.seconds = std::max(0.5, std::atof(a[++i].c_str()));
    else if (a[i] == "--reps" && more)
      o.reps = std::max(1, std::atoi(a[++i].c_str()));
    else if (a[i] == "--blast" && more)
      o.blast = static_cast<uint64_t>(std::max<long long>(1000, std::atoll(a[++i].c_str())));
    else if (a[i] == "--consumers" && more)
      o.fans = parse_list<int>(a[++i]);
    else if (a[i] == "--no-nats")
      o.nats = false;
    else if (a[i] == "--nats-send" && more && (a[i + 1] == "asap" || a[i + 1] == "batched"))
      o.nats_send = a[++i];
    else if (a[i] == "--cluster")
      o.cluster = true;
    else if (a[i] == "--no-cluster")
      o.cluster = false;
    else if (a[i] == "--cluster-consumers" && more)
      o.cluster_consumers = std::max(1, std::atoi(a[++i].c_str()));
    else if (a[i] == "--cluster-rate" && more && std::atof(a[i + 1].c_str()) > 0)
      o.cluster_rate = std::atof(a[++i].c_str());
    else if (a[i] == "--no-publishing")
      o.publishing = false;
    else if (a[i] == "--no-fanout")
      o.fanout = false;
    else if (a[i] == "--no-history")
      o.history = false;
    else if (a[i] == "--no-takeover")
      o.takeover = false;
    else if (a[i] == "--takeover-ms" && more && std::atoi(a[i + 1].c_str()) >= 300)
      o.takeover_ms = std::atoi(a[++i].c_str());
    else if (a[i] == "--takeover-consumers" && more)
      o.takeover_consumers = std::max(1, std::atoi(a[++i].c_str()));
    else if (a[i] == "--takeover-rate" && more && std::atof(a[i + 1].c_str()) > 0)
      o.takeover_rate = std::atof(a[++i].c_str());
    else if (a[i] == "--history-updates" && more)
      o.history_updates =
          static_cast<uint64_t>(std::max<long long>(1000, std::atoll(a[++i].c_str())));
    else {
      fprintf(stderr,
              "usage: bench_fanout [--out DIR] [--instruments N] [--rates R,R,...] [--seconds S]\n"
              "                    [--reps N] [--blast COUNT] [--consumers N,N,...] [--no-nats]\n"
              "                    [--nats-send asap|batched] [--cluster|--no-cluster]\n"
              "                    [--cluster-consumers N] [--cluster-rate R]\n"
              "                    [--no-publishing] [--no-fanout]\n"
              "                    [--no-history] [--history-updates COUNT]\n"
              "                    [--no-takeover] [--takeover-ms MS] [--takeover-consumers N]\n"
              "                    [--takeover-rate R]\n");
      return 2;
    }
  }
  if (o.fans.empty() || o.rates.empty() || ctx.self.empty()) return 2;
  return parent(ctx);
}
