// The whole consumer over loopback, against the feed simulator running in a
// child process (so its memory and threads stay out of the figures):
//
//  1. Throughput: the simulator replays a pre-compressed stream of updates
//     for 10,000 instruments as fast as the socket takes it into one
//     consumer subscribed to all of them in bulk, whose callback reads two
//     fields of the record. Anchor in the same run: a bare client that logs
//     in, then only reads the same replayed stream from a plain socket and
//     inflates it with zlib (framing walked, nothing decoded); and a second
//     one that also decodes each update, merges it into a record and reads
//     two fields (what direct delivery does, on one thread, without the
//     consumer).
//  2. Latency: the simulator blasts updates for 1,000 subscribed
//     instruments at fixed offered rates (10k, 100k and 500k updates/s),
//     evenly spaced: update k is built and compressed ahead carrying its
//     scheduled send time start + k/R (CLOCK_MONOTONIC nanoseconds), is
//     written in a block of its own at that time and carries, in a second
//     field, the time it was actually handed to the socket. The callback
//     subtracts both from its own reading of the same clock. Anchor in the
//     same run: a bare client (one thread: poll, read, inflate, decode with
//     the library's codec, the same clock; no hand-off). The first half
//     second after the first update is warm-up.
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
// Writes bench/results/e2e.md (tables), bench/results/e2e_latency.svg (a
// latency histogram, drawn here) and its data e2e_latency.dat under the
// current directory, or under --out DIR. Throughput and latency are measured --reps
// times (default 5), consumer and bare client in turn, and reported as
// medians with their spread. Options: --messages N (replayed updates,
// default 2000000), --seconds S (measuring time per latency run, default 2);
// for profiling, --latency-only RATE runs --reps latency measurements of the
// consumer and of the bare client in turn, --throughput-only one throughput
// measurement of the consumer and one of the bare client; neither writes
// anything. --spin-us N (with --latency-only) adds, in each repetition, a
// consumer run with RT_DISPATCH_SPIN_US set to N beside the one without it.
#include <feed_sim.h>
#include <market.h>
#include <replay.h>
#include <write_stamp.h>

#include "bench_report.h"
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
using namespace kvn_bench;

