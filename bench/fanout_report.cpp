// The fan-out benchmark's results file (fanout_report.h).
#include "fanout_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <functional>

namespace kvn_bench {

namespace {

// The median over repetitions of a figure of a run (itself a median over its
// receivers unless f says otherwise).
template <typename F>
Summary over_runs(const std::vector<FanRun>& runs, F f) {
  // Applies f to each run and summarizes the values, giving the median and the lowest-highest
  // spread over repetitions.
  return summarize(runs, f);
}

// f(a) / f(b) for each repetition where both completed, then their median
// (spread).
template <typename T, typename F>
std::string per_rep_ratio(const std::vector<T>& a, const std::vector<T>& b, F f,
                          const char* fmt = "%.2f") {
  // Every pair of a and b is tried, and only pairs with equal rep yield a ratio. So a repetition
  // missing from either side is skipped, as is one whose divisor figure is 0 or below. Example: a
  // has reps 1, 2 and 3, and b has reps 1 and 3; the median is taken over two ratios. With none,
  // the cell reads "not measured".
  std::vector<double> v;
  for (const T& x : a)
    for (const T& y : b) {
      const double below = f(y);
      if (x.rep == y.rep && below > 0) v.push_back(f(x) / below);
    }
  return v.empty() ? std::string("not measured") : show(summarize(v), fmt);
}

// The median over a run's receivers of g.
std::function<double(const FanRun&)> med(double (*g)(const Received&)) {
  // Captures the function pointer g by value. The result fits over_runs and per_rep_ratio, so each
  // run's own receiver median becomes the value summarized over runs.
  return [g](const FanRun& r) { return r.over_receivers(g).median; };
}

// Each column is summarized over every PublishPair in r.pubs. The bridge / bare ratio is divided
// inside each pair before the median, so both figures come from the same repetition.
void write_publishing(FILE* f, const Options& o, const Report& r) {
  const std::vector<PublishPair>& pubs = r.pubs;
  fprintf(
      f,
      "## 1. Publishing rate: the bridge against bare libnats\n\n"
      "kvnfeed blasts %" PRIu64
      " updates of %d records as fast as the socket takes them into\n"
      "kvnbridge; a libnats subscriber counts the update frames on the record subjects\n"
      "(rate from the first to the last). Anchor, in the same repetition: one libnats\n"
      "publisher process publishing as many of the bridge's own frames (captured from\n"
      "that run, %.0f bytes on average) as fast as it can, counted by the same\n"
      "subscriber. The bridge's processor time counts from its first frame of the blast.\n\n"
      "| Measure | Median (spread) | Aim |\n|---|---|---|\n"
      "| Bridge, update frames/s | %s | |\n"
      "| Bare libnats publisher, frames/s at the subscriber | %s | anchor |\n"
      "| Bare libnats publisher, frames/s at the publisher (publish calls and flush) | %s | |\n"
      "| Bridge / bare, per repetition | %s | >= 0.80 |\n"
      "| Bridge, processor time per frame (us, all its threads) | %s | |\n"
      "| Bare publisher, processor time per frame (us) | %s | |\n"
      "| One RT_Consumer taking the same blast straight from kvnfeed, updates/s | %s | "
      "what the feed delivers |\n\n",
      o.blast, o.instruments, r.blast_frame_bytes,
      show(summarize(pubs, [](const PublishPair& p) { return p.bridge; }), "%.0f").c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.bare; }), "%.0f").c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.bare_publisher_side; }), "%.0f")
          .c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.bridge / p.bare; }), "%.2f").c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.bridge_cpu_us; }), "%.2f").c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.bare_cpu_us; }), "%.2f").c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.consumer; }), "%.0f").c_str());
}

