// What the benchmarks that write result tables share: the steady clock
// they stamp and measure with, the machine and its load for the header of a
// result file, percentiles of latency samples, and the median with its
// spread of repeated measurements.
//
// Threads: plain functions over their arguments; any thread.
#ifndef KVN_BENCH_BENCH_REPORT_H
#define KVN_BENCH_BENCH_REPORT_H

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kvn_bench {

// CLOCK_MONOTONIC nanoseconds: the clock of the feed simulator's stamps,
// shared by every process on the host.
inline int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The first three fields of /proc/loadavg.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 10, "model name") == 0) return line.substr(line.find(':') + 2);
  return "unknown processor";
}

// The p-quantile (0..1) of sorted nanosecond samples, in microseconds; 0
// when there are none.
inline double percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1) + 0.5));
  return static_cast<double>(sorted[i]) / 1000.0;
}

// Median and spread (lowest, highest) of repeated measurements.
struct Summary {
  double median = 0, lo = 0, hi = 0;
};

inline Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.lo = v.front();
  s.hi = v.back();
  return s;
}

template <typename T, typename F>
Summary summarize(const std::vector<T>& runs, F f) {
  std::vector<double> v;
  for (const T& r : runs) v.push_back(f(r));
  return summarize(v);
}

// "median (lowest-highest)", each printed with fmt.
inline std::string show(const Summary& s, const char* fmt = "%.1f") {
  char m[32], lo[32], hi[32];
  snprintf(m, sizeof m, fmt, s.median);
  snprintf(lo, sizeof lo, fmt, s.lo);
  snprintf(hi, sizeof hi, fmt, s.hi);
  return std::string(m) + " (" + lo + "-" + hi + ")";
}

}  // namespace kvn_bench

#endif
