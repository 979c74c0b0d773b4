// The bridge takeover section of the fan-out benchmark: two kvnbridge
// processes for the same kvnfeed and record set on the single server, one
// holding the set's lease, the other standing by; while a paced flow of
// updates reaches N consumer processes through NATS, the holder is killed
// with SIGKILL, and each consumer measures from that instant to the first
// image of the new holder and to every one of its records being fresh again
// (an update after that image). Every repetition starts afresh
// (fanout_measure.h).
#include "fanout_measure.h"

#include "kvnfeed_process.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

namespace kvn_bench {

namespace {

const int64_t kMs = 1000000;
const char kLeaseBucket[] = "KVN_BRIDGES";

// One bridge of the set, ready once it logged ready_text.
std::unique_ptr<BridgeProcess> set_bridge(Context& ctx, const std::string& feed,
                                          const std::string& log_name,
                                          const std::string& ready_text) {
  BridgeSetup setup;
  setup.log_name = log_name;
  setup.ready_text = ready_text;
  setup.extra = {"--set",      "bench",         "--lease-bucket",
                 kLeaseBucket, "--takeover-ms", std::to_string(ctx.opt.takeover_ms)};
  return std::unique_ptr<BridgeProcess>(
      new BridgeProcess(ctx.dir, ctx.single, feed, ctx.opt.instruments, ctx.opt.nats_send, setup));
}

TakeoverRun takeover_run(Context& ctx, int rep) {
  const Options& o = ctx.opt;
  TakeoverRun run;
  run.rep = rep;
  // A set whose lease is nobody's: the last repetition's survivor deleted
  // its entry on stopping, and the bucket goes too.
  delete_bucket(ctx.single.listen_url, kLeaseBucket);
  const int64_t setup_ns = int64_t(3000 + 150 * o.takeover_consumers) * kMs;
  const int64_t after_ns = int64_t(o.takeover_ms + 8000) * kMs;
  // Each bridge's connection gets its own paced blast once it watches
  // every record: the holder's from the start, the standby's once it took
  // over; both last past the consumers' end.
  const double blast_s = static_cast<double>(2 * setup_ns + after_ns) / 1e9 + 5;
  char blast[64];
  snprintf(blast, sizeof blast, "%" PRIu64 ":%g", static_cast<uint64_t>(o.takeover_rate * blast_s),
           o.takeover_rate);
  KvnfeedProcess feed({"--service", std::string(kService) + ":" + std::to_string(o.instruments),
                       "--rate", "0", "--blast", blast, "--blast-after",
                       std::to_string(o.instruments), "--stamp", "--write-stamp"});
  if (feed.address().empty()) return run;
  std::unique_ptr<BridgeProcess> holder =
      set_bridge(ctx, feed.address(), "kvnbridge-holder.log", "kvnbridge carrying");
  if (!holder->ok()) return run;
  std::unique_ptr<BridgeProcess> standby =
      set_bridge(ctx, feed.address(), "kvnbridge-standby.log", "kvnbridge standing by");
  if (!standby->ok()) {
    // What the holder said meanwhile, for the reason.
    std::ifstream log(ctx.dir.path() + "/kvnbridge-holder.log");
    fprintf(stderr, "fanout: the holder's log:\n%s\n",
            std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    return run;
  }
  // The holder renews every third of the lease time; each repetition kills
  // it at another point of that cycle (counted from its start), since the
  // standby's wait depends on it.
  const int64_t phase_ns = int64_t(o.takeover_ms) * kMs / 3 * rep / o.reps;
  const int64_t kill_ns = mono_ns() + setup_ns + phase_ns, end_ns = kill_ns + after_ns;
  std::vector<std::unique_ptr<RoleProcess>> consumers;
  for (int i = 0; i < o.takeover_consumers; ++i)
    consumers.emplace_back(new RoleProcess(
        ctx.self, takeover_consumer_args(ctx.single.entries[0], o.instruments, kill_ns, end_ns)));
  run.started = o.takeover_consumers;
  sleep_until(kill_ns);
  run.kill_late_ms = static_cast<double>(mono_ns() - kill_ns) / kMs;
  holder->kill();
  for (auto& c : consumers) {
    const std::string line = c->result(end_ns + int64_t(20000) * kMs);
    const double first = word_value(line, "first_ms"), fresh = word_value(line, "fresh_ms");
    run.stale += static_cast<int>(word_value(line, "stale"));
    if (first > 0 && fresh > 0) {
      run.first_ms.push_back(first);
      run.fresh_ms.push_back(fresh);
    } else {
      fprintf(
          stderr, "fanout: a takeover consumer %s\n",
          line.empty() ? ("gave no result, " + c->ending()).c_str() : ("said: " + line).c_str());
    }
  }
  return run;
}

}  // namespace

std::vector<TakeoverRun> takeover_section(Context& ctx) {
  std::vector<TakeoverRun> runs;
  for (int rep = 0; rep < ctx.opt.reps; ++rep) {
    TakeoverRun r = takeover_run(ctx, rep);
    if (r.ok())
      printf(
          "takeover, rep %d: --takeover-ms %d; from the kill to the new bridge's first image "
          "%.0f ms (consumers %.0f-%.0f), to every record fresh at every consumer %.0f ms; "
          "%d stale notices; killed %.1f ms late\n",
          rep + 1, ctx.opt.takeover_ms, r.first().median, r.first().lo, r.first().hi, r.all_fresh(),
          r.stale, r.kill_late_ms);
    else
      printf("takeover, rep %d: %zu of %d consumers saw the new bridge\n", rep + 1,
             r.first_ms.size(), r.started);
    fflush(stdout);
    if (r.ok()) runs.push_back(std::move(r));
  }
  return runs;
}

}  // namespace kvn_bench