// sec.fans[i] is printed with o.fans[i] as its N, so the two must share order and length. Rows
// come in the order sec.fans holds the modes.
void write_fan_section(FILE* f, const Options& o, const RateSection& sec) {
  fprintf(f,
          "## 2. Fan-out to N consumer processes, %g updates/s per consumer\n\n"
          "Each connection of kvnfeed that watches all %d records gets a paced blast of\n"
          "%g updates/s spread over them, evenly spaced, each update written in a block of\n"
          "its own with the time it was handed to the socket (its write stamp). Every\n"
          "consumer subscribes to all the records. Window %g s per run, after the receivers\n"
          "started and took their images. Per run, the median over its consumers; then the\n"
          "median of the runs (spread).\n"
          "- direct: RT_Consumer connected to kvnfeed (each its own connection and blast).\n"
          "- nats: RT_Consumer with a nats:// entry; kvnbridge carries the records (one\n"
          "  connection to kvnfeed, one blast) and publishes every update as a frame.\n"
          "- bare libnats (anchor): one libnats publisher process (connected as the bridge\n"
          "  is) sending the bridge's own frames (captured at this load, %.0f bytes on\n"
          "  average; the bridge published %.0f frames/s then) evenly spaced at the same\n"
          "  rate, each write-stamped just before its publication; N libnats subscriber\n"
          "  processes that decode each frame and read its stamp.\n\n"
          "Latency: from the write stamp to the callback (consumers) or to the decoded frame\n"
          "(bare subscribers), us; for nats it spans kvnfeed -> kvnbridge -> nats-server ->\n"
          "consumer. CPU/update: processor time of the receiving process (all its threads,\n"
          "getrusage) over the window per update received, us. Feed streams: kvnfeed's record\n"
          "subscriptions divided by the records (its \"stats\" line, watches=); feed\n"
          "connections: its open connections as the window opens; feed KB/s: bytes it wrote\n"
          "per second over the window. CPU s/s: processor seconds per second of kvnfeed,\n"
          "kvnbridge, nats-server and the bare publisher over the window (from /proc, 10 ms\n"
          "ticks).\n\n"
          "| N | Mode | Runs | Updates/s per consumer | CPU us/update | p50 us | p99 us | worst "
          "consumer p99 us | Feed streams | Feed connections | Feed KB/s | CPU s/s feed / "
          "bridge / nats-server / publisher |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n",
          sec.rate, o.instruments, sec.rate, o.seconds, sec.frame_bytes, sec.captured_rate);
  for (size_t i = 0; i < sec.fans.size(); ++i) {
    for (const ModeRuns& m : sec.fans[i]) {
      const std::vector<FanRun>& runs = m.runs;
      // A mode with no completed run still gets a row marked not measured, so each fan-out shows
      // all its modes.
      if (runs.empty()) {
        fprintf(f, "| %d | %s | 0 | not measured | | | | | | | | |\n", o.fans[i],
                mode_name(m.mode));
        continue;
      }
      // The strings from show() live until fprintf returns, so their c_str() pointers stay valid
      // inside the ternaries. The worst-consumer column takes each run's highest receiver p99
      // before the median over runs. In bare mode the frames come from the bare publisher, so the
      // feed columns print "-". The four CPU figures are plain medians without a spread.
      fprintf(
          f,
          "| %d | %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %.2f / %.2f / %.2f / %.2f "
          "|\n",
          o.fans[i], mode_name(m.mode), runs.size(),
          show(over_runs(runs, med(rate_of)), "%.0f").c_str(),
          show(over_runs(runs, med(cpu_of)), "%.2f").c_str(),
          show(over_runs(runs, med(p50_of))).c_str(), show(over_runs(runs, med(p99_of))).c_str(),
          show(over_runs(runs, [](const FanRun& r) { return r.over_receivers(p99_of).hi; }))
              .c_str(),
          m.mode == Mode::BARE
              ? "-"
              : show(over_runs(runs, [](const FanRun& r) { return r.feed_streams; }), "%.1f")
                    .c_str(),
          m.mode == Mode::BARE
              ? "-"
              : show(over_runs(runs, [](const FanRun& r) { return double(r.feed_open); }), "%.0f")
                    .c_str(),
          m.mode == Mode::BARE
              ? "-"
              : show(over_runs(runs, [](const FanRun& r) { return r.feed_kbps; }), "%.0f").c_str(),
          over_runs(runs, [](const FanRun& r) { return r.feed_cpu; }).median,
          over_runs(runs, [](const FanRun& r) { return r.bridge_cpu; }).median,
          over_runs(runs, [](const FanRun& r) { return r.nats_cpu; }).median,
          over_runs(runs, [](const FanRun& r) { return r.publisher_cpu; }).median);
    }
  }
  // Ratios within a repetition, where both of its runs completed.
  fprintf(f,
          "\nRatios per repetition, then their median (spread). Aims: a consumer through NATS\n"
          "costs <= 1.5x a direct one in processor time per update; at 16 consumers the feed\n"
          "server carries one stream.\n\n"
          "| N | nats / direct CPU per update | nats / direct p50 | nats / bare p50 | nats / "
          "bare p99 | direct / bare p50 |\n|---|---|---|---|---|---|\n");
  // Indexes 0, 1 and 2 take direct, nats and bare, so each fan-out's ModeRuns must be stored in
  // exactly that order. Each ratio pairs runs of the same repetition through per_rep_ratio.
  for (size_t i = 0; i < sec.fans.size(); ++i) {
    const std::vector<FanRun>&direct = sec.fans[i][0].runs, &nats = sec.fans[i][1].runs,
          &bare = sec.fans[i][2].runs;
    fprintf(f, "| %d | %s | %s | %s | %s | %s |\n", o.fans[i],
            per_rep_ratio(nats, direct, med(cpu_of)).c_str(),
            per_rep_ratio(nats, direct, med(p50_of)).c_str(),
            per_rep_ratio(nats, bare, med(p50_of)).c_str(),
            per_rep_ratio(nats, bare, med(p99_of)).c_str(),
            per_rep_ratio(direct, bare, med(p50_of)).c_str());
  }
  fprintf(f, "\n");
}

