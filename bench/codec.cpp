// Message wire codec throughput.
//
// Corpus: typical update messages generated with a fixed seed: 6 to 20
// fields, FIDs from a realistic spread, values of 1 to 12 bytes, keys of 8 to
// 12 bytes; plus a corpus of 12-field messages for the headline figure. All
// bodies lie back to back in one buffer, as they do in a read buffer.
//
// Decode: RT_Message::deserialize of every body into one message object
// (whose representation's storage the decoder reuses), and the same into a
// message constructed and destroyed per body, as the connection thread does
// for every message it queues. Encode: RT_Message::serialize of every
// message. Anchor: memcpy of the same bodies, one call per body, in the same
// run. Figures are per message and per CPU second; ratios to the memcpy anchor
// follow the table.
#include <benchmark/benchmark.h>
#include <tavo/detail/RT_Message>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace KVN;

const size_t kMessages = 4096;

struct Corpus {
  std::vector<RT_Message> msgs;
  std::vector<unsigned char> bytes;  // the encodings back to back
  std::vector<size_t> offsets;       // start of body i; offsets[n] = bytes.size()
  size_t max_body = 0;

  size_t body_size(size_t i) const { return offsets[i + 1] - offsets[i]; }
};

Corpus make_corpus(unsigned seed, int min_fields, int max_fields) {
  std::mt19937 rng(seed);
  static const char kChars[] = "0123456789.ABCDEFGHIJKLMNOPQRSTUVWXYZ-:";
  auto text = [&](size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = kChars[rng() % (sizeof kChars - 1)];
    return s;
  };
  Corpus c;
  c.offsets.push_back(0);
  for (size_t i = 0; i < kMessages; ++i) {
    RT_Message m;
    m.set_key(text(8 + rng() % 5).c_str()).set_tag(1 + static_cast<int>(rng() % 5000));
    const int n = min_fields + static_cast<int>(rng() % (max_fields - min_fields + 1));
    for (int f = 0; f < n; ++f) {
      // Mostly the low FIDs of quotes and trades, some from the upper range.
      const int fid =
          rng() % 4 ? 1 + static_cast<int>(rng() % 400) : 1000 + static_cast<int>(rng() % 5000);
      m.append(fid, text(1 + rng() % 12).c_str());
    }
    const size_t at = c.bytes.size();
    c.bytes.resize(at + m.size());
    unsigned int written = 0;
    m.serialize(c.bytes.data() + at, &written);
    c.offsets.push_back(c.bytes.size());
    c.max_body = std::max(c.max_body, static_cast<size_t>(written));
    c.msgs.push_back(m);
  }
  return c;
}

const Corpus kMixed = make_corpus(1234, 6, 20);
const Corpus kTwelve = make_corpus(5678, 12, 12);

void set_counters(benchmark::State& state, const Corpus& c) {
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * c.bytes.size());
}

void decode_reused(benchmark::State& state, const Corpus& c) {
  RT_Message m;
  for (auto _ : state)
    for (size_t i = 0; i < kMessages; ++i) {
      benchmark::DoNotOptimize(
          m.deserialize(c.bytes.data() + c.offsets[i], static_cast<unsigned>(c.body_size(i))));
      benchmark::ClobberMemory();
    }
  set_counters(state, c);
}

void decode_fresh(benchmark::State& state, const Corpus& c) {
  for (auto _ : state)
    for (size_t i = 0; i < kMessages; ++i) {
      RT_Message m;
      benchmark::DoNotOptimize(
          m.deserialize(c.bytes.data() + c.offsets[i], static_cast<unsigned>(c.body_size(i))));
      benchmark::ClobberMemory();
    }
  set_counters(state, c);
}

void encode(benchmark::State& state, const Corpus& c) {
  std::vector<unsigned char> out(c.bytes.size());
  for (auto _ : state) {
    unsigned char* w = out.data();
    for (const RT_Message& m : c.msgs) {
      unsigned int written;
      m.serialize(w, &written);
      w += written;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, c);
}

void copy(benchmark::State& state, const Corpus& c) {
  std::vector<unsigned char> out(c.bytes.size());
  for (auto _ : state) {
    for (size_t i = 0; i < kMessages; ++i) {
      std::memcpy(out.data() + c.offsets[i], c.bytes.data() + c.offsets[i], c.body_size(i));
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_counters(state, c);
}

void BM_Decode_Mixed(benchmark::State& s) {
  decode_reused(s, kMixed);
}
void BM_DecodeFresh_Mixed(benchmark::State& s) {
  decode_fresh(s, kMixed);
}
void BM_Encode_Mixed(benchmark::State& s) {
  encode(s, kMixed);
}
void BM_Memcpy_Mixed(benchmark::State& s) {
  copy(s, kMixed);
}
void BM_Decode_12(benchmark::State& s) {
  decode_reused(s, kTwelve);
}
void BM_DecodeFresh_12(benchmark::State& s) {
  decode_fresh(s, kTwelve);
}
void BM_Encode_12(benchmark::State& s) {
  encode(s, kTwelve);
}
void BM_Memcpy_12(benchmark::State& s) {
  copy(s, kTwelve);
}
BENCHMARK(BM_Memcpy_Mixed);
BENCHMARK(BM_Decode_Mixed);
BENCHMARK(BM_DecodeFresh_Mixed);
BENCHMARK(BM_Encode_Mixed);
BENCHMARK(BM_Memcpy_12);
BENCHMARK(BM_Decode_12);
BENCHMARK(BM_DecodeFresh_12);
BENCHMARK(BM_Encode_12);

// Keeps each benchmark's CPU time per message (on this shared machine wall
// time also counts other processes' turns) so that the figures and ratios
// can be printed once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        m_ns[r.benchmark_name()] = r.GetAdjustedCPUTime() / kMessages;
  }

  void print(const char* what, const char* name, const char* anchor, const Corpus& c) const {
    const auto n = m_ns.find(name);
    const auto a = m_ns.find(anchor);
    if (n == m_ns.end() || a == m_ns.end() || a->second <= 0) return;
    const double per_msg = n->second;
    const double mb_s = static_cast<double>(c.bytes.size()) / kMessages / per_msg * 1e3;
    std::printf("%-34s %7.1f ns/msg %6.2f M msg/s %7.0f MB/s  vs memcpy %5.1f ns: ratio %.1f\n",
                what, per_msg, 1e3 / per_msg, mb_s, a->second, per_msg / a->second);
  }

 private:
  std::map<std::string, double> m_ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nmixed corpus: %zu messages, 6-20 fields, %.1f bytes per body on average\n",
              kMessages, static_cast<double>(kMixed.bytes.size()) / kMessages);
  reporter.print("decode (reused message)", "BM_Decode_Mixed", "BM_Memcpy_Mixed", kMixed);
  reporter.print("decode (message per body)", "BM_DecodeFresh_Mixed", "BM_Memcpy_Mixed", kMixed);
  reporter.print("encode", "BM_Encode_Mixed", "BM_Memcpy_Mixed", kMixed);
  std::printf("12-field corpus: %.1f bytes per body on average\n",
              static_cast<double>(kTwelve.bytes.size()) / kMessages);
  reporter.print("decode (reused message)", "BM_Decode_12", "BM_Memcpy_12", kTwelve);
  reporter.print("decode (message per body)", "BM_DecodeFresh_12", "BM_Memcpy_12", kTwelve);
  reporter.print("encode", "BM_Encode_12", "BM_Memcpy_12", kTwelve);
  benchmark::Shutdown();
  return 0;
}
