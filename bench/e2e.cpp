// The whole consumer over loopback, against the feed simulator running in a
// child process (so its memory and threads stay out of the figures):
//
//  1. Throughput: the simulator replays a pre-compressed stream of updates
//     for 10,000 instruments as fast as the socket takes it into one
//     consumer subscribed to all of them in bulk, whose callback reads two
//     fields of the record. Anchor in the same run: a bare client that logs
//     in, then only reads the same replayed stream from a plain socket and
//     inflates it with zlib (framing walked, nothing decoded).
//  2. Latency: the simulator blasts updates for 1,000 subscribed
//     instruments at fixed offered rates (10k, 100k and 500k updates/s),
//     evenly spaced: update k is built and compressed ahead carrying its
//     scheduled send time start + k/R (CLOCK_MONOTONIC nanoseconds) and is
//     written in a block of its own at that time, so the stamp is the send
//     time. The callback subtracts the stamp from its own reading of the
//     same clock. The first half second after the first update is warm-up.
//  3. Memory: resident set growth of the consumer process for 10,000
//     subscribed records with their images, per record.
//  4. Request to image: one watch request at a time on an idle connection,
//     from `request` to the image's callback (100 requests, each cancelled
//     before the next); and the time `disconnect` takes (20 connections).
//     Both ride on the wake-up pairs between the threads.
//  5. TLS: throughput (1) and latency at 100k updates/s (2) with the
//     consumer reaching the simulator through its front, relaying plain TCP
//     (the anchor) or speaking TLS, interleaved over --tls-rounds rounds
//     (default 3); medians with the range.
//
// Writes bench/results/e2e.md (a table) and bench/results/e2e_latency.png (a
// latency histogram, with gnuplot when it is installed) under the current
// directory, or under --out DIR. Options: --messages N (replayed updates,
// default 2000000), --seconds S (measuring time per rate, default 3); for
// profiling, --latency-only RATE or --throughput-only runs one measurement
// and writes nothing.
#include <feed_sim.h>
#include <market.h>
#include <replay.h>

#include "e2e_transport.h"

#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/DHLogin>
#include <tavo/private/RT_Request>
#include <tavo/private/StreamCodec>
#include <tavo/rt_api>
#include <tavo/rt_fields>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace KVN;
using namespace KVN::kvnfeed;

