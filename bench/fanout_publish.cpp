// Section 1 of the fan-out benchmark, the publishing rates: a blast of
// kvnfeed through kvnbridge counted at a subscriber, the bare libnats
// publisher sending the bridge's own frames as the anchor, and the same
// blast into one RT_Consumer straight from kvnfeed (fanout_measure.h).
#include "fanout_measure.h"

#include "kvnfeed_process.h"

#include <cinttypes>
#include <cstdio>

namespace kvn_bench {

namespace {

const int64_t kSilence = int64_t(3) * 1000000000, kLimit = int64_t(90) * 1000000000;

std::vector<std::string> blast_feed_args(const Options& o) {
  return {"--service",     std::string(kService) + ":" + std::to_string(o.instruments),
          "--rate",        "0",
          "--blast",       std::to_string(o.blast),
          "--blast-after", std::to_string(o.instruments)};
}

// The same blast into one RT_Consumer connected to kvnfeed: what the feed
// and the library deliver on this machine without the bridge. Updates/s;
// -1 when kvnfeed did not start.
double consumer_blast(Context& ctx) {
  const Options& o = ctx.opt;
  KvnfeedProcess feed(blast_feed_args(o));
  if (feed.address().empty()) return -1;
  RoleProcess consumer(ctx.self, blast_consumer_args(feed.address(), o.instruments, o.blast));
  const std::string line = consumer.result(mono_ns() + kLimit);
  const double s = word_value(line, "seconds");
  return s > 0 ? (word_value(line, "updates") - 1) / s : 0;
}

}  // namespace

BridgeBlast bridge_blast(Context& ctx, const Bus& bus) {
  const Options& o = ctx.opt;
  BridgeBlast b;
  FrameCounter counter(bus.listen_url);
  KvnfeedProcess feed(blast_feed_args(o));
  if (!counter.ok() || feed.address().empty()) return b;
  BridgeProcess bridge(ctx.dir, bus, feed.address(), o.instruments, o.nats_send);
  if (!bridge.ok()) return b;
  b.started = true;
  // Its processor time from the first frame of the blast on.
  counter.wait(1, kSilence, mono_ns() + kLimit);
  const double cpu0 = process_cpu_s(bridge.pid());
  const uint64_t first = counter.count();
  const uint64_t n = counter.wait(o.blast, kSilence, mono_ns() + kLimit);
  if (n < o.blast)
    fprintf(stderr, "fanout: the bridge published %" PRIu64 " of %" PRIu64 " updates (%s)\n", n,
            o.blast, bus.name.c_str());
  if (n > first)
    b.cpu_us = (process_cpu_s(bridge.pid()) - cpu0) * 1e6 / static_cast<double>(n - first);
  b.rate = counter.rate();
  b.frames = counter.kept();
  return b;
}

BareBlast bare_blast(Context& ctx, const Bus& bus, const std::string& frames_path) {
  const Options& o = ctx.opt;
  BareBlast b;
  FrameCounter counter(bus.listen_url);
  if (!counter.ok()) return b;
  RoleProcess pub(ctx.self,
                  bare_publisher_args(bus.bridge_urls[0], frames_path, o.blast, 0, 0, o.nats_send));
  counter.wait(o.blast, kSilence, mono_ns() + kLimit);
  b.rate = counter.rate();
  const std::string line = pub.result(mono_ns() + kLimit);
  const double s = word_value(line, "seconds"), published = word_value(line, "published");
  b.publisher_side = s > 0 ? published / s : 0;
  b.cpu_us = published > 0 ? word_value(line, "cpu") * 1e6 / published : 0;
  return b;
}

PublishPair publish_rates(Context& ctx, std::vector<KeptFrame>* blast_frames) {
  PublishPair p;
  BridgeBlast bridge = bridge_blast(ctx, ctx.single);
  p.bridge = bridge.rate;
  p.bridge_cpu_us = bridge.cpu_us;
  if (!bridge.started) return p;
  if (blast_frames->empty()) *blast_frames = std::move(bridge.frames);
  p.consumer = consumer_blast(ctx);
  if (p.consumer < 0) {
    p.consumer = 0;
    return p;
  }
  const std::string path = ctx.dir.path() + "/blast.frames";
  if (blast_frames->empty() || !write_frames(path, *blast_frames)) return p;
  const BareBlast bare = bare_blast(ctx, ctx.single, path);
  p.bare = bare.rate;
  p.bare_publisher_side = bare.publisher_side;
  p.bare_cpu_us = bare.cpu_us;
  return p;
}

}  // namespace kvn_bench