// Writes the prose first. When the cluster did not start, only the reason follows. Otherwise it
// writes a throughput table and a latency table, one row per path.
void write_cluster(FILE* f, const Options& o, const ClusterSection& c) {
  fprintf(f,
          "## 3. Through a NATS cluster\n\n"
          "The path of the sections above, kvnfeed -> kvnbridge -> NATS -> consumers,\n"
          "through the single nats-server and through a cluster of three nats-server\n"
          "processes (routes and JetStream on 127.0.0.1), every path in each repetition.\n"
          "On the cluster kvnbridge is given every node's URL (it connects to the first)\n"
          "and `--replicas 1` or `--replicas 3`: its image bucket is kept in one or in\n"
          "three copies (the bucket is deleted before each bridge starts, so that each\n"
          "makes it with its own copies). The frames themselves are plain NATS\n"
          "publications either way; the copies concern the bucket writes (at most one per\n"
          "record per `--store-ms`) and the images a joining consumer reads. The counting\n"
          "subscriber connects to another node than the bridge, so that every frame\n"
          "crosses a route; consumer i's nats:// entries list the nodes starting from\n"
          "node i mod 3.\n\n");
  if (!c.not_measured.empty()) {
    fprintf(f, "Not measured: %s.\n\n", c.not_measured.c_str());
    return;
  }
  fprintf(f,
          "Throughput: the blast of section 1 (%" PRIu64
          " updates of %d records), the bridge's update\n"
          "frames/s at the subscriber. Anchor, in the same repetition and through the same\n"
          "path: the bare libnats publisher sending the frames that bridge just published,\n"
          "to the bridge's node, as fast as it can, counted by a subscriber on the same node\n"
          "as the bridge's counter.\n\n"
          "| Path | Runs | Bridge, update frames/s | Bare libnats, frames/s | Bridge / bare, "
          "per repetition | Bridge / bridge through the single server, per repetition | "
          "Bridge, processor time per frame (us) |\n|---|---|---|---|---|---|---|\n",
          o.blast, o.instruments);
  for (size_t i = 0; i < c.paths.size(); ++i) {
    const std::vector<PathBlast>& b = c.blasts[i];
    if (b.empty()) {
      fprintf(f, "| %s | 0 | not measured | | | | |\n", c.paths[i].c_str());
      continue;
    }
    // Bridge / bare is divided within each PathBlast. The next column divides by c.blasts[0] of
    // the same repetition, so the first path must be the single server, whose own row then reads
    // 1.00. Example: a cluster at 80000 frames/s against 100000 through the single server gives
    // 0.80.
    fprintf(
        f, "| %s | %zu | %s | %s | %s | %s | %s |\n", c.paths[i].c_str(), b.size(),
        show(summarize(b, [](const PathBlast& x) { return x.bridge; }), "%.0f").c_str(),
        show(summarize(b, [](const PathBlast& x) { return x.bare; }), "%.0f").c_str(),
        show(summarize(b, [](const PathBlast& x) { return x.bridge / x.bare; }), "%.2f").c_str(),
        per_rep_ratio(b, c.blasts[0], [](const PathBlast& x) { return x.bridge; }).c_str(),
        show(summarize(b, [](const PathBlast& x) { return x.bridge_cpu_us; }), "%.2f").c_str());
  }
  fprintf(f,
          "\nLatency: %d consumer processes with nats:// entries at %g updates/s (the paced\n"
          "blast of section 2, window %g s), from the write stamp to the callback, us;\n"
          "per run the median over the consumers, then the median of the runs (spread).\n"
          "CPU s/s: processor seconds per second of kvnfeed, kvnbridge and the NATS\n"
          "servers (the three nodes together on the cluster) over the window.\n\n"
          "| Path | Runs | Updates/s per consumer | CPU us/update | p50 us | p99 us | worst "
          "consumer p99 us | p50 / single server p50 | p99 / single server p99 | CPU s/s feed / "
          "bridge / NATS servers |\n|---|---|---|---|---|---|---|---|---|---|\n",
          o.cluster_consumers, o.cluster_rate, o.seconds);
  for (size_t i = 0; i < c.paths.size(); ++i) {
    const std::vector<FanRun>& runs = c.fans[i];
    if (runs.empty()) {
      fprintf(f, "| %s | 0 | not measured | | | | | | | |\n", c.paths[i].c_str());
      continue;
    }
    // Mirrors a row of section 2. The p50 and p99 ratios use c.fans[0], the first path's runs, of
    // the same repetition.
    fprintf(
        f, "| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %.2f / %.2f / %.2f |\n",
        c.paths[i].c_str(), runs.size(), show(over_runs(runs, med(rate_of)), "%.0f").c_str(),
        show(over_runs(runs, med(cpu_of)), "%.2f").c_str(),
        show(over_runs(runs, med(p50_of))).c_str(), show(over_runs(runs, med(p99_of))).c_str(),
        show(over_runs(runs, [](const FanRun& r) { return r.over_receivers(p99_of).hi; })).c_str(),
        per_rep_ratio(runs, c.fans[0], med(p50_of)).c_str(),
        per_rep_ratio(runs, c.fans[0], med(p99_of)).c_str(),
        over_runs(runs, [](const FanRun& r) { return r.feed_cpu; }).median,
        over_runs(runs, [](const FanRun& r) { return r.bridge_cpu; }).median,
        over_runs(runs, [](const FanRun& r) { return r.nats_cpu; }).median);
  }
  fprintf(f, "\n");
}