namespace {

const int kInstruments = 10000;

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long rss_bytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

FeedConfig base_config(int instruments) {
  FeedConfig c;
  c.update_rate = 0;
  c.keepalive_idle_ms = 0;
  c.idle_timeout_ms = 0;
  c.services = {{"KVN1", instruments, {}}};
  c.max_output_bytes = size_t(1) << 30;
  return c;
}

// The simulator in a child process, stopped when this object goes. Made
// while this process runs no other thread (consumers are gone by then).
class SimProcess {
 public:
  explicit SimProcess(const FeedConfig& cfg,
                      const kvn_bench::TransportChoice& transport = kvn_bench::TransportChoice()) {
    int port_pipe[2], stop_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(port_pipe[0]);
      close(stop_pipe[1]);
      FeedSimulator sim(cfg);
      unsigned short port = sim.start() == 0 ? sim.port() : 0;
      auto front = port != 0 ? transport.start_front(port) : nullptr;
      if (transport.kind != kvn_bench::Transport::PLAIN) port = front ? front->port() : 0;
      (void)!write(port_pipe[1], &port, sizeof port);
      char c;
      while (read(stop_pipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      if (front) front->stop();
      sim.stop();
      _exit(0);
    }
    close(port_pipe[1]);
    close(stop_pipe[0]);
    m_stop = stop_pipe[1];
    unsigned short port = 0;
    if (read(port_pipe[0], &port, sizeof port) == sizeof port) m_port = port;
    close(port_pipe[0]);
  }
  ~SimProcess() {
    if (m_stop >= 0) close(m_stop);
    if (m_pid <= 0) return;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
      usleep(10000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  unsigned short port() const { return m_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  pid_t m_pid = -1;
  int m_stop = -1;
  unsigned short m_port = 0;
};

std::vector<std::string> keys(int n) {
  std::vector<std::string> k;
  for (int i = 0; i < n; ++i) k.push_back(instrument_key(i));
  return k;
}

bool connect_consumer(RT_Consumer& c, const std::string& address) {
  if (c.set_connection_info(address.c_str(), "demo", "demo") != RT_NO_ERROR) return false;
  return c.connect() == RT_NO_ERROR;
}

bool subscribe_all(RT_Consumer& c, int n, MesgCB cb, void* closure, std::vector<int>* tags) {
  RT_Request req("KVN1", "");
  if (req.encode_key(keys(n)) != 0) return false;
  return c.request(req, cb, closure, *tags) == RT_NO_ERROR && tags->size() == size_t(n) + 1;
}

// ---- 1. Throughput ----------------------------------------------------------------

struct Throughput {
  uint64_t images = 0;
  uint64_t updates = 0;
  uint64_t target = 0;
  int64_t first_ns = 0, last_ns = 0;
  size_t sink = 0;
};

void throughput_cb(int, const RT_Message* msg, const RT_Record* rec, void* closure) {
  Throughput* t = static_cast<Throughput*>(closure);
  if (msg->is_response()) {
    ++t->images;
    return;
  }
  if (t->updates == 0) t->first_ns = mono_ns();
  // What an application reads: two fields of the image.
  t->sink += rec->get(FIDS::BID_1).size + rec->get(FIDS::ASK_1).size;
  if (++t->updates == t->target) t->last_ns = mono_ns();
}

// Updates per second through the whole consumer, 0 on failure.
double consumer_throughput(
    const std::shared_ptr<const std::string>& recording, size_t messages,
    const kvn_bench::TransportChoice& transport = kvn_bench::TransportChoice()) {
  FeedConfig cfg = base_config(kInstruments);
  cfg.replay = recording;
  cfg.replay_after_requests = kInstruments;  // the images first
  cfg.replay_hold = true;
  SimProcess sim(cfg, transport);
  if (sim.port() == 0) return 0;
  Throughput t;
  t.target = messages;
  double rate = 0;
  {
    RT_Consumer c;
    std::vector<int> tags;
    if (!connect_consumer(c, transport.entry(sim.address())) ||
        !subscribe_all(c, kInstruments, throughput_cb, &t, &tags))
      return 0;
    const int64_t deadline = mono_ns() + int64_t(120) * 1000000000;
    while (t.updates < t.target && mono_ns() < deadline) c.dispatch(100);
    if (t.updates >= t.target && t.last_ns > t.first_ns)
      rate = static_cast<double>(t.updates - 1) * 1e9 / static_cast<double>(t.last_ns - t.first_ns);
    else
      fprintf(stderr, "e2e: consumer got %llu of %zu updates (%llu images)\n",
              static_cast<unsigned long long>(t.updates), messages,
              static_cast<unsigned long long>(t.images));
    c.disconnect();
  }
  return rate;
}

// The anchor: log in (DH, as the simulator demands), then read and inflate
// the replay, walking the message headers only.
double bare_throughput(const std::shared_ptr<const std::string>& recording, size_t messages) {
  FeedConfig cfg = base_config(kInstruments);
  cfg.replay = recording;
  cfg.replay_after_requests = 0;
  cfg.replay_hold = true;
  SimProcess sim(cfg);
  if (sim.port() == 0) return 0;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(sim.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  z_stream zs{};
  inflateInit(&zs);
  std::vector<unsigned char> raw(1 << 20), out(1 << 22);
  size_t raw_len = 0, out_len = 0;
  int phase = 0;  // 0 init message, 1 login reply, 2 updates
  uint64_t count = 0;
  int64_t first_ns = 0, last_ns = 0;
  DhLoginState dh;
  bool failed = false;
  const int64_t deadline = mono_ns() + int64_t(120) * 1000000000;
  while (count < messages && !failed && mono_ns() < deadline) {
    if (raw.size() - raw_len < 65536) raw.resize(raw.size() * 2);
    const ssize_t n = recv(fd, raw.data() + raw_len, raw.size() - raw_len, 0);
    if (n <= 0) break;
    raw_len += static_cast<size_t>(n);
    // Blocks: 2-byte header, bit 3 of the first byte the compression flag,
    // 11 bits of payload length.
    size_t pos = 0;
    while (raw_len - pos >= 2) {
      const size_t len = (size_t(raw[pos] & 0x07) << 8) | raw[pos + 1];
      const bool compressed = (raw[pos] & 0x08) != 0;
      if (raw_len - pos < 2 + len) break;
      const unsigned char* payload = raw.data() + pos + 2;
      if (compressed) {
        zs.next_in = const_cast<unsigned char*>(payload);
        zs.avail_in = static_cast<uInt>(len);
        do {
          if (out.size() - out_len < 65536) out.resize(out.size() * 2);
          zs.next_out = out.data() + out_len;
          zs.avail_out = static_cast<uInt>(out.size() - out_len);
          const int rc = inflate(&zs, Z_SYNC_FLUSH);
          out_len = out.size() - zs.avail_out;
          if (rc != Z_OK && rc != Z_BUF_ERROR) failed = true;
        } while (!failed && zs.avail_out == 0);
      } else {
        if (out.size() - out_len < len) out.resize(out.size() * 2 + len);
        memcpy(out.data() + out_len, payload, len);
        out_len += len;
      }
      pos += 2 + len;
    }
    memmove(raw.data(), raw.data() + pos, raw_len - pos);
    raw_len -= pos;
    // Messages: a kind byte and a 24-bit body length.
    size_t m = 0;
    while (out_len - m >= 4) {
      const size_t body = (size_t(out[m + 1]) << 16) | (size_t(out[m + 2]) << 8) | out[m + 3];
      if (out_len - m < 4 + body) break;
      if (phase == 2) {
        if (out[m] == 'R') {
          if (count == 0) first_ns = mono_ns();
          if (++count == messages) last_ns = mono_ns();
        }
      } else if (phase == 0) {
        RT_Message init;
        ConnectionInfo who;
        who.user = "demo";
        who.passwd = "demo";
        who.host = WORKSTATION_HOST;
        RT_RequestRep req;
        StreamWriter w;
        if (init.deserialize(out.data() + m + 4, static_cast<unsigned>(body)) != RT_NO_ERROR ||
            build_login_request_dh(dh, who, init, &req) != 0 || w.append_request(req) != 0 ||
            w.cut_blocks() != 0) {
          failed = true;
          break;
        }
        const DynBuffer& o = w.output();
        if (send(fd, o.data(), o.size(), 0) != static_cast<ssize_t>(o.size())) failed = true;
        phase = 1;
      } else {
        phase = 2;  // the login reply
      }
      m += 4 + body;
    }
    memmove(out.data(), out.data() + m, out_len - m);
    out_len -= m;
  }
  inflateEnd(&zs);
  close(fd);
  if (count < messages || last_ns <= first_ns) {
    fprintf(stderr, "e2e: bare client got %llu of %zu updates\n",
            static_cast<unsigned long long>(count), messages);
    return 0;
  }
  return static_cast<double>(count - 1) * 1e9 / static_cast<double>(last_ns - first_ns);
}

// ---- 2. Latency ---------------------------------------------------------------------

struct Latency {
  int stamp_fid = 0;
  bool measuring = false;
  uint64_t seen = 0;  // updates before and during the measurement
  uint64_t updates = 0;
  uint64_t missing = 0;
  std::vector<int64_t> ns;
};

void latency_cb(int, const RT_Message* msg, const RT_Record* rec, void* closure) {
  Latency* l = static_cast<Latency*>(closure);
  if (msg->is_response()) return;
  const int64_t now = mono_ns();
  const RT_Field stamp = msg->get(l->stamp_fid);
  (void)(rec->get(FIDS::BID_1).size + rec->get(FIDS::ASK_1).size);
  ++l->seen;
  if (!l->measuring) return;
  ++l->updates;
  if (stamp.size == 0) {
    ++l->missing;
    return;
  }
  l->ns.push_back(now - stamp.to_int64());
}

struct RateResult {
  double offered = 0;
  double delivered = 0;
  double p50_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
  std::vector<int64_t> ns;
};

double percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1) + 0.5));
  return static_cast<double>(sorted[i]) / 1000.0;
}

const int kLatencyInstruments = 1000;
const double kWarmupSeconds = 0.5;

RateResult latency_at(double offered, double seconds,
                      const kvn_bench::TransportChoice& transport = kvn_bench::TransportChoice()) {
  RateResult r;
  r.offered = offered;
  const int instruments = kLatencyInstruments;
  FeedConfig cfg = base_config(instruments);
  cfg.stamp_fid = SIM_DEFAULT_STAMP_FID;
  // Enough for the warm-up, the measurement and a little slack.
  cfg.blast_messages = static_cast<size_t>(offered * (kWarmupSeconds + seconds + 0.3));
  cfg.blast_rate = offered;
  cfg.blast_after_requests = instruments;  // the one bulk request
  cfg.log = [](const std::string& line) {
    if (line.find("blast") != std::string::npos)
      fprintf(stderr, "e2e: simulator: %s\n", line.c_str());
  };
  SimProcess sim(cfg, transport);
  if (sim.port() == 0) return r;
  Latency l;
  l.stamp_fid = cfg.stamp_fid;
  l.ns.reserve(static_cast<size_t>(offered * seconds * 1.2));
  {
    RT_Consumer c;
    std::vector<int> tags;
    if (!connect_consumer(c, transport.entry(sim.address())) ||
        !subscribe_all(c, instruments, latency_cb, &l, &tags))
      return r;
    // Wait for the blast (built after the images), warm up, then measure.
    const int64_t give_up = mono_ns() + int64_t(60) * 1000000000;
    while (l.seen == 0 && mono_ns() < give_up) c.dispatch(100);
    if (l.seen == 0) {
      fprintf(stderr, "e2e: no blasted update at %.0f/s\n", offered);
      return r;
    }
    const int64_t warm = mono_ns() + static_cast<int64_t>(kWarmupSeconds * 1e9);
    while (mono_ns() < warm) c.dispatch(100);
    l.measuring = true;
    const int64_t start = mono_ns();
    const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
    while (mono_ns() < end) c.dispatch(100);
    l.measuring = false;
    r.delivered = static_cast<double>(l.updates) * 1e9 / static_cast<double>(mono_ns() - start);
    c.disconnect();
  }
  if (l.missing)
    fprintf(stderr, "e2e: %llu updates without a stamp\n", (unsigned long long)l.missing);
  std::sort(l.ns.begin(), l.ns.end());
  r.p50_us = percentile(l.ns, 0.50);
  r.p99_us = percentile(l.ns, 0.99);
  r.p999_us = percentile(l.ns, 0.999);
  r.max_us = l.ns.empty() ? 0 : static_cast<double>(l.ns.back()) / 1000.0;
  r.ns.swap(l.ns);
  return r;
}

// ---- 3. Memory ----------------------------------------------------------------------

struct Images {
  uint64_t n = 0;
};
void image_cb(int, const RT_Message* msg, const RT_Record*, void* closure) {
  if (msg->is_response() && msg->is_complete()) ++static_cast<Images*>(closure)->n;
}

double bytes_per_record() {
  SimProcess sim(base_config(kInstruments));
  if (sim.port() == 0) return 0;
  RT_Consumer c;
  if (!connect_consumer(c, sim.address())) return 0;
  c.dispatch(0);
  const long before = rss_bytes();
  Images im;
  std::vector<int> tags;
  if (!subscribe_all(c, kInstruments, image_cb, &im, &tags)) return 0;
  const int64_t deadline = mono_ns() + int64_t(60) * 1000000000;
  while (im.n < uint64_t(kInstruments) && mono_ns() < deadline) c.dispatch(100);
  if (im.n < uint64_t(kInstruments)) return 0;
  const long after = rss_bytes();
  c.disconnect();
  return static_cast<double>(after - before) / kInstruments;
}

// ---- 4. Request to image, disconnect ------------------------------------------------

struct Spread {
  double p50_ms = 0, p90_ms = 0, max_ms = 0;
  int over_20ms = 0;
  size_t n = 0;
};

Spread spread_of(std::vector<int64_t> ns) {
  Spread s;
  std::sort(ns.begin(), ns.end());
  s.n = ns.size();
  s.p50_ms = percentile(ns, 0.50) / 1000.0;
  s.p90_ms = percentile(ns, 0.90) / 1000.0;
  s.max_ms = ns.empty() ? 0 : static_cast<double>(ns.back()) / 1e6;
  for (int64_t v : ns) s.over_20ms += v > 20000000;
  return s;
}

struct FirstImage {
  int64_t at = 0;
};
void first_image_cb(int, const RT_Message* msg, const RT_Record*, void* closure) {
  FirstImage* f = static_cast<FirstImage*>(closure);
  if (msg->is_response() && f->at == 0) f->at = mono_ns();
}

// Request-to-image times and disconnect times; either empty on failure.
void request_and_disconnect(std::vector<int64_t>* to_image, std::vector<int64_t>* disconnect) {
  SimProcess sim(base_config(kLatencyInstruments));
  if (sim.port() == 0) return;
  {
    RT_Consumer c;
    if (!connect_consumer(c, sim.address())) return;
    c.dispatch(0);
    for (int i = 0; i < 100; ++i) {
      FirstImage f;
      int tag = 0;
      const int64_t t0 = mono_ns();
      if (c.request(RT_Request("KVN1", instrument_key(i).c_str()), first_image_cb, &f, &tag) !=
          RT_NO_ERROR)
        return;
      const int64_t give_up = t0 + int64_t(5) * 1000000000;
      while (f.at == 0 && mono_ns() < give_up) c.dispatch(100);
      if (f.at == 0) return;
      to_image->push_back(f.at - t0);
      c.cancel(tag);
    }
  }
  for (int i = 0; i < 20; ++i) {
    RT_Consumer c;
    if (!connect_consumer(c, sim.address())) return;
    c.dispatch(0);
    const int64_t t0 = mono_ns();
    c.disconnect();
    disconnect->push_back(mono_ns() - t0);
  }
}

// ---- Output -------------------------------------------------------------------------

void write_histogram(const std::string& dir, const std::vector<RateResult>& rates) {
  // Log-spaced bins from 1 us to 1 s, ten per decade; the share of each
  // rate's updates per bin.
  const std::string dat = dir + "/e2e_latency.dat";
  FILE* f = fopen(dat.c_str(), "w");
  if (!f) return;
  fprintf(f, "# bin_us");
  for (const RateResult& r : rates) fprintf(f, " share_at_%.0f", r.offered);
  fprintf(f, "\n");
  const int bins = 60;
  std::vector<std::vector<double>> share(rates.size(), std::vector<double>(bins, 0));
  for (size_t i = 0; i < rates.size(); ++i) {
    for (int64_t ns : rates[i].ns) {
      const double us = std::max(1.0, static_cast<double>(ns) / 1000.0);
      const int b = std::min(bins - 1, static_cast<int>(std::log10(us) * 10));
      share[i][b] += 1;
    }
    for (double& s : share[i]) s = rates[i].ns.empty() ? 0 : s / rates[i].ns.size();
  }
  for (int b = 0; b < bins; ++b) {
    fprintf(f, "%.3f", std::pow(10.0, (b + 0.5) / 10.0));
    for (size_t i = 0; i < rates.size(); ++i) fprintf(f, " %.6f", share[i][b]);
    fprintf(f, "\n");
  }
  fclose(f);

  FILE* g = popen("gnuplot 2>/dev/null", "w");
  if (!g) return;
  fprintf(g,
          "set terminal pngcairo size 900,500\n"
          "set output '%s/e2e_latency.png'\n"
          "set title 'Send stamp to callback over loopback (one consumer)'\n"
          "set logscale x\nset xlabel 'latency (us)'\nset ylabel 'share of updates'\n"
          "set grid\nset xrange [1:2000000]\n",
          dir.c_str());
  fprintf(g, "plot ");
  for (size_t i = 0; i < rates.size(); ++i)
    fprintf(g, "%s'%s' using 1:%zu with steps lw 2 title '%.0fk updates/s offered'", i ? ", " : "",
            dat.c_str(), i + 2, rates[i].offered / 1000);
  fprintf(g, "\n");
  const int rc = pclose(g);
  if (rc != 0) fprintf(stderr, "e2e: gnuplot failed (%d); the data is in %s\n", rc, dat.c_str());
}

// ---- 5. TLS ------------------------------------------------------------------------

struct Median {
  double median = 0, low = 0, high = 0;
};

Median median_of(std::vector<double> v) {
  Median m;
  if (v.empty()) return m;
  std::sort(v.begin(), v.end());
  m.median = v[v.size() / 2];
  m.low = v.front();
  m.high = v.back();
  return m;
}

struct TransportFigures {
  std::string name;
  Median throughput;      // updates/s
  Median p50_us, p99_us;  // latency at kTlsLatencyRate
};

const double kTlsLatencyRate = 100000;

// Relayed TCP (the anchor) and TLS, interleaved round by round so that a
// change in the machine's load meets both alike.
std::vector<TransportFigures> transport_figures(const std::shared_ptr<const std::string>& recording,
                                                size_t messages, double seconds, int rounds,
                                                const kvn_bench::TransportChoice& tls) {
  kvn_bench::TransportChoice relay;
  relay.kind = kvn_bench::Transport::RELAY;
  const kvn_bench::TransportChoice* choices[] = {&relay, &tls};
  std::vector<double> tp[2], p50[2], p99[2];
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      tp[i].push_back(consumer_throughput(recording, messages, *choices[i]));
      const RateResult lr = latency_at(kTlsLatencyRate, seconds, *choices[i]);
      p50[i].push_back(lr.p50_us);
      p99[i].push_back(lr.p99_us);
      printf("  round %d, %s: %.0f updates/s; at %.0fk/s p50 %.1f us, p99 %.1f us\n", r + 1,
             choices[i]->name(), tp[i].back(), kTlsLatencyRate / 1000, lr.p50_us, lr.p99_us);
      fflush(stdout);
    }
  }
  std::vector<TransportFigures> out;
  for (int i = 0; i < 2; ++i)
    out.push_back(TransportFigures{choices[i]->name(), median_of(tp[i]), median_of(p50[i]),
                                   median_of(p99[i])});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_dir = "bench/results";
  size_t messages = 2000000;
  double seconds = 3;
  // For profiling: one latency run at this rate, or the consumer's
  // throughput alone; nothing written.
  double latency_only = 0;
  bool throughput_only = false;
  int tls_rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc)
      out_dir = argv[++i];
    else if (a == "--messages" && i + 1 < argc)
      messages = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--latency-only" && i + 1 < argc)
      latency_only = std::atof(argv[++i]);
    else if (a == "--throughput-only")
      throughput_only = true;
    else if (a == "--tls-rounds" && i + 1 < argc)
      tls_rounds = std::max(1, std::atoi(argv[++i]));
    else {
      fprintf(stderr,
              "usage: bench_e2e [--out DIR] [--messages N] [--seconds S] [--latency-only RATE]\n"
              "                 [--throughput-only] [--tls-rounds N]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  Pylon::log_level(RT_LOG_ERROR);

  if (latency_only > 0) {
    const RateResult r = latency_at(latency_only, seconds);
    printf(
        "latency at %.0f/s offered (%.0f/s delivered): p50 %.1f us, p99 %.1f us, p99.9 %.1f us\n",
        r.offered, r.delivered, r.p50_us, r.p99_us, r.p999_us);
    return r.ns.empty() ? 1 : 0;
  }

  RecordingSpec spec;
  spec.instruments = kInstruments;
  spec.messages = messages;
  printf("e2e: recording %zu updates for %d instruments...\n", messages, kInstruments);
  fflush(stdout);
  auto recording = std::make_shared<const std::string>(make_recording(spec));
  if (recording->empty()) {
    fprintf(stderr, "e2e: recording failed\n");
    return 1;
  }

  if (throughput_only) {
    printf("consumer %.0f updates/s\n", consumer_throughput(recording, messages));
    return 0;
  }
  const double bare = bare_throughput(recording, messages);
  const double consumer = consumer_throughput(recording, messages);
  printf(
      "throughput: consumer %.0f updates/s, bare read+inflate %.0f updates/s, bare/consumer %.2f\n",
      consumer, bare, consumer > 0 ? bare / consumer : 0);
  fflush(stdout);

  std::vector<RateResult> rates;
  for (double offered : {10000.0, 100000.0, 500000.0}) {
    rates.push_back(latency_at(offered, seconds));
    const RateResult& r = rates.back();
    printf(
        "latency at %.0f/s offered (%.0f/s delivered): p50 %.1f us, p99 %.1f us, p99.9 %.1f us, "
        "max %.1f us\n",
        r.offered, r.delivered, r.p50_us, r.p99_us, r.p999_us, r.max_us);
    fflush(stdout);
  }
  const double per_record = bytes_per_record();
  printf("memory: %.0f bytes resident per subscribed record (10,000 records)\n", per_record);
  std::vector<int64_t> to_image_ns, disconnect_ns;
  request_and_disconnect(&to_image_ns, &disconnect_ns);
  const Spread to_image = spread_of(to_image_ns), disconnect = spread_of(disconnect_ns);
  printf(
      "request to image: p50 %.2f ms, p90 %.2f ms, max %.2f ms, %d of %zu over 20 ms; "
      "disconnect: p50 %.2f ms, p90 %.2f ms, max %.2f ms\n",
      to_image.p50_ms, to_image.p90_ms, to_image.max_ms, to_image.over_20ms, to_image.n,
      disconnect.p50_ms, disconnect.p90_ms, disconnect.max_ms);

  kvn_bench::TransportChoice tls;
  std::vector<TransportFigures> transports;
  if (kvn_bench::tls_choice(&tls)) {
    printf("TLS beside relayed TCP, %d rounds:\n", tls_rounds);
    transports = transport_figures(recording, messages, seconds, tls_rounds, tls);
    const TransportFigures &anchor = transports[0], &t = transports[1];
    printf(
        "TLS: %.0f updates/s (%.0f-%.0f), relayed TCP %.0f (%.0f-%.0f), TLS/relayed %.2f; "
        "at %.0fk/s p99 %.1f us (%.1f-%.1f), relayed %.1f us (%.1f-%.1f), TLS/relayed %.2f\n",
        t.throughput.median, t.throughput.low, t.throughput.high, anchor.throughput.median,
        anchor.throughput.low, anchor.throughput.high,
        anchor.throughput.median > 0 ? t.throughput.median / anchor.throughput.median : 0,
        kTlsLatencyRate / 1000, t.p99_us.median, t.p99_us.low, t.p99_us.high, anchor.p99_us.median,
        anchor.p99_us.low, anchor.p99_us.high,
        anchor.p99_us.median > 0 ? t.p99_us.median / anchor.p99_us.median : 0);
  }

  mkdir(out_dir.c_str(), 0755);
  const std::string md = out_dir + "/e2e.md";
  FILE* f = fopen(md.c_str(), "w");
  if (!f) {
    fprintf(stderr, "e2e: cannot write %s\n", md.c_str());
    return 1;
  }
  const double ratio = consumer > 0 ? bare / consumer : 0;
  fprintf(f,
          "# End-to-end consumer benchmark\n\n"
          "Produced by `bench_e2e` (bench/e2e.cpp): one run, Release build, feed simulator in a\n"
          "child process on 127.0.0.1, one consumer whose callback reads two fields of the\n"
          "record. Machine: %ld CPUs.\n\n"
          "| Measure | Result | Anchor / aim |\n"
          "|---|---|---|\n"
          "| Sustained updates/s, whole consumer (replay of %zu updates, 10,000 instruments) | "
          "%.0f | aim >= 1,000,000 |\n"
          "| Sustained updates/s, bare client (plain socket + zlib inflate, same stream) | %.0f | "
          "anchor |\n"
          "| Bare / consumer | %.2fx | aim <= 2x |\n",
          sysconf(_SC_NPROCESSORS_ONLN), messages, consumer, bare, ratio);
  for (const RateResult& r : rates)
    fprintf(f,
            "| Latency at %.0fk/s offered (%.0f/s delivered): p50 / p99 / p99.9 | %.1f / %.1f / "
            "%.1f us | %s |\n",
            r.offered / 1000, r.delivered, r.p50_us, r.p99_us, r.p999_us,
            r.offered == 100000 ? "aim p99 < 100 us" : "");
  fprintf(f, "| Resident memory per subscribed record (RSS delta / 10,000) | %.0f bytes | |\n",
          per_record);
  fprintf(f,
          "| Request to image, one at a time (%zu requests): p50 / p90 / max | %.2f / %.2f / %.2f "
          "ms, %d over 20 ms | |\n"
          "| `disconnect` (%zu connections): p50 / p90 / max | %.2f / %.2f / %.2f ms | |\n\n",
          to_image.n, to_image.p50_ms, to_image.p90_ms, to_image.max_ms, to_image.over_20ms,
          disconnect.n, disconnect.p50_ms, disconnect.p90_ms, disconnect.max_ms);
  if (!transports.empty())
    fprintf(f, "| Through the simulator's front | Result | Anchor / ratio |\n|---|---|---|\n");
  for (const TransportFigures& t : transports) {
    const bool is_tls = &t != &transports.front();
    const double tp_ratio = is_tls && transports[0].throughput.median > 0
                                ? t.throughput.median / transports[0].throughput.median
                                : 1;
    const double p99_ratio = is_tls && transports[0].p99_us.median > 0
                                 ? t.p99_us.median / transports[0].p99_us.median
                                 : 1;
    fprintf(f,
            "| Over %s: updates/s, median of %d (range) | %.0f "
            "(%.0f-%.0f) | %s %.2fx |\n"
            "| Over %s: latency at %.0fk/s, p50 / p99 medians (p99 range) | %.1f / %.1f us "
            "(%.1f-%.1f) | %s %.2fx |\n",
            t.name.c_str(), tls_rounds, t.throughput.median, t.throughput.low, t.throughput.high,
            is_tls ? "TLS / relayed" : "anchor", tp_ratio, t.name.c_str(), kTlsLatencyRate / 1000,
            t.p50_us.median, t.p99_us.median, t.p99_us.low, t.p99_us.high,
            is_tls ? "p99 TLS / relayed" : "anchor", p99_ratio);
  }
  if (!transports.empty())
    fprintf(f,
            "\nTLS rows: the consumer reaches the simulator through its front (tools/kvnfeed/"
            "tls_front.h),\nwhich either relays plain TCP (the anchor) or speaks TLS; both pay "
            "the same extra loopback hop,\nso their ratio is the cost of TLS. Runs interleaved "
            "round by round.\n\n");
  fprintf(f,
          "Latency is measured from the send stamp to the callback (both CLOCK_MONOTONIC). The\n"
          "simulator blasts updates for 1,000 instruments at the offered rate R, evenly spaced:\n"
          "update k is built and compressed ahead with the stamp start + k/R and written, in a\n"
          "block of its own, at that time (a sleep to the due time, not a timer round), so the\n"
          "stamp is its send time; an update written late because the simulator or the socket\n"
          "was behind keeps its scheduled stamp, so lateness counts against the latency rather\n"
          "than being hidden. Half a second of warm-up is left out.\n"
          "Histogram: e2e_latency.png (data e2e_latency.dat).\n");
  fclose(f);
  write_histogram(out_dir, rates);
  printf("wrote %s\n", md.c_str());
  return consumer > 0 && bare > 0 && to_image.n > 0 && disconnect.n > 0 ? 0 : 1;
}
