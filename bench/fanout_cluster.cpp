// Section 3 of the fan-out benchmark, through a NATS cluster: the blast and
// the paced fan-out of the first two sections through the single server and
// through a three-node cluster (kvnbridge given every node's URL, with
// --replicas 1 and then 3; the consumers spread over the nodes), every path
// in each repetition (fanout_measure.h).
#include "fanout_measure.h"

#include <cstdio>

namespace kvn_bench {

namespace {

// The cluster with the bridge's image bucket in `replicas` copies: the
// bridge on node 0 first, counting subscribers on node 1, consumer i's
// entries starting from node i % 3.
Bus cluster_bus(kvn_test::NatsCluster& cluster, int replicas) {
  Bus bus;
  bus.name = "cluster, replicas " + std::to_string(replicas);
  for (int i = 0; i < kvn_test::NatsCluster::SIZE; ++i) {
    bus.bridge_urls.push_back(cluster.node(i).url());
    bus.entries.push_back(cluster.urls("|", i));
    bus.server_pids.push_back(cluster.node(i).pid());
  }
  bus.replicas = replicas;
  bus.fresh_bucket = true;
  bus.listen_url = cluster.node(1).url();
  return bus;
}

}  // namespace

ClusterSection cluster_section(Context& ctx) {
  ClusterSection sec;
  const std::string error = ctx.cluster.start();
  if (!error.empty()) {
    sec.not_measured = "the cluster did not start: " + error.substr(0, error.find('\n'));
    fprintf(stderr, "fanout: NATS cluster: %s\n", error.c_str());
    return sec;
  }
  printf("NATS cluster on %s\n", ctx.cluster.urls(", ").c_str());
  fflush(stdout);
  const std::vector<Bus> buses = {ctx.single, cluster_bus(ctx.cluster, 1),
                                  cluster_bus(ctx.cluster, 3)};
  for (const Bus& bus : buses) sec.paths.push_back(bus.name);
  sec.blasts.resize(buses.size());
  sec.fans.resize(buses.size());
  const std::string frames = ctx.dir.path() + "/path.frames";
  ctx.opt.rate = ctx.opt.cluster_rate;
  for (int rep = 0; rep < ctx.opt.reps; ++rep) {
    for (size_t i = 0; i < buses.size(); ++i) {
      const BridgeBlast bridge = bridge_blast(ctx, buses[i]);
      PathBlast b;
      b.rep = rep;
      b.bridge = bridge.rate;
      b.bridge_cpu_us = bridge.cpu_us;
      // The anchor: the frames this bridge just published, through the
      // same path.
      if (!bridge.frames.empty() && write_frames(frames, bridge.frames))
        b.bare = bare_blast(ctx, buses[i], frames).rate;
      printf(
          "%s, rep %d: bridge %.0f frames/s (%.2f us CPU/frame), bare libnats %.0f, "
          "bridge/bare %.2f\n",
          buses[i].name.c_str(), rep + 1, b.bridge, b.bridge_cpu_us, b.bare,
          b.bare > 0 ? b.bridge / b.bare : 0);
      fflush(stdout);
      if (b.bridge > 0 && b.bare > 0) sec.blasts[i].push_back(b);
    }
    for (size_t i = 0; i < buses.size(); ++i) {
      FanRun r = fan_run(ctx, Mode::NATS, ctx.opt.cluster_consumers, buses[i]);
      r.rep = rep;
      print_run(buses[i].name, ctx.opt.cluster_consumers, rep, r);
      if (r.ok()) sec.fans[i].push_back(std::move(r));
    }
  }
  return sec;
}

}  // namespace kvn_bench