// Either a note that nothing completed, or one table row per measure, each summarized over the
// runs given.
void write_history(FILE* f, const Options& o, const std::vector<HistoryRun>& runs) {
  fprintf(f,
          "## 4. History replay against live delivery\n\n"
          "kvnbridge keeps its history stream (`--history`, file storage, one replica) on the\n"
          "single server, made afresh in each repetition, and carries the records on demand.\n"
          "One consumer process with a nats:// entry joins all %d records in bulk; its joins\n"
          "start kvnfeed's blast of %" PRIu64
          " updates, which it takes live (live: updates/s\n"
          "delivered to its callback from the first to the last, as the blast consumer of\n"
          "section 1). Once the stream's message count has settled, another consumer process\n"
          "replays the blast from a tenth into it to half a second past its end (request\n"
          "options `from=T1 to=T2 speed=0`, a request per record, the end time already past),\n"
          "updates/s delivered to its callback from the first to the last (the image as of\n"
          "T1 not counted). T1 is read on the live consumer's clock, while a frame's recorded\n"
          "time is when the server stored it, which lags the live delivery during a blast.\n"
          "A replay that ends with an error delivers no update and counts in no rate (see\n"
          "the replays closed). Both in each repetition; the ratio per repetition. Storage:\n"
          "the stream's bytes over its messages (JetStream stream info), every stored frame\n"
          "(updates and the images of the joins).\n\n",
          o.instruments, o.history_updates);
  if (runs.empty()) {
    fprintf(f, "Not measured: no repetition completed.\n\n");
    return;
  }
  // row() takes each Summary by value and prints it in fmt next to its side note.
  auto row = [&](const char* what, Summary s, const char* fmt, const char* beside) {
    fprintf(f, "| %s | %s | %s |\n", what, show(s, fmt).c_str(), beside);
  };
  fprintf(f,
          "%zu repetitions completed.\n\n| Measure | Median (spread) | Beside |\n|---|---|---|\n",
          runs.size());
  row("Live through NATS, updates/s", summarize(runs, [](const HistoryRun& r) { return r.live; }),
      "%.0f", "anchor");
  row("Replay at full speed, updates/s",
      summarize(runs, [](const HistoryRun& r) { return r.replay; }), "%.0f", "");
  // Divided within each run before the median, so both rates of a ratio come from the same
  // repetition.
  row("Replay / live, per repetition",
      summarize(runs, [](const HistoryRun& r) { return r.replay / r.live; }), "%.2f", "");
  row("Updates replayed",
      summarize(runs, [](const HistoryRun& r) { return double(r.replay_updates); }), "%.0f", "");
  row("Updates taken live",
      summarize(runs, [](const HistoryRun& r) { return double(r.live_updates); }), "%.0f", "");
  row("Replayed stretch, recorded seconds",
      summarize(runs, [](const HistoryRun& r) { return r.stretch_s; }), "%.2f", "");
  row("Replay: from the first request to the first update, ms",
      summarize(runs, [](const HistoryRun& r) { return r.first_after_ms; }), "%.0f",
      "a request per record, each an ordered JetStream consumer");
  row("Replay: longest pause between two updates, ms",
      summarize(runs, [](const HistoryRun& r) { return r.max_gap_ms; }), "%.0f", "");
  row("Replays closed at the end time (of the records)",
      summarize(runs, [](const HistoryRun& r) { return double(r.closed); }), "%.0f", "");
  // bytes_per_message() gives 0 for a stream with no messages instead of dividing by zero.
  row("Stream storage, bytes per stored frame",
      summarize(runs, [](const HistoryRun& r) { return r.bytes_per_message(); }), "%.1f",
      "stream info: bytes / messages");
  row("Stored frames",
      summarize(runs, [](const HistoryRun& r) { return double(r.stored_messages); }), "%.0f", "");
  fprintf(f, "\n");
}

