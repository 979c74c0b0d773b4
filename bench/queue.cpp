// Memory held by the message queue per queued update.
//
// A slow consumer leaves decoded updates in the connection's message queue;
// what each one costs decides how far the queue can grow. This program
// decodes typical updates (2 to 6 fields of 1 to 8 bytes, a 9-byte key, as a
// quote or trade update carries) the way the communication thread does, one
// new message per body in a queue entry, pushes 100,000 of them into a
// MessageQueue and measures the heap in use (mallinfo2) before and after. A
// second corpus carries 12 fields.
//
// Anchor: the same bodies kept as they arrived, each in a std::vector<char>
// in a std::list (the least a queue of undecoded bodies could hold), measured
// the same way in the same run. Rounds alternate queue and anchor; the
// figures are medians over the rounds with their spread (min-max). Beside
// them: the queue's own estimate of what it holds, which the byte limit of
// the queue counts.
#include <tavo/detail/RT_Message>
#include <tavo/private/MessageQueue>

#include <malloc.h>
#include <algorithm>
#include <cstdio>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace KVN;

const size_t kQueued = 100000;
const int kRounds = 7;

std::vector<std::vector<char>> make_bodies(unsigned seed, int min_fields, int max_fields) {
  std::mt19937 rng(seed);
  static const char kDigits[] = "0123456789.";
  std::vector<std::vector<char>> bodies;
  for (size_t i = 0; i < 1000; ++i) {
    RT_Message m;
    m.set_key("KVN.L0042").set_tag(1 + static_cast<int>(rng() % 5000));
    const int n = min_fields + static_cast<int>(rng() % (max_fields - min_fields + 1));
    for (int f = 0; f < n; ++f) {
      std::string v(1 + rng() % 8, ' ');
      for (char& c : v) c = kDigits[rng() % (sizeof kDigits - 1)];
      m.append(
          rng() % 4 ? 1 + static_cast<int>(rng() % 400) : 1000 + static_cast<int>(rng() % 5000),
          v.c_str());
    }
    std::vector<char> b(m.size());
    unsigned int written = 0;
    m.serialize(b.data(), &written);
    bodies.push_back(b);
  }
  return bodies;
}

size_t heap_in_use() {
  return mallinfo2().uordblks;
}

// Heap bytes per queued message for kQueued decoded bodies; *estimate gets
// what the queue's own accounting (the limit in bytes counts it) says.
double queue_bytes(const std::vector<std::vector<char>>& bodies, double* estimate) {
  MessageQueue queue;
  const size_t before = heap_in_use();
  for (size_t i = 0; i < kQueued; ++i) {
    const std::vector<char>& b = bodies[i % bodies.size()];
    QueuedMsgs_t one;
    one.emplace_back(new RT_Message(), clock_type::current());
    one.front()->deserialize(b.data(), static_cast<unsigned>(b.size()));
    queue.push_all(one, 1);
  }
  const size_t after = heap_in_use();
  *estimate = static_cast<double>(queue.depth().bytes) / kQueued;
  return static_cast<double>(after - before) / kQueued;
}

// Heap bytes per body for kQueued bodies kept as they are.
double anchor_bytes(const std::vector<std::vector<char>>& bodies) {
  std::list<std::vector<char>> kept;
  const size_t before = heap_in_use();
  for (size_t i = 0; i < kQueued; ++i) kept.push_back(bodies[i % bodies.size()]);
  const size_t after = heap_in_use();
  return static_cast<double>(after - before) / kQueued;
}

struct Spread {
  double median, lo, hi;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void run(const char* what, const std::vector<std::vector<char>>& bodies) {
  double wire = 0;
  for (const auto& b : bodies) wire += static_cast<double>(b.size());
  wire /= static_cast<double>(bodies.size());
  std::vector<double> q, a;
  double estimate = 0;
  for (int r = 0; r < kRounds; ++r) {
    q.push_back(queue_bytes(bodies, &estimate));
    a.push_back(anchor_bytes(bodies));
  }
  const Spread sq = spread(q), sa = spread(a);
  std::printf(
      "%-26s wire %5.1f B | queued %6.1f B/msg (%.1f-%.1f) | anchor %6.1f B/msg "
      "(%.1f-%.1f) | ratio %.2f | queue's estimate %.1f B/msg\n",
      what, wire, sq.median, sq.lo, sq.hi, sa.median, sa.lo, sa.hi, sq.median / sa.median,
      estimate);
}

}  // namespace

int main() {
  std::printf("%zu messages per round, %d rounds, medians (min-max)\n", kQueued, kRounds);
  run("typical update, 2-6 fields", make_bodies(1234, 2, 6));
  run("12-field update", make_bodies(5678, 12, 12));
  return 0;
}
