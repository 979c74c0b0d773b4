// The results file of the fan-out benchmark, fanout.md: what every section
// measured, its tables of medians with their spread, and the machine with
// its load at the start and the end of the run.
//
// Threads: the parent's main thread, once the measurements are done.
#ifndef KVN_BENCH_FANOUT_REPORT_H
#define KVN_BENCH_FANOUT_REPORT_H

#include "fanout_measure.h"

#include <string>
#include <vector>

namespace kvn_bench {

struct Report {
  std::string load_at_start, load_at_end;
  std::vector<PublishPair> pubs;  // section 1, the repetitions that completed
  double blast_frame_bytes = 0;   // the bridge's frames of the blast, on average
  std::vector<RateSection> sections;
  bool cluster = false;  // section 3 was asked for
  ClusterSection cluster_runs;
  bool history = false;  // the history section was asked for
  std::vector<HistoryRun> history_runs;
  bool takeover = false;  // the takeover section was asked for
  std::vector<TakeoverRun> takeover_runs;
};

// Writes o.out_dir/fanout.md; false with a message on stderr when it cannot.
bool write_report(const Options& o, const Report& r);

}  // namespace kvn_bench

#endif
