// Section 2 of the fan-out benchmark, fan-out at a paced rate: N receivers
// of one mode (RT_Consumers straight from kvnfeed, RT_Consumers through
// kvnbridge and NATS, or plain libnats subscribers of the bare publisher)
// over one window, with the latency from each update's write stamp, the
// receivers' processor time and what the feed, the bridge and the servers
// spend (fanout_measure.h). The cluster section runs the nats mode through
// its paths with the same function.
#include "fanout_measure.h"

#include "kvnfeed_process.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

namespace kvn_bench {

namespace {

// kvnfeed sending each connection, once it watches every record, a paced
// blast of --rate updates/s lasting `seconds`, every update write-stamped.
std::vector<std::string> paced_feed_args(const Options& o, double seconds) {
  char blast[64];
  snprintf(blast, sizeof blast, "%" PRIu64 ":%g", static_cast<uint64_t>(o.rate * seconds), o.rate);
  return {"--service",     std::string(kService) + ":" + std::to_string(o.instruments),
          "--rate",        "0",
          "--blast",       blast,
          "--blast-after", std::to_string(o.instruments),
          "--stamp",       "--write-stamp"};
}

double servers_cpu_s(const Bus& bus) {
  double sum = 0;
  for (pid_t pid : bus.server_pids) sum += process_cpu_s(pid);
  return sum;
}

}  // namespace

const char* mode_name(Mode m) {
  return m == Mode::DIRECT ? "direct" : m == Mode::NATS ? "nats" : "bare libnats";
}

bool capture_latency_frames(Context& ctx) {
  FrameCounter counter(ctx.single.listen_url);
  KvnfeedProcess feed(paced_feed_args(ctx.opt, 4));
  if (!counter.ok() || feed.address().empty()) return false;
  BridgeProcess bridge(ctx.dir, ctx.single, feed.address(), ctx.opt.instruments, ctx.opt.nats_send);
  if (!bridge.ok()) return false;
  const uint64_t expected = static_cast<uint64_t>(ctx.opt.rate * 3);
  counter.wait(expected, int64_t(3) * 1000000000, mono_ns() + int64_t(20) * 1000000000);
  std::vector<KeptFrame> kept = counter.kept();
  ctx.captured_rate = counter.rate();
  ctx.latency_frames = ctx.dir.path() + "/latency.frames";
  size_t stamped = 0;
  for (const KeptFrame& f : kept) stamped += f.stamp_at >= 0;
  printf("captured %zu frames of the bridge (%zu stamped, %.0f bytes on average), %.0f frames/s\n",
         kept.size(), stamped, average_bytes(kept), ctx.captured_rate);
  return stamped > 0 && write_frames(ctx.latency_frames, kept);
}

FanRun fan_run(Context& ctx, Mode mode, int n, const Bus& bus) {
  const Options& o = ctx.opt;
  FanRun run;
  std::unique_ptr<KvnfeedProcess> feed;
  std::unique_ptr<BridgeProcess> bridge;
  std::unique_ptr<RoleProcess> publisher;
  // Time for every receiver to start, log in and take its images (and, on
  // a cluster, for the bucket to be made again with its copies).
  const int64_t setup_ns = int64_t(2500 + 150 * n) * 1000000 +
                           (mode == Mode::NATS ? int64_t(2000) * 1000000 : 0) +
                           (mode == Mode::NATS && bus.fresh_bucket ? int64_t(1000) * 1000000 : 0);
  const int64_t start = mono_ns() + setup_ns;
  const int64_t end = start + static_cast<int64_t>(o.seconds * 1e9);
  // Every blast lasts past the window, however early its connection came.
  const double blast_s = static_cast<double>(setup_ns) / 1e9 + o.seconds + 1;
  if (mode != Mode::BARE) {
    feed.reset(new KvnfeedProcess(paced_feed_args(o, blast_s)));
    if (feed->address().empty()) return run;
  }
  if (mode == Mode::NATS) {
    bridge.reset(new BridgeProcess(ctx.dir, bus, feed->address(), o.instruments, o.nats_send));
    if (!bridge->ok()) return run;
  }
  std::vector<std::unique_ptr<RoleProcess>> receivers;
  for (int i = 0; i < n; ++i) {
    const std::vector<std::string> args =
        mode == Mode::BARE
            ? bare_subscriber_args(bus.listen_url, start, end)
            : consumer_args(
                  mode == Mode::DIRECT ? feed->address() : bus.entries[i % bus.entries.size()],
                  o.instruments, start, end);
    receivers.emplace_back(new RoleProcess(ctx.self, args));
  }
  run.started = n;
  if (mode == Mode::BARE) {
    // Evenly spaced, as the feed's paced blast reaches the bridge.
    const double seconds = static_cast<double>(end - mono_ns()) / 1e9 + 0.5;
    publisher.reset(new RoleProcess(
        ctx.self, bare_publisher_args(bus.bridge_urls[0], ctx.latency_frames,
                                      static_cast<uint64_t>(seconds * o.rate), 1,
                                      static_cast<int64_t>(1e9 / o.rate), o.nats_send)));
  }
  const pid_t feed_pid = feed ? feed->pid() : -1, bridge_pid = bridge ? bridge->pid() : -1,
              pub_pid = publisher ? publisher->pid() : -1;
  sleep_until(start);
  // Connections and subscriptions as the window opens, when every receiver
  // is in; bytes over the window.
  const std::string stats0 = feed ? feed->control("stats") : std::string();
  const double bytes0 = word_value(stats0, "bytes_written");
  const double f0 = process_cpu_s(feed_pid), b0 = process_cpu_s(bridge_pid),
               s0 = servers_cpu_s(bus), p0 = process_cpu_s(pub_pid);
  const int64_t t0 = mono_ns();
  sleep_until(end);
  const double window = static_cast<double>(mono_ns() - t0) / 1e9;
  run.feed_cpu = (process_cpu_s(feed_pid) - f0) / window;
  run.bridge_cpu = (process_cpu_s(bridge_pid) - b0) / window;
  run.nats_cpu = (servers_cpu_s(bus) - s0) / window;
  run.publisher_cpu = (process_cpu_s(pub_pid) - p0) / window;
  if (feed) {
    const std::string stats = feed->control("stats");
    run.feed_streams = word_value(stats0, "watches") / o.instruments;
    run.feed_open = static_cast<int>(word_value(stats0, "open"));
    run.feed_kbps = (word_value(stats, "bytes_written") - bytes0) / window / 1000;
  }
  for (auto& r : receivers) {
    const std::string line = r->result(end + int64_t(20) * 1000000000);
    const Received got = parse_received(line);
    if (r->ending().compare(0, 6, "signal") == 0)
      fprintf(stderr, "fanout: a %s receiver ended by %s\n", mode_name(mode), r->ending().c_str());
    if (got.ok())
      run.receivers.push_back(got);
    else
      fprintf(
          stderr, "fanout: a %s receiver %s\n", mode_name(mode),
          line.empty() ? ("gave no result, " + r->ending()).c_str() : ("said: " + line).c_str());
  }
  return run;
}

void print_run(const std::string& what, int n, int rep, const FanRun& r) {
  if (!r.ok()) {
    printf("%2d consumers, rep %d, %-12s: %zu of %d receivers completed\n", n, rep + 1,
           what.c_str(), r.receivers.size(), r.started);
    return;
  }
  printf(
      "%2d consumers, rep %d, %-12s: %.0f updates/s, %.2f us CPU/update, p50 %.1f us, p99 %.1f us "
      "(worst %.1f); feed %.1f streams, %d connections, %.0f KB/s, CPU feed %.2f bridge %.2f "
      "nats %.2f pub %.2f\n",
      n, rep + 1, what.c_str(), r.over_receivers(rate_of).median, r.over_receivers(cpu_of).median,
      r.over_receivers(p50_of).median, r.over_receivers(p99_of).median, r.over_receivers(p99_of).hi,
      r.feed_streams, r.feed_open, r.feed_kbps, r.feed_cpu, r.bridge_cpu, r.nats_cpu,
      r.publisher_cpu);
  fflush(stdout);
}

}  // namespace kvn_bench