namespace {

const int kInstruments = 10000;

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

// The DH login request answering a server's init message, for the demo user.
bool build_login(DhLoginState& dh, const RT_Message& init, RT_RequestRep* req) {
  ConnectionInfo who;
  who.user = "demo";
  who.passwd = "demo";
  who.host = WORKSTATION_HOST;
  return build_login_request_dh(dh, who, init, req) == 0;
}

// What run returns with the global property name set to value, then unset.
template <typename Run>
auto with_property(const char* name, const std::string& value, Run run) {
  Pylon::set_property(name, value.c_str());
  auto r = run();
  Pylon::set_property(name, "");
  return r;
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

// The whole consumer in direct delivery.
double direct_throughput(const std::shared_ptr<const std::string>& recording, size_t messages) {
  return with_property("RT_DIRECT_DELIVERY", "1",
                       [&] { return consumer_throughput(recording, messages); });
}

// The anchor: log in (DH, as the simulator demands), then read and inflate
// the replay, walking the message headers only. With decode, the second
// anchor: each update is also decoded, merged into a record of its tag and
// two of its fields read, as the consumer's callback does: the work direct
// delivery does on one thread, with the library's codec and records but
// without the consumer (its records start from the first update, not from
// an image).
double bare_throughput(const std::shared_ptr<const std::string>& recording, size_t messages,
                       bool decode = false) {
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
  inflateValidate(&zs, 0);  // as the library's reader: the stream never ends
  std::vector<unsigned char> raw(1 << 20), out(1 << 22);
  size_t raw_len = 0, out_len = 0;
  int phase = 0;  // 0 init message, 1 login reply, 2 updates
  uint64_t count = 0;
  int64_t first_ns = 0, last_ns = 0;
  DhLoginState dh;
  bool failed = false;
  RT_Message update;
  std::vector<std::unique_ptr<RT_Record>> records;
  size_t sink = 0;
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
          if (decode) {
            if (update.deserialize(out.data() + m + 4, static_cast<unsigned>(body)) !=
                    RT_NO_ERROR ||
                update.get_tag() < 0) {
              failed = true;
              break;
            }
            const size_t tag = static_cast<size_t>(update.get_tag());
            if (tag >= records.size()) records.resize(tag + 1);
            if (!records[tag]) records[tag].reset(new RT_Record());
            records[tag]->apply(update, true);
            sink += records[tag]->get(FIDS::BID_1).size + records[tag]->get(FIDS::ASK_1).size;
          }
          if (++count == messages) last_ns = mono_ns();
        }
      } else if (phase == 0) {
        RT_Message init;
        RT_RequestRep req;
        StreamWriter w;
        if (init.deserialize(out.data() + m + 4, static_cast<unsigned>(body)) != RT_NO_ERROR ||
            !build_login(dh, init, &req) || w.append_request(req) != 0 || w.cut_blocks() != 0) {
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
  if (count < messages || last_ns <= first_ns || (decode && sink == 0)) {
    fprintf(stderr, "e2e: bare client%s got %llu of %zu updates\n", decode ? " (decoding)" : "",
            static_cast<unsigned long long>(count), messages);
    return 0;
  }
  return static_cast<double>(count - 1) * 1e9 / static_cast<double>(last_ns - first_ns);
}

// ---- 2. Latency ---------------------------------------------------------------------

// Wall-clock nanoseconds, the clock of RT_Message::get_msg_time().
int64_t wall_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Both stamps of an update against one reading of the clock: from the time
// it was due (scheduled) and from the time it was handed to the socket. And
// from the time its decoding began (the message's own time stamp, in
// microseconds): for the consumer the hand-off to the dispatching thread.
struct Latency {
  bool measuring = false;
  uint64_t seen = 0;  // updates before and during the measurement
  uint64_t updates = 0;
  uint64_t missing = 0;
  std::vector<int64_t> scheduled_ns, written_ns, decoded_ns;

  void note(const RT_Message& msg, int64_t now) {
    ++seen;
    if (!measuring) return;
    ++updates;
    const RT_Field due = msg.get(SIM_DEFAULT_STAMP_FID);
    const RT_Field written = msg.get(SIM_DEFAULT_WRITE_STAMP_FID);
    if (due.size == 0 || written.size == 0) {
      ++missing;
      return;
    }
    scheduled_ns.push_back(now - due.to_int64());
    written_ns.push_back(now - written.to_int64());
    const uint64_t t = msg.get_msg_time();
    decoded_ns.push_back(wall_ns() - (static_cast<int64_t>(t >> 32) * 1000000000 +
                                      static_cast<int64_t>(t & 0xFFFFFFFFu) * 1000));
  }
};

void latency_cb(int, const RT_Message* msg, const RT_Record* rec, void* closure) {
  if (msg->is_response()) return;
  const int64_t now = mono_ns();
  (void)(rec->get(FIDS::BID_1).size + rec->get(FIDS::ASK_1).size);
  static_cast<Latency*>(closure)->note(*msg, now);
}

struct Percentiles {
  double p50_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
};

Percentiles percentiles_of(std::vector<int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  Percentiles p;
  p.p50_us = percentile(ns, 0.50);
  p.p99_us = percentile(ns, 0.99);
  p.p999_us = percentile(ns, 0.999);
  p.max_us = ns.empty() ? 0 : static_cast<double>(ns.back()) / 1000.0;
  return p;
}

// One measurement of one client at one offered rate.
struct RateResult {
  double offered = 0;
  double delivered = 0;
  double cpu_per_s = 0;  // processor seconds this process spent per second measured
  Percentiles scheduled, written, decoded;
  std::vector<int64_t> written_ns;  // sorted
  bool ok() const { return !written_ns.empty(); }
};

const int kLatencyInstruments = 1000;
const double kWarmupSeconds = 0.5;

FeedConfig blast_config(double offered, double seconds) {
  FeedConfig cfg = base_config(kLatencyInstruments);
  cfg.stamp_fid = SIM_DEFAULT_STAMP_FID;
  cfg.write_stamp_fid = SIM_DEFAULT_WRITE_STAMP_FID;
  // Enough for the warm-up, the measurement and a little slack.
  cfg.blast_messages = static_cast<size_t>(offered * (kWarmupSeconds + seconds + 0.3));
  cfg.blast_rate = offered;
  cfg.blast_after_requests = kLatencyInstruments;  // the one bulk request
  cfg.log = [](const std::string& line) {
    if (line.find("blast") != std::string::npos)
      fprintf(stderr, "e2e: simulator: %s\n", line.c_str());
  };
  return cfg;
}

int64_t cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Waits for the blast (built after the images), warms up, then measures for
// seconds; pump(wait_ms) takes in what arrived. False when no update came.
template <typename Pump>
bool measure_blast(Latency& l, double seconds, RateResult* r, Pump pump) {
  const int64_t give_up = mono_ns() + int64_t(60) * 1000000000;
  while (l.seen == 0 && mono_ns() < give_up) pump(100);
  if (l.seen == 0) {
    fprintf(stderr, "e2e: no blasted update at %.0f/s\n", r->offered);
    return false;
  }
  const int64_t warm = mono_ns() + static_cast<int64_t>(kWarmupSeconds * 1e9);
  while (mono_ns() < warm) pump(100);
  l.measuring = true;
  const int64_t start = mono_ns(), cpu_start = cpu_ns();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  while (mono_ns() < end) pump(100);
  l.measuring = false;
  const double elapsed = static_cast<double>(mono_ns() - start);
  r->delivered = static_cast<double>(l.updates) * 1e9 / elapsed;
  r->cpu_per_s = static_cast<double>(cpu_ns() - cpu_start) / elapsed;
  return true;
}

void finish(Latency& l, RateResult* r) {
  if (l.missing)
    fprintf(stderr, "e2e: %llu updates without a stamp\n", (unsigned long long)l.missing);
  r->scheduled = percentiles_of(l.scheduled_ns);
  r->written = percentiles_of(l.written_ns);
  r->decoded = percentiles_of(l.decoded_ns);
  r->written_ns.swap(l.written_ns);
}

// One measurement at an offered rate against its own simulator:
// run(sim, latency, result) connects a client and measures, false when it
// failed (the result then has no latencies).
template <typename Run>
RateResult latency_run(double offered, double seconds, Run run,
                       const kvn_bench::TransportChoice& transport = kvn_bench::TransportChoice()) {
  RateResult r;
  r.offered = offered;
  SimProcess sim(blast_config(offered, seconds), transport);
  if (sim.port() == 0) return r;
  Latency l;
  l.scheduled_ns.reserve(static_cast<size_t>(offered * seconds * 1.2));
  l.written_ns.reserve(l.scheduled_ns.capacity());
  l.decoded_ns.reserve(l.scheduled_ns.capacity());
  if (run(sim, l, r)) finish(l, &r);
  return r;
}

RateResult latency_at(double offered, double seconds,
                      const kvn_bench::TransportChoice& transport = kvn_bench::TransportChoice()) {
  return latency_run(
      offered, seconds,
      [seconds, &transport](SimProcess& sim, Latency& l, RateResult& r) {
        RT_Consumer c;
        std::vector<int> tags;
        if (!connect_consumer(c, transport.entry(sim.address())) ||
            !subscribe_all(c, kLatencyInstruments, latency_cb, &l, &tags) ||
            !measure_blast(l, seconds, &r, [&c](int wait_ms) { c.dispatch(wait_ms); }))
          return false;
        c.disconnect();
        return true;
      },
      transport);
}

// The consumer spinning in dispatch for spin_us microseconds before it sleeps.
RateResult spinning_latency_at(double offered, double seconds, const std::string& spin_us) {
  return with_property("RT_DISPATCH_SPIN_US", spin_us,
                       [&] { return latency_at(offered, seconds); });
}

// The consumer in direct delivery: dispatch reads the socket itself.
RateResult direct_latency_at(double offered, double seconds) {
  return with_property("RT_DIRECT_DELIVERY", "1", [&] { return latency_at(offered, seconds); });
}

// The latency anchor: one thread that polls the socket, reads, inflates and
// decodes with the library's stream codec and message decoder, and takes the
// same time stamp, with no hand-off to another thread and no record images.
class BareClient {
 public:
  BareClient() : m_reader(client_stream_limits()) { m_reader.begin_stream(); }
  ~BareClient() {
    if (m_fd >= 0) close(m_fd);
    m_reader.end_stream();
  }
  // Connects and logs in with DH; false on any failure.
  bool open(unsigned short port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    RT_Message init, reply;
    if (!next_response(&init)) return false;
    RT_RequestRep login;
    return build_login(m_dh, init, &login) && send(login) && next_response(&reply);
  }
  bool send(const RT_RequestRep& req) {
    if (m_writer.append_request(req) != 0 || m_writer.cut_blocks() != 0) return false;
    DynBuffer& o = m_writer.output();
    const bool ok = ::send(m_fd, o.data(), o.size(), 0) == static_cast<ssize_t>(o.size());
    o.clear();
    return ok;
  }
  // Waits up to wait_ms for the socket, reads once (64 KiB at most) and
  // hands every complete 'R' message to take; false when the stream ended
  // or broke.
  template <typename Take>
  bool pump(int wait_ms, Take take) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return true;
    const size_t want = 65536;
    const ssize_t n = recv(m_fd, m_reader.input_space(want), want, 0);
    if (n <= 0) return false;
    m_reader.commit_input(static_cast<size_t>(n));
    if (m_reader.unpack_blocks() != 0) return false;
    StreamMessage m;
    int rc;
    while ((rc = m_reader.front_message(&m)) == 1) {
      if (m.type == RT_RESP_MSG) {
        if (m_msg.deserialize(m.body, static_cast<unsigned>(m.length)) != RT_NO_ERROR) return false;
        take(m_msg);
      }
      m_reader.pop_message();
    }
    return rc == 0;
  }

 private:
  bool next_response(RT_Message* out) {
    bool got = false;  // the first 'R' message, other kinds passed over
    const int64_t give_up = mono_ns() + int64_t(10) * 1000000000;
    while (!got && mono_ns() < give_up) {
      // One message at a time: what follows stays in the reader.
      StreamMessage m;
      if (m_reader.front_message(&m) == 1) {
        got = m.type == RT_RESP_MSG &&
              out->deserialize(m.body, static_cast<unsigned>(m.length)) == RT_NO_ERROR;
        m_reader.pop_message();
        continue;
      }
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(m_fd, m_reader.input_space(4096), 4096, 0);
      if (n <= 0) return false;
      m_reader.commit_input(static_cast<size_t>(n));
      if (m_reader.unpack_blocks() != 0) return false;
    }
    return got;
  }

  int m_fd = -1;
  StreamReader m_reader;
  StreamWriter m_writer;
  DhLoginState m_dh;
  RT_Message m_msg;
};

RateResult bare_latency_at(double offered, double seconds) {
  return latency_run(offered, seconds, [=](SimProcess& sim, Latency& l, RateResult& r) {
    BareClient b;
    RT_RequestRep all;
    all.service = "KVN1";
    if (!b.open(sim.port()) || all.encode_key(keys(kLatencyInstruments)) != 0) return false;
    for (int i = 1; i <= kLatencyInstruments; ++i) all.tags.push_back(i);
    if (!b.send(all)) return false;
    bool alive = true;
    auto take = [&l](const RT_Message& msg) {
      if (!msg.is_response()) l.note(msg, mono_ns());
    };
    if (!measure_blast(l, seconds, &r, [&](int wait_ms) {
          if (alive) alive = b.pump(wait_ms, take);
        }))
      return false;
    if (!alive) fprintf(stderr, "e2e: bare client lost its stream at %.0f/s\n", offered);
    return true;
  });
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

// The repeated latency runs at one offered rate, consumer and bare client
// interleaved.
// The runs at one offered rate: the consumer as shipped, the consumer
// spinning in dispatch (RT_DISPATCH_SPIN_US; none when that is off) and the
// bare client, one of each per repetition.
struct RateRuns {
  double offered = 0;
  std::vector<RateResult> consumer, direct, spinning, bare;
};

// The clients of a rate in the order they are reported, with their line in
// the histogram.
struct ClientRuns {
  const char* name;
  const char* dash;  // SVG stroke-dasharray, empty for a solid line
  const std::vector<RateResult>* runs;
};

std::vector<ClientRuns> clients_of(const RateRuns& r) {
  std::vector<ClientRuns> out{{"consumer", "", &r.consumer}, {"direct", "1,2", &r.direct}};
  if (!r.spinning.empty()) out.push_back({"spinning", "2,3", &r.spinning});
  out.push_back({"bare", "6,4", &r.bare});
  return out;
}

// Every run's updates pooled, latency from the write stamp.
std::vector<double> histogram_shares(const std::vector<RateResult>& runs, int bins) {
  std::vector<double> share(bins, 0);
  size_t total = 0;
  for (const RateResult& r : runs) {
    for (int64_t ns : r.written_ns) {
      const double us = std::max(1.0, static_cast<double>(ns) / 1000.0);
      share[std::min(bins - 1, static_cast<int>(std::log10(us) * 10))] += 1;
    }
    total += r.written_ns.size();
  }
  for (double& x : share) x = total ? x / static_cast<double>(total) : 0;
  return share;
}

// Log-spaced bins from 1 us to 1 s, ten per decade, by their middle.
const int kBins = 60;
double bin_middle_us(int b) {
  return std::pow(10.0, (b + 0.5) / 10.0);
}

// The histogram as a picture of its own making (SVG, no plotting program
// needed): share of updates per bin against latency on a log scale, one
// colour per offered rate, the consumer solid and the bare client dashed.
// One line of the histogram: a client at a rate, its share of updates per bin.
struct HistogramLine {
  std::string label;
  const char* dash;
  size_t rate;  // index into the rates, which picks the colour
  std::vector<double> share;
};

void write_histogram_svg(const std::string& path, const std::vector<HistogramLine>& lines) {
  FILE* g = fopen(path.c_str(), "w");
  if (!g) return;
  const double w = 960, h = 540, left = 70, right = 20, top = 40, bottom = 60;
  const double pw = w - left - right, ph = h - top - bottom;
  const double decades = 5;  // 1 us .. 100 ms
  double ymax = 0.05;
  for (const HistogramLine& line : lines)
    for (double v : line.share) ymax = std::max(ymax, std::ceil(v * 20) / 20);
  auto x_of = [&](double us) {
    return left + pw * std::min(decades, std::max(0.0, std::log10(us))) / decades;
  };
  auto y_of = [&](double share) { return top + ph * (1 - share / ymax); };
  fprintf(g,
          "<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' "
          "font-family='sans-serif' font-size='13'>\n<rect width='100%%' height='100%%' "
          "fill='white'/>\n<text x='%.0f' y='24' text-anchor='middle' font-size='15'>Write stamp "
          "to callback over loopback: consumer (solid), spinning (dotted), bare client "
          "(dashed)</text>\n",
          w, h, w / 2);
  for (int d = 0; d <= decades; ++d) {
    const double x = x_of(std::pow(10.0, d));
    fprintf(g,
            "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>\n"
            "<text x='%.1f' y='%.1f' text-anchor='middle'>%.0f</text>\n",
            x, top, x, top + ph, x, top + ph + 18, std::pow(10.0, d));
  }
  for (double y = 0; y <= ymax + 1e-9; y += 0.05)
    fprintf(g,
            "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>\n"
            "<text x='%.1f' y='%.1f' text-anchor='end'>%.2f</text>\n",
            left, y_of(y), left + pw, y_of(y), left - 6, y_of(y) + 4, y);
  fprintf(g,
          "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='none' stroke='black'/>\n"
          "<text x='%.1f' y='%.1f' text-anchor='middle'>latency (us)</text>\n"
          "<text transform='translate(18,%.1f) rotate(-90)' text-anchor='middle'>share of "
          "updates</text>\n",
          left, top, pw, ph, left + pw / 2, h - 18, top + ph / 2);
  const char* colours[] = {"#8e24aa", "#00897b", "#1e88e5", "#e53935", "#fb8c00"};
  for (size_t c = 0; c < lines.size(); ++c) {
    const HistogramLine& line = lines[c];
    const char* colour = colours[line.rate % 5];
    const std::string dash =
        *line.dash ? std::string(" stroke-dasharray='") + line.dash + "'" : std::string();
    fprintf(g, "<polyline fill='none' stroke='%s' stroke-width='2'%s points='", colour,
            dash.c_str());
    for (int b = 0; b < kBins && bin_middle_us(b) < 1e5; ++b) {
      const double x0 = x_of(std::pow(10.0, b / 10.0)), x1 = x_of(std::pow(10.0, (b + 1) / 10.0));
      fprintf(g, "%.1f,%.1f %.1f,%.1f ", x0, y_of(line.share[b]), x1, y_of(line.share[b]));
    }
    fprintf(g, "'/>\n");
    const double ly = top + 18 + 18 * static_cast<double>(c);
    fprintf(g,
            "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' stroke-width='2'%s/>\n"
            "<text x='%.1f' y='%.1f' text-anchor='end'>%s</text>\n",
            left + pw - 50, ly, left + pw - 12, ly, colour, dash.c_str(), left + pw - 58, ly + 4,
            line.label.c_str());
  }
  fprintf(g, "</svg>\n");
  fclose(g);
}

void write_histogram(const std::string& dir, const std::vector<RateRuns>& rates) {
  // The share of each rate's updates per bin, for each client.
  std::vector<HistogramLine> lines;
  for (size_t i = 0; i < rates.size(); ++i)
    for (const ClientRuns& c : clients_of(rates[i])) {
      char label[64];
      snprintf(label, sizeof label, "%s, %.0fk updates/s", c.name, rates[i].offered / 1000);
      lines.push_back({label, c.dash, i, histogram_shares(*c.runs, kBins)});
    }
  FILE* f = fopen((dir + "/e2e_latency.dat").c_str(), "w");
  if (!f) return;
  fprintf(f, "# bin_us");
  for (const RateRuns& r : rates)
    for (const ClientRuns& c : clients_of(r)) fprintf(f, " %s_at_%.0f", c.name, r.offered);
  fprintf(f, "\n");
  for (int b = 0; b < kBins; ++b) {
    fprintf(f, "%.3f", bin_middle_us(b));
    for (const HistogramLine& line : lines) fprintf(f, " %.6f", line.share[b]);
    fprintf(f, "\n");
  }
  fclose(f);
  write_histogram_svg(dir + "/e2e_latency.svg", lines);
}

void print_rate(const char* who, const RateResult& r) {
  printf(
      "  %-8s %.0f/s delivered, from write p50 %.1f p99 %.1f p99.9 %.1f us, from schedule p50 "
      "%.1f p99 %.1f us, from decoding p50 %.1f p99 %.1f us, cpu %.2f s/s\n",
      who, r.delivered, r.written.p50_us, r.written.p99_us, r.written.p999_us, r.scheduled.p50_us,
      r.scheduled.p99_us, r.decoded.p50_us, r.decoded.p99_us, r.cpu_per_s);
  fflush(stdout);
}

// ---- 5. TLS ------------------------------------------------------------------------

struct TransportFigures {
  std::string name;
  Summary throughput;      // updates/s
  Summary p50_us, p99_us;  // latency at kTlsLatencyRate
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
      p50[i].push_back(lr.written.p50_us);
      p99[i].push_back(lr.written.p99_us);
      printf("  round %d, %s: %.0f updates/s; at %.0fk/s p50 %.1f us, p99 %.1f us\n", r + 1,
             choices[i]->name(), tp[i].back(), kTlsLatencyRate / 1000, lr.written.p50_us,
             lr.written.p99_us);
      fflush(stdout);
    }
  }
  std::vector<TransportFigures> out;
  for (int i = 0; i < 2; ++i)
    out.push_back(TransportFigures{choices[i]->name(), summarize(tp[i]), summarize(p50[i]),
                                   summarize(p99[i])});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_dir = "bench/results";
  size_t messages = 2000000;
  double seconds = 2;
  int reps = 5;
  // For profiling: one latency run at this rate, or the consumer's
  // throughput alone; nothing written.
  double latency_only = 0;
  bool throughput_only = false;
  int tls_rounds = 3;
  // RT_DISPATCH_SPIN_US of the spinning consumer's runs; "0": none.
  std::string spin_us = "1000";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--out" && i + 1 < argc)
      out_dir = argv[++i];
    else if (a == "--messages" && i + 1 < argc)
      messages = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--latency-only" && i + 1 < argc)
      latency_only = std::atof(argv[++i]);
    else if (a == "--throughput-only")
      throughput_only = true;
    else if (a == "--tls-rounds" && i + 1 < argc)
      tls_rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--spin-us" && i + 1 < argc)
      spin_us = argv[++i];
    else {
      fprintf(stderr,
              "usage: bench_e2e [--out DIR] [--messages N] [--seconds S] [--reps N]\n"
              "                 [--latency-only RATE] [--spin-us N] [--throughput-only]\n"
              "                 [--tls-rounds N]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  Pylon::log_level(RT_LOG_ERROR);

  if (latency_only > 0) {
    for (int rep = 0; rep < reps; ++rep) {
      print_rate("consumer", latency_at(latency_only, seconds));
      print_rate("direct", direct_latency_at(latency_only, seconds));
      if (spin_us != "0")
        print_rate("spinning", spinning_latency_at(latency_only, seconds, spin_us));
      print_rate("bare", bare_latency_at(latency_only, seconds));
    }
    return 0;
  }

  // First, while the heap is fresh: after the other runs, freed memory
  // would take the new records without the resident set growing.
  const double per_record = throughput_only ? 0 : bytes_per_record();
  printf("memory: %.0f bytes resident per subscribed record (10,000 records)\n", per_record);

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

  const std::string load_at_start = load_average();
  if (throughput_only) {
    printf("consumer %.0f updates/s\n", consumer_throughput(recording, messages));
    printf("direct %.0f updates/s\n", direct_throughput(recording, messages));
    printf("bare %.0f updates/s\n", bare_throughput(recording, messages));
    printf("bare decoding %.0f updates/s\n", bare_throughput(recording, messages, true));
    return 0;
  }
  // Repeated, consumer and bare client in turn, so that a noisy stretch of
  // the machine hits both.
  struct Pair {
    double consumer = 0, direct = 0, bare = 0, decoding = 0;
  };
  std::vector<Pair> tp;
  for (int i = 0; i < reps; ++i) {
    Pair p;
    p.consumer = consumer_throughput(recording, messages);
    p.direct = direct_throughput(recording, messages);
    p.bare = bare_throughput(recording, messages);
    p.decoding = bare_throughput(recording, messages, true);
    printf(
        "throughput %d: consumer %.0f updates/s, direct %.0f, bare read+inflate %.0f, "
        "bare decoding %.0f, bare/consumer %.2f, direct/bare %.2f, direct/decoding %.2f\n",
        i + 1, p.consumer, p.direct, p.bare, p.decoding, p.consumer > 0 ? p.bare / p.consumer : 0,
        p.bare > 0 ? p.direct / p.bare : 0, p.decoding > 0 ? p.direct / p.decoding : 0);
    fflush(stdout);
    if (p.consumer > 0 && p.direct > 0 && p.bare > 0 && p.decoding > 0) tp.push_back(p);
  }
  const Summary consumer_rate = summarize(tp, [](const Pair& p) { return p.consumer; });
  const Summary direct_rate = summarize(tp, [](const Pair& p) { return p.direct; });
  const Summary bare_rate = summarize(tp, [](const Pair& p) { return p.bare; });
  const Summary cost_ratio = summarize(tp, [](const Pair& p) { return p.bare / p.consumer; });
  const Summary direct_ratio = summarize(tp, [](const Pair& p) { return p.direct / p.bare; });
  const Summary decoding_rate = summarize(tp, [](const Pair& p) { return p.decoding; });
  const Summary direct_decoding_ratio =
      summarize(tp, [](const Pair& p) { return p.direct / p.decoding; });

  std::vector<RateRuns> rates;
  for (double offered : {10000.0, 100000.0, 500000.0}) {
    RateRuns runs;
    runs.offered = offered;
    printf("latency at %.0f/s offered:\n", offered);
    // A repetition counts only when each of its clients completed, so the
    // clients' runs pair up by index.
    for (int i = 0; i < reps; ++i) {
      RateResult c = latency_at(offered, seconds);
      print_rate("consumer", c);
      RateResult dr = direct_latency_at(offered, seconds);
      print_rate("direct", dr);
      RateResult sp;
      if (spin_us != "0") {
        sp = spinning_latency_at(offered, seconds, spin_us);
        print_rate("spinning", sp);
      }
      RateResult b = bare_latency_at(offered, seconds);
      print_rate("bare", b);
      if (!c.ok() || !dr.ok() || !b.ok() || (spin_us != "0" && !sp.ok())) continue;
      runs.consumer.push_back(std::move(c));
      runs.direct.push_back(std::move(dr));
      if (spin_us != "0") runs.spinning.push_back(std::move(sp));
      runs.bare.push_back(std::move(b));
    }
    rates.push_back(std::move(runs));
  }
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
        t.throughput.median, t.throughput.lo, t.throughput.hi, anchor.throughput.median,
        anchor.throughput.lo, anchor.throughput.hi,
        anchor.throughput.median > 0 ? t.throughput.median / anchor.throughput.median : 0,
        kTlsLatencyRate / 1000, t.p99_us.median, t.p99_us.lo, t.p99_us.hi, anchor.p99_us.median,
        anchor.p99_us.lo, anchor.p99_us.hi,
        anchor.p99_us.median > 0 ? t.p99_us.median / anchor.p99_us.median : 0);
  }