// Per run, first() is the median of the consumers' first_ms, and all_fresh() is the highest
// fresh_ms. Stale notices are divided by the consumers started: 12 notices over 4 consumers give
// 3.
void write_takeover(FILE* f, const Options& o, const std::vector<TakeoverRun>& runs) {
  fprintf(f,
          "## 5. Bridge takeover\n\n"
          "Two kvnbridge processes for the same kvnfeed, prefix and record set (`--set bench`,\n"
          "`--takeover-ms %d`, the lease bucket made afresh in each repetition), on the\n"
          "single server, both given every record: the first holds the set's lease and\n"
          "publishes, the second stands by. %d consumer processes with nats:// entries take\n"
          "all %d records in bulk while each bridge's connection to kvnfeed gets a paced\n"
          "flow of %g updates/s over the records. The holder is killed with SIGKILL, each\n"
          "repetition at another point of its renewal cycle (a third of the lease time,\n"
          "split evenly among the repetitions); its lease entry then expires the lease\n"
          "time after its last renewal, and the standby tries every 250 ms. Each consumer\n"
          "measures from the kill to the first image after it (the new bridge's answer to\n"
          "its join again) and to every one of its records being fresh again (an update\n"
          "after that image). Per repetition: the median over the consumers of the first\n"
          "figure, and the last consumer's time for the second; then the median of the\n"
          "repetitions (spread).\n\n",
          o.takeover_ms, o.takeover_consumers, o.instruments, o.takeover_rate);
  if (runs.empty()) {
    fprintf(f, "Not measured: no repetition completed.\n\n");
    return;
  }
  fprintf(
      f,
      "%zu repetitions completed.\n\n| Measure | Median (spread) | Beside |\n|---|---|---|\n"
      "| Kill to the new bridge's first image at the consumers, ms | %s | `--takeover-ms "
      "%d` |\n"
      "| Kill to every record fresh again at every consumer, ms | %s | `--takeover-ms %d` |\n"
      "| Stale notices per consumer | %s | |\n\n",
      runs.size(),
      show(summarize(runs, [](const TakeoverRun& r) { return r.first().median; }), "%.0f").c_str(),
      o.takeover_ms,
      show(summarize(runs, [](const TakeoverRun& r) { return r.all_fresh(); }), "%.0f").c_str(),
      o.takeover_ms,
      show(summarize(runs, [](const TakeoverRun& r) { return double(r.stale) / r.started; }),
           "%.0f")
          .c_str());
}

}  // namespace

