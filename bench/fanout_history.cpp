// The history section of the fan-out benchmark: kvnbridge keeps its history
// stream on the single server while kvnfeed blasts updates through it to a
// consumer reading live through NATS; then a consumer replays a stretch of
// what the stream stored at full speed. Both rates in each repetition, with
// the server's storage per stored frame (fanout_measure.h).
#include "fanout_measure.h"

#include "kvnfeed_process.h"

#include <cinttypes>
#include <cstdio>

namespace kvn_bench {

namespace {

const int64_t kSecond = 1000000000;

// Waits until the stream's message count stays put for half a second (the
// server has stored what it was sent), at most 20 s; its last reading.
HistoryStream settled_stream(const std::string& url) {
  HistoryStream last = history_stream(url, false);
  const int64_t give_up = mono_ns() + 20 * kSecond;
  while (mono_ns() < give_up) {
    sleep_until(mono_ns() + kSecond / 2);
    const HistoryStream now = history_stream(url, false);
    if (now.found && now.messages == last.messages) return now;
    last = now;
  }
  return last;
}

std::string seconds_text(double s) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.6f", s);
  return buf;
}

HistoryRun history_run(Context& ctx, int rep) {
  const Options& o = ctx.opt;
  HistoryRun run;
  run.rep = rep;
  // The blast starts once the bridge watches every record, that is once the
  // live consumer joined them all (the bridge carries on demand only here).
  KvnfeedProcess feed({"--service", std::string(kService) + ":" + std::to_string(o.instruments),
                       "--rate", "0", "--blast", std::to_string(o.history_updates), "--blast-after",
                       std::to_string(o.instruments)});
  if (feed.address().empty()) return run;
  BridgeSetup setup;
  setup.all_records = false;
  setup.history = true;
  setup.log_name = "kvnbridge-history.log";
  // Within the 256 MB of file storage the loopback server grants
  // (nats_server.h), which refuses a stream asking for the default 1 GiB.
  setup.extra = {"--history-max-bytes", "128M"};
  BridgeProcess bridge(ctx.dir, ctx.single, feed.address(), o.instruments, o.nats_send, setup);
  if (!bridge.ok()) return run;
  const std::string entry = ctx.single.entries[0];
  RoleProcess live(ctx.self, blast_consumer_args(entry, o.instruments, o.history_updates));
  const std::string live_line = live.result(mono_ns() + 120 * kSecond);
  const double live_s = word_value(live_line, "seconds");
  run.live_updates = static_cast<uint64_t>(word_value(live_line, "updates"));
  if (live_s <= 0 || run.live_updates < 2) {
    fprintf(stderr, "fanout: the live consumer of the history run: %s\n",
            live_line.empty() ? live.ending().c_str() : live_line.c_str());
    return run;
  }
  run.live = static_cast<double>(run.live_updates - 1) / live_s;
  const HistoryStream stored = settled_stream(ctx.single.listen_url);
  run.stored_messages = stored.messages;
  run.stored_bytes = stored.bytes;
  // The stretch: from a tenth into the blast to half a second past its end,
  // an end time already passed when the replay asks.
  const double first = word_value(live_line, "first_unix"),
               last = word_value(live_line, "last_unix");
  const double from = first + 0.1 * (last - first), to = last + 0.5;
  run.stretch_s = to - from;
  sleep_until(mono_ns() + kSecond);
  RoleProcess replay(
      ctx.self, replay_consumer_args(entry, o.instruments, seconds_text(from), seconds_text(to)));
  const std::string line = replay.result(mono_ns() + 120 * kSecond);
  const double replay_s = word_value(line, "seconds");
  run.replay_updates = static_cast<uint64_t>(word_value(line, "updates"));
  run.closed = static_cast<int>(word_value(line, "closed"));
  run.failed = static_cast<int>(word_value(line, "failed"));
  run.first_after_ms = word_value(line, "first_after_ms");
  run.max_gap_ms = word_value(line, "max_gap_ms");
  if (replay_s > 0 && run.replay_updates > 1)
    run.replay = static_cast<double>(run.replay_updates - 1) / replay_s;
  else
    fprintf(stderr, "fanout: the replaying consumer: %s\n",
            line.empty() ? replay.ending().c_str() : line.c_str());
  return run;
}

}  // namespace

std::vector<HistoryRun> history_section(Context& ctx) {
  std::vector<HistoryRun> runs;
  for (int rep = 0; rep < ctx.opt.reps; ++rep) {
    const HistoryRun r = history_run(ctx, rep);
    printf("history, rep %d: live %.0f updates/s (%" PRIu64
           " updates), replay at full speed %.0f updates/s (%" PRIu64
           " updates over %.2f s recorded, %d of %d replays closed, %d failed, first update "
           "%.0f ms after the requests, longest pause %.0f ms), replay/live %.2f; stream %" PRIu64
           " messages, %.0f bytes each\n",
           rep + 1, r.live, r.live_updates, r.replay, r.replay_updates, r.stretch_s, r.closed,
           ctx.opt.instruments, r.failed, r.first_after_ms, r.max_gap_ms,
           r.live > 0 ? r.replay / r.live : 0, r.stored_messages, r.bytes_per_message());
    fflush(stdout);
    if (r.ok()) runs.push_back(r);
  }
  return runs;
}

}  // namespace kvn_bench