  mkdir(out_dir.c_str(), 0755);
  const std::string md = out_dir + "/e2e.md";
  FILE* f = fopen(md.c_str(), "w");
  if (!f) {
    fprintf(stderr, "e2e: cannot write %s\n", md.c_str());
    return 1;
  }
  fprintf(f,
          "# End-to-end consumer benchmark\n\n"
          "Produced by `bench_e2e` (bench/e2e.cpp), Release build, feed simulator in a child\n"
          "process on 127.0.0.1, one consumer whose callback reads two fields of the record.\n"
          "Machine: %ld CPUs (%s); load average %s at the start of the run and %s at its\n"
          "end. The machine may be shared with other work, so single runs are noisy: every\n"
          "figure is the median of %d runs with the spread (lowest - highest) in brackets,\n"
          "consumer and bare client runs alternating, so that a busy stretch hits both.\n\n"
          "| Measure | Median (spread) | Aim |\n"
          "|---|---|---|\n"
          "| Updates/s, whole consumer (replay of %zu updates, 10,000 instruments) | %s | >= "
          "2,000,000 |\n"
          "| Updates/s, bare client (plain socket + zlib inflate, same stream) | %s | anchor |\n"
          "| Consumer cost / bare cost (bare rate / consumer rate, per pair) | %s | <= 1.5 |\n"
          "| Updates/s, consumer in direct delivery (RT_DIRECT_DELIVERY=1) | %s | |\n"
          "| Direct rate / bare rate, per repetition | %s | >= 0.9 |\n"
          "| Updates/s, bare client decoding (the above, plus decode, record merge and two "
          "field reads per update, one thread) | %s | second anchor |\n"
          "| Direct rate / decoding bare rate, per repetition | %s | |\n",
          sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), load_at_start.c_str(),
          load_average().c_str(), reps, messages, show(consumer_rate, "%.0f").c_str(),
          show(bare_rate, "%.0f").c_str(), show(cost_ratio, "%.2f").c_str(),
          show(direct_rate, "%.0f").c_str(), show(direct_ratio, "%.2f").c_str(),
          show(decoding_rate, "%.0f").c_str(), show(direct_decoding_ratio, "%.2f").c_str());
  fprintf(f,
          "\nLatency, from the update's write stamp to the callback (consumer) or to its\n"
          "decoding (bare client), in us; then from the scheduled stamp, and from the time\n"
          "decoding began (the message's own time stamp, one per read: for the consumer\n"
          "the hand-off from the communication thread to the callback). \"direct\" is the\n"
          "consumer in direct delivery (RT_DIRECT_DELIVERY=1: the dispatching thread reads,\n"
          "inflates and decodes, no hand-off). \"spinning\" is the consumer with dispatch\n"
          "polling its notify socket before it sleeps (RT_DISPATCH_SPIN_US, off by default).\n\n"
          "| Offered | Client | p50 | p99 | p99.9 | CPU s/s | p50 / p99 from schedule | p50 / "
          "p99 from decoding |\n"
          "|---|---|---|---|---|---|---|---|\n");
  for (const RateRuns& r : rates) {
    for (const ClientRuns& client : clients_of(r)) {
      const std::vector<RateResult>& runs = *client.runs;
      auto p = [&](double Percentiles::*m, Percentiles RateResult::*from) {
        return summarize(runs, [=](const RateResult& x) { return (x.*from).*m; });
      };
      const auto w = &RateResult::written, s = &RateResult::scheduled, d = &RateResult::decoded;
      fprintf(
          f, "| %.0fk/s | %s | %s | %s | %s | %s | %s / %s | %s / %s |\n", r.offered / 1000,
          client.name, show(p(&Percentiles::p50_us, w)).c_str(),
          show(p(&Percentiles::p99_us, w)).c_str(), show(p(&Percentiles::p999_us, w)).c_str(),
          show(summarize(runs, [](const RateResult& x) { return x.cpu_per_s; }), "%.2f").c_str(),
          show(p(&Percentiles::p50_us, s)).c_str(), show(p(&Percentiles::p99_us, s)).c_str(),
          show(p(&Percentiles::p50_us, d)).c_str(), show(p(&Percentiles::p99_us, d)).c_str());
    }
  }
  fprintf(f,
          "\n%s"
          "Against the bare client of the same repetition, then the median of the\n"
          "repetitions (lowest - highest):\n\n"
          "Aims: consumer p50 gap <= 20 us and p99 ratio <= 2; direct p50 gap <= 5 us and\n"
          "p99 ratio <= 1.3 (at 10k/s and 100k/s).\n\n"
          "| Offered | Client | p50 - bare p50, us | p99 / bare p99 |\n"
          "|---|---|---|---|\n",
          spin_us == "0" ? ""
                         : ("spinning: the consumer with RT_DISPATCH_SPIN_US=" + spin_us +
                            ", dispatch polling the notify socket that long before it sleeps.\n\n")
                               .c_str());
  for (const RateRuns& r : rates)
    for (const ClientRuns& client : clients_of(r)) {
      if (client.runs == &r.bare) continue;
      std::vector<double> gap, ratio;
      for (size_t i = 0; i < client.runs->size(); ++i) {
        const Percentiles &c = (*client.runs)[i].written, &b = r.bare[i].written;
        gap.push_back(c.p50_us - b.p50_us);
        if (b.p99_us > 0) ratio.push_back(c.p99_us / b.p99_us);
      }
      fprintf(f, "| %.0fk/s | %s | %s | %s |\n", r.offered / 1000, client.name,
              show(summarize(gap)).c_str(), show(summarize(ratio), "%.2f").c_str());
    }
  fprintf(f,
          "\n| Other | Result |\n|---|---|\n"
          "| Resident memory per subscribed record (RSS delta / 10,000) | %.0f bytes |\n"
          "| Request to image, one at a time (%zu requests): p50 / p90 / max | %.2f / %.2f / %.2f "
          "ms, %d over 20 ms |\n"
          "| `disconnect` (%zu connections): p50 / p90 / max | %.2f / %.2f / %.2f ms |\n\n",
          per_record, to_image.n, to_image.p50_ms, to_image.p90_ms, to_image.max_ms,
          to_image.over_20ms, disconnect.n, disconnect.p50_ms, disconnect.p90_ms,
          disconnect.max_ms);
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
            t.name.c_str(), tls_rounds, t.throughput.median, t.throughput.lo, t.throughput.hi,
            is_tls ? "TLS / relayed" : "anchor", tp_ratio, t.name.c_str(), kTlsLatencyRate / 1000,
            t.p50_us.median, t.p99_us.median, t.p99_us.lo, t.p99_us.hi,
            is_tls ? "p99 TLS / relayed" : "anchor", p99_ratio);
  }
  if (!transports.empty())
    fprintf(f,
            "\nTLS rows: the consumer reaches the simulator through its front (tools/kvnfeed/"
            "tls_front.h),\nwhich either relays plain TCP (the anchor) or speaks TLS; both pay "
            "the same extra loopback hop,\nso their ratio is the cost of TLS. Runs interleaved "
            "round by round.\n\n");
  fprintf(f,
          "The simulator blasts updates for 1,000 instruments at the offered rate R, evenly\n"
          "spaced: update k is built and compressed ahead with its scheduled time start + k/R\n"
          "and written, in a block of its own, at that time; just before the write the time\n"
          "it is actually handed to the socket is filled into a second field (its digits ride\n"
          "in an uncompressed block of their own). Latency from the scheduled time includes\n"
          "the simulator's own lateness (its sleeps oversleep on a loaded machine); latency\n"
          "from the write time does not, and the aims apply to it. Half a second of warm-up\n"
          "is left out of each run. The bare client is one thread that polls the socket,\n"
          "reads (64 KiB at most), inflates and decodes with the library's codec and takes\n"
          "the same clock, with no hand-off. CPU s/s is the processor time of the client's\n"
          "process (all its threads) per second measured.\n"
          "Histogram (every run pooled, from the write stamp): e2e_latency.svg (data\n"
          "e2e_latency.dat).\n");
  fclose(f);
  write_histogram(out_dir, rates);
  printf("wrote %s\n", md.c_str());
  return !tp.empty() && to_image.n > 0 && disconnect.n > 0 ? 0 : 1;
}