// The result of mkdir is ignored. A directory that already exists is fine, and any other failure
// shows up as fopen failing. Only that failure returns false.
bool write_report(const Options& o, const Report& r) {
  mkdir(o.out_dir.c_str(), 0755);
  const std::string md = o.out_dir + "/fanout.md";
  FILE* f = fopen(md.c_str(), "w");
  if (!f) {
    fprintf(stderr, "fanout: cannot write %s\n", md.c_str());
    return false;
  }
  // The CPU count is sysconf's online processors. The two load averages come in through the
  // Report.
  fprintf(f,
          "# Fan-out benchmark: kvnfeed -> kvnbridge -> NATS -> consumers\n\n"
          "Produced by `bench_fanout` (bench/fanout.cpp), Release build, every party a process\n"
          "of its own on 127.0.0.1: nats-server (with JetStream), kvnfeed, kvnbridge, and the\n"
          "consumers. Machine: %ld CPUs (%s); load average %s at the start of the run and\n"
          "%s at its end. The machine is shared, so every figure is the median of %d\n"
          "repetitions with the spread (lowest-highest) in brackets, the modes interleaved\n"
          "within each repetition so that a busy stretch hits all of them. kvnbridge and the\n"
          "bare libnats publisher publish with `--nats-send %s`.\n\n",
          sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), r.load_at_start.c_str(),
          r.load_at_end.c_str(), o.reps, o.nats_send.c_str());
  // Sections are always written in this order. Section 1 depends on Options. Every RateSection
  // gets a section 2, so there are none when the list is empty. The last three depend on the
  // Report's own flags.
  if (o.publishing) write_publishing(f, o, r);
  for (const RateSection& sec : r.sections) write_fan_section(f, o, sec);
  if (r.cluster) write_cluster(f, o, r.cluster_runs);
  if (r.history) write_history(f, o, r.history_runs);
  if (r.takeover) write_takeover(f, o, r.takeover_runs);
  fclose(f);
  // The path is printed on standard output only after the file is closed.
  printf("wrote %s\n", md.c_str());
  return true;
}

}  // namespace kvn_bench
