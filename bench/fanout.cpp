// Fan-out through NATS against consumers connected straight to the feed
// server, every party a process of its own on 127.0.0.1:
//
//  1. The bridge's publishing rate: kvnfeed blasts --blast updates for
//     --instruments records as fast as the socket takes them into kvnbridge,
//     which publishes them as frames; a subscriber in this process counts
//     the update frames (first to last arrival). Anchor in the same
//     repetition: a bare libnats publisher process publishing the same number
//     of the bridge's own frames (captured from that run) as fast as it can,
//     counted by the same subscriber. Beside them, the same blast into one
//     RT_Consumer straight from kvnfeed (what the feed and the library
//     deliver without the bridge), and the processor time per frame of the
//     bridge and of the bare publisher. All three interleaved, --reps times.
//  2. Fan-out to 1, 4 and 16 consumer processes (--consumers): each kvnfeed
//     connection watching the --instruments records gets a paced blast of
//     R updates/s spread over them, for each R of --rates (default 2000 and
//     5000), every update written
//     in a block of its own carrying its write stamp (CLOCK_MONOTONIC, the
//     clock of every process on the host). Each consumer is this program
//     re-executed in a consumer role: an RT_Consumer subscribed to every
//     record in bulk whose callback reads two fields, counting updates, their
//     latency from the write stamp and its own processor time (getrusage, all
//     its threads) over one measuring window shared by all consumers. Modes,
//     interleaved in each repetition:
//       direct  the consumers connected to kvnfeed;
//       nats    kvnbridge carries the records, the consumers get them from a
//               nats:// entry (skipped, and said so, when the library refuses
//               the entry or no update arrives);
//       bare    the anchor: one libnats publisher process publishing the
//               bridge's frames (captured from a bridge fed at the same
//               offered load), evenly spaced at the same rate, each stamped
//               just before its publication, and N plain libnats subscriber
//               processes that decode each frame and read its stamp.
//     Beside them: how many streams kvnfeed carries (its record subscriptions
//     over the records, its open connections and the bytes it writes, from
//     its "stats" control line), and the processor time of kvnfeed,
//     kvnbridge and nats-server over the window.
//
// nats-server runs with JetStream (the bridge keeps its images in a
// key-value bucket) on a free loopback port. Writes fanout.md under --out DIR
// (default bench/results). Medians of --reps repetitions (default 3) with
// their spread.
#include <bus_frame.h>
#include <feed_sim.h>
#include <market.h>
#include <nats_client.h>
#include <nats_server.h>
#include <write_stamp.h>

#include "bench_report.h"
#include "kvnfeed_process.h"
#include "spawn.h"

#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>
#include <tavo/rt_api>
#include <tavo/rt_fields>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace KVN;
using namespace KVN::kvnfeed;
using namespace KVN::natsbus;
using namespace kvn_bench;

namespace {

const char kService[] = "KVN1";
// The bridge's record subjects under its default prefix.
const char kSubjects[] = "kvn.KVN1.*";
// Frames kept from a bridge run for the bare publisher to send again.
const size_t kKeptFrames = 5000;

std::string self_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void sleep_until(int64_t when_ns) {
  const int64_t now = mono_ns();
  if (when_ns > now) std::this_thread::sleep_for(std::chrono::nanoseconds(when_ns - now));
}

// User plus system time of this process (every thread), in seconds.
double own_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User plus system time of another process from /proc, in seconds; 0 when
// it cannot be read.
double process_cpu_s(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks) in parentheses:
  // utime and stime are the 12th and 13th of them.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 13) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- Child roles ------------------------------------------------------------------

// What one receiving process measured over the window: its "result" line.
struct Received {
  uint64_t updates = 0;  // stamped updates in the window
  uint64_t other = 0;    // other messages in the window (statuses, updates without a stamp)
  double seconds = 0;
  double cpu_s = 0;
  double p50_us = 0, p99_us = 0;
  bool ok() const { return updates > 0 && seconds > 0; }
  double rate() const { return updates / seconds; }
  double cpu_us_per_update() const { return cpu_s * 1e6 / static_cast<double>(updates); }
};

// Counts and times what arrives between start_ns and end_ns; note() runs on
// whichever thread delivers.
struct Window {
  int64_t start_ns = 0, end_ns = 0;
  std::atomic<bool> measuring{false};
  uint64_t seen = 0, updates = 0, other = 0;
  std::vector<int64_t> latency_ns;

  void note(const RT_Field& stamp) {
    const int64_t now = mono_ns();
    ++seen;
    if (!measuring) return;
    if (stamp.size == 0) {
      ++other;
      return;
    }
    ++updates;
    latency_ns.push_back(now - stamp.to_int64());
  }
  // Runs pump(wait_ms) until the window opens, then through it; the result.
  template <typename Pump>
  Received measure(Pump pump) {
    auto run_until = [&](int64_t t) {
      for (int64_t now; (now = mono_ns()) < t;)
        pump(static_cast<int>(std::min<int64_t>(100, (t - now) / 1000000 + 1)));
    };
    run_until(start_ns);
    const double cpu0 = own_cpu_s();
    const int64_t t0 = mono_ns();
    measuring = true;
    run_until(end_ns);
    measuring = false;
    Received r;
    r.cpu_s = own_cpu_s() - cpu0;
    r.seconds = static_cast<double>(mono_ns() - t0) / 1e9;
    r.updates = updates;
    r.other = other;
    std::sort(latency_ns.begin(), latency_ns.end());
    r.p50_us = percentile(latency_ns, 0.50);
    r.p99_us = percentile(latency_ns, 0.99);
    return r;
  }
};

int print_received(const Received& r, uint64_t seen) {
  printf("result updates=%" PRIu64 " other=%" PRIu64 " seconds=%.6f cpu=%.6f p50=%.3f p99=%.3f\n",
         r.updates, r.other, r.seconds, r.cpu_s, r.p50_us, r.p99_us);
  // Out before the libraries' threads are torn down.
  fflush(stdout);
  if (seen == 0) fprintf(stderr, "fanout: a receiver got nothing at all\n");
  return r.ok() ? 0 : 1;
}

void consumer_cb(int, const RT_Message* msg, const RT_Record* rec, void* closure) {
  if (msg->is_response()) return;
  // What an application reads: two fields of the record.
  (void)(rec->get(FIDS::BID_1).size + rec->get(FIDS::ASK_1).size);
  static_cast<Window*>(closure)->note(msg->get(SIM_DEFAULT_WRITE_STAMP_FID));
}

// Connects c to the connection string entry and subscribes to every record
// in one bulk request; false with a message on stderr.
bool open_consumer(RT_Consumer& c, const std::string& entry, int instruments, MesgCB cb,
                   void* closure) {
  Pylon::log_level(RT_LOG_ERROR);
  // A nats:// entry reads the services named in RT_NATS_SERVICES from NATS
  // (no login of its own here: the server takes anyone); a feed server
  // wants the demo user.
  const bool nats = entry.compare(0, 7, "nats://") == 0;
  if (nats) Pylon::set_property("RT_NATS_SERVICES", kService);
  rt_errno rc = nats ? c.set_connection_info(entry.c_str())
                     : c.set_connection_info(entry.c_str(), "demo", "demo");
  if (rc == RT_NO_ERROR) rc = c.connect();
  if (rc != RT_NO_ERROR) {
    fprintf(stderr, "fanout: consumer on %s: connect failed, error %d\n", entry.c_str(),
            static_cast<int>(rc));
    return false;
  }
  std::vector<std::string> keys;
  for (int i = 0; i < instruments; ++i) keys.push_back(instrument_key(i));
  RT_Request req(kService, "");
  std::vector<int> tags;
  if (req.encode_key(keys) != 0 || c.request(req, cb, closure, tags) != RT_NO_ERROR) {
    fprintf(stderr, "fanout: consumer on %s: request failed\n", entry.c_str());
    return false;
  }
  return true;
}

// --consumer ENTRY INSTRUMENTS START_NS END_NS: an RT_Consumer on the
// connection string entry, measuring over the window.
int consumer_role(const std::string& entry, int instruments, int64_t start_ns, int64_t end_ns) {
  Window w;
  w.start_ns = start_ns;
  w.end_ns = end_ns;
  RT_Consumer c;
  if (!open_consumer(c, entry, instruments, consumer_cb, &w)) return 1;
  const Received r = w.measure([&c](int wait_ms) { c.dispatch(wait_ms); });
  c.disconnect();
  return print_received(r, w.seen);
}

// Updates counted with their first and last arrival.
struct BlastCount {
  uint64_t updates = 0;
  int64_t first_ns = 0, last_ns = 0;
};

void blast_cb(int, const RT_Message* msg, const RT_Record* rec, void* closure) {
  if (msg->is_response()) return;
  (void)(rec->get(FIDS::BID_1).size + rec->get(FIDS::ASK_1).size);
  BlastCount* b = static_cast<BlastCount*>(closure);
  b->last_ns = mono_ns();
  if (b->updates++ == 0) b->first_ns = b->last_ns;
}

// --blast-consumer ENTRY INSTRUMENTS COUNT: an RT_Consumer taking a blast of
// COUNT updates (until three seconds pass without one); prints how many came
// and the time from the first to the last.
int blast_consumer_role(const std::string& entry, int instruments, uint64_t count) {
  BlastCount b;
  RT_Consumer c;
  if (!open_consumer(c, entry, instruments, blast_cb, &b)) return 1;
  const int64_t give_up = mono_ns() + int64_t(90) * 1000000000;
  for (int64_t now; b.updates < count && (now = mono_ns()) < give_up &&
                    (b.updates == 0 || now - b.last_ns < int64_t(3) * 1000000000);)
    c.dispatch(100);
  c.disconnect();
  printf("result updates=%" PRIu64 " seconds=%.6f\n", b.updates,
         static_cast<double>(b.last_ns - b.first_ns) / 1e9);
  fflush(stdout);
  return b.updates >= count ? 0 : 1;
}

// send_asap: each publication written at once (NatsLogin::send_asap), as
// kvnbridge's --nats-send asap does.
NatsConnectionPtr connect_nats(const std::string& url, bool send_asap = false) {
  NatsLogin login;
  login.urls.push_back(url);
  login.send_asap = send_asap;
  std::string error;
  NatsConnectionPtr conn = nats_connect(login, &error);
  if (!conn) fprintf(stderr, "fanout: NATS: %s\n", error.c_str());
  return conn;
}

// --bare-subscriber URL START_NS END_NS: a plain libnats subscriber to the
// record subjects that decodes each frame and reads its stamp.
int bare_subscriber_role(const std::string& url, int64_t start_ns, int64_t end_ns) {
  NatsConnectionPtr conn = connect_nats(url);
  if (!conn) return 1;
  natsSubscription* raw = nullptr;
  if (natsConnection_SubscribeSync(&raw, conn.get(), kSubjects) != NATS_OK) return 1;
  NatsSubscriptionPtr sub(raw);
  natsSubscription_SetPendingLimits(sub.get(), -1, -1);
  Window w;
  w.start_ns = start_ns;
  w.end_ns = end_ns;
  BusFrame frame;
  std::string why;
  const Received r = w.measure([&](int wait_ms) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub.get(), wait_ms) != NATS_OK) return;
    NatsMsgPtr msg(m);
    if (decode_frame(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)), &frame,
                     &why))
      w.note(frame.message.get(SIM_DEFAULT_WRITE_STAMP_FID));
  });
  return print_received(r, w.seen);
}

// A frame the bridge published, with where its stamp's digits are (none:
// stamp_at < 0).
struct KeptFrame {
  std::string subject, bytes;
  long stamp_at = -1;
  size_t stamp_len = 0;
};

// The kept frames as a file: per frame its subject, bytes and stamp place,
// each string with a 32-bit length before it.
bool write_frames(const std::string& path, const std::vector<KeptFrame>& frames) {
  std::ofstream out(path, std::ios::binary);
  auto put = [&out](const void* p, size_t n) { out.write(static_cast<const char*>(p), n); };
  for (const KeptFrame& f : frames) {
    const uint32_t ls = static_cast<uint32_t>(f.subject.size()),
                   lb = static_cast<uint32_t>(f.bytes.size());
    const int64_t at = f.stamp_at, len = static_cast<int64_t>(f.stamp_len);
    put(&ls, 4), put(f.subject.data(), ls), put(&lb, 4), put(f.bytes.data(), lb);
    put(&at, 8), put(&len, 8);
  }
  return static_cast<bool>(out);
}

std::vector<KeptFrame> read_frames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<KeptFrame> frames;
  auto take = [&in](std::string* s) {
    uint32_t n = 0;
    if (!in.read(reinterpret_cast<char*>(&n), 4) || n > (1u << 20)) return false;
    s->resize(n);
    return static_cast<bool>(in.read(&(*s)[0], n));
  };
  for (KeptFrame f; take(&f.subject) && take(&f.bytes);) {
    int64_t at = 0, len = 0;
    if (!in.read(reinterpret_cast<char*>(&at), 8) || !in.read(reinterpret_cast<char*>(&len), 8))
      break;
    const bool fits = at >= 0 && len > 0 && static_cast<uint64_t>(at + len) <= f.bytes.size();
    f.stamp_at = fits ? at : -1;
    f.stamp_len = fits ? static_cast<size_t>(len) : 0;
    frames.push_back(f);
  }
  return frames;
}

// Writes the clock into a frame's stamp digits, zero-padded to their width.
void restamp(KeptFrame& f) {
  if (f.stamp_at < 0) return;
  char digits[32];
  const int n =
      snprintf(digits, sizeof digits, "%0*" PRId64, static_cast<int>(f.stamp_len), mono_ns());
  if (n == static_cast<int>(f.stamp_len)) memcpy(&f.bytes[f.stamp_at], digits, f.stamp_len);
}

// --bare-publisher URL FRAMES_FILE COUNT BURST PERIOD_NS asap|batched: publishes COUNT
// frames of the file (over and over), in bursts of BURST every PERIOD_NS (as
// fast as it can when PERIOD_NS is 0), then flushes. Prints how many it
// published, how long that took and its processor time.
int bare_publisher_role(const std::string& url, const std::string& path, uint64_t count,
                        uint64_t burst, int64_t period_ns, bool send_asap) {
  std::vector<KeptFrame> frames = read_frames(path);
  NatsConnectionPtr conn = connect_nats(url, send_asap);
  if (frames.empty() || !conn) return 1;
  const int64_t t0 = mono_ns();
  const double cpu0 = own_cpu_s();
  uint64_t sent = 0;
  for (uint64_t round = 0; sent < count; ++round) {
    if (period_ns > 0) sleep_until(t0 + static_cast<int64_t>(round) * period_ns);
    for (uint64_t i = 0; i < (period_ns > 0 ? burst : count) && sent < count; ++i, ++sent) {
      KeptFrame& f = frames[sent % frames.size()];
      restamp(f);
      if (natsConnection_Publish(conn.get(), f.subject.c_str(), f.bytes.data(),
                                 static_cast<int>(f.bytes.size())) != NATS_OK)
        return 1;
    }
  }
  const bool flushed = natsConnection_FlushTimeout(conn.get(), 30000) == NATS_OK;
  printf("result published=%" PRIu64 " seconds=%.6f cpu=%.6f\n", sent,
         static_cast<double>(mono_ns() - t0) / 1e9, own_cpu_s() - cpu0);
  fflush(stdout);
  return flushed ? 0 : 1;
}

// ---- The parent: processes -----------------------------------------------------------

// A child process running this program in a role, its stdout on a pipe.
class RoleProcess {
 public:
  RoleProcess(const std::string& self, const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all{self};
    all.insert(all.end(), args.begin(), args.end());
    m_pid = spawn(all, -1, out[1]);
    close(out[1]);
    m_out = out[0];
  }
  ~RoleProcess() {
    if (m_out >= 0) close(m_out);
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  RoleProcess(const RoleProcess&) = delete;
  RoleProcess& operator=(const RoleProcess&) = delete;

  pid_t pid() const { return m_pid; }

  // Its "result ..." line once it ended, empty when it wrote none or did not
  // end by give_up_ns (it is killed then).
  std::string result(int64_t give_up_ns) {
    std::string out;
    char buf[512];
    while (m_out >= 0) {
      pollfd p{m_out, POLLIN, 0};
      const int64_t left_ms = (give_up_ns - mono_ns()) / 1000000;
      if (left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) <= 0) break;
      const ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (m_pid > 0 && waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_pid = -1;
    const size_t at = out.find("result ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  }
  // How it ended, once result() saw it end: "status N", "signal N" or
  // "still running".
  std::string ending() const {
    if (m_pid > 0) return "still running";
    return WIFSIGNALED(m_status) ? "signal " + std::to_string(WTERMSIG(m_status))
                                 : "status " + std::to_string(WEXITSTATUS(m_status));
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_status = 0;
};

// The value of name=VALUE in a line of such words, 0 when absent.
double word_value(const std::string& line, const std::string& name) {
  const std::string key = " " + name + "=";
  const size_t at = (" " + line).find(key);
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + key.size() - 1);
}

Received parse_received(const std::string& line) {
  Received r;
  r.updates = static_cast<uint64_t>(word_value(line, "updates"));
  r.other = static_cast<uint64_t>(word_value(line, "other"));
  r.seconds = word_value(line, "seconds");
  r.cpu_s = word_value(line, "cpu");
  r.p50_us = word_value(line, "p50");
  r.p99_us = word_value(line, "p99");
  return r;
}

struct Options {
  int instruments = 100;
  double rate = 0;                           // the offered rate being measured
  std::vector<double> rates = {2000, 5000};  // updates/s of one stream of all records
  double seconds = 5;
  int reps = 3;
  uint64_t blast = 300000;
  std::vector<int> fans = {1, 4, 16};
  std::string out_dir = "bench/results";
  bool nats = true;
  std::string nats_send = "batched";  // kvnbridge's --nats-send, also the bare publisher's way
};

std::string record_list(int instruments) {
  std::string list = std::string(kService) + "=";
  for (int i = 0; i < instruments; ++i) list += (i ? "," : "") + instrument_key(i);
  return list;
}

// kvnbridge carrying every record of kvnfeed at address, its output in a
// log under dir.
class BridgeProcess {
 public:
  BridgeProcess(const kvn_test::NetTempDir& dir, const std::string& nats_url,
                const std::string& feed, int instruments, const std::string& nats_send) {
    const std::string error = m_child.start_until_logged(
        {KVNBRIDGE_PROGRAM, "--nats", nats_url, "-H", feed, "-u", "demo", "-p", "demo", "--records",
         record_list(instruments), "--nats-send", nats_send},
        dir.path() + "/kvnbridge.log", "kvnbridge carrying");
    if (!error.empty()) fprintf(stderr, "fanout: kvnbridge: %s\n", error.c_str());
    m_ok = error.empty();
  }
  bool ok() const { return m_ok; }
  pid_t pid() const { return m_child.pid(); }

 private:
  kvn_test::NetChildProcess m_child;
  bool m_ok = false;
};

// Counts the update frames arriving on the record subjects (on libnats's
// delivery thread) and keeps the first ones.
class FrameCounter {
 public:
  explicit FrameCounter(const std::string& url) : m_conn(connect_nats(url)) {
    natsSubscription* raw = nullptr;
    if (m_conn && natsConnection_Subscribe(&raw, m_conn.get(), kSubjects, on_msg, this) == NATS_OK)
      m_sub.reset(raw);
    if (m_sub) natsSubscription_SetPendingLimits(m_sub.get(), -1, -1);
    // The subscription is on the server before anything is published.
    if (m_sub) natsConnection_FlushTimeout(m_conn.get(), 5000);
  }
  bool ok() const { return m_sub != nullptr; }

  // Waits until count update frames came, or for silence_ns after the last
  // one, or until give_up_ns; the number that came.
  uint64_t wait(uint64_t count, int64_t silence_ns, int64_t give_up_ns) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> lk(m_mutex);
      const int64_t now = mono_ns();
      if (m_updates >= count || now >= give_up_ns ||
          (m_updates > 0 && now - m_last_ns >= silence_ns))
        return m_updates;
    }
  }
  uint64_t count() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_updates;
  }
  // Update frames per second from the first to the last.
  double rate() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_updates > 1 && m_last_ns > m_first_ns ? static_cast<double>(m_updates - 1) * 1e9 /
                                                         static_cast<double>(m_last_ns - m_first_ns)
                                                   : 0;
  }
  std::vector<KeptFrame> kept() {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_kept;
  }

 private:
  static void on_msg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
    NatsMsgPtr msg(m);
    static_cast<FrameCounter*>(closure)->take(m);
  }
  void take(natsMsg* m) {
    const char* data = natsMsg_GetData(m);
    const size_t len = static_cast<size_t>(natsMsg_GetDataLength(m));
    if (len < BUS_FRAME_HEADER_SIZE || data[1] != static_cast<char>(FrameKind::UPDATE)) return;
    const int64_t now = mono_ns();
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_updates++ == 0) m_first_ns = now;
    m_last_ns = now;
    if (m_kept.size() < kKeptFrames) keep(natsMsg_GetSubject(m), data, len);
  }
  // Keeps a frame, with the place of its stamp's digits when it has one.
  void keep(const char* subject, const char* data, size_t len) {
    KeptFrame f;
    f.subject = subject;
    f.bytes.assign(data, len);
    BusFrame frame;
    std::string why;
    if (decode_frame(data, len, &frame, &why)) {
      const RT_Field stamp = frame.message.get(SIM_DEFAULT_WRITE_STAMP_FID);
      if (stamp.size > 0) {
        const size_t at = f.bytes.rfind(std::string(stamp.ptr, static_cast<size_t>(stamp.size)));
        if (at != std::string::npos) {
          f.stamp_at = static_cast<long>(at);
          f.stamp_len = static_cast<size_t>(stamp.size);
        }
      }
    }
    m_kept.push_back(std::move(f));
  }

  NatsConnectionPtr m_conn;
  NatsSubscriptionPtr m_sub;
  std::mutex m_mutex;
  uint64_t m_updates = 0;
  int64_t m_first_ns = 0, m_last_ns = 0;
  std::vector<KeptFrame> m_kept;
};

// ---- The parent: measurements ------------------------------------------------------

struct Context {
  Options opt;
  std::string self;
  kvn_test::NatsServer nats;
  kvn_test::NetTempDir dir;
  std::string latency_frames;  // file of frames captured at the offered load
  double captured_rate = 0;    // update frames/s the bridge published at that load
};

// kvnfeed sending each connection, once it watches every record, a paced
// blast of --rate updates/s lasting `seconds`, every update write-stamped.
std::vector<std::string> paced_feed_args(const Options& o, double seconds) {
  char blast[64];
  snprintf(blast, sizeof blast, "%" PRIu64 ":%g", static_cast<uint64_t>(o.rate * seconds), o.rate);
  return {"--service",     std::string(kService) + ":" + std::to_string(o.instruments),
          "--rate",        "0",
          "--blast",       blast,
          "--blast-after", std::to_string(o.instruments),
          "--stamp",       "--write-stamp"};
}

// 1. One repetition of the bridge's rate and of the bare publisher's.
struct PublishPair {
  double bridge = 0, bare = 0, bare_publisher_side = 0, consumer = 0;
  double bridge_cpu_us = 0, bare_cpu_us = 0;  // processor time per frame published
};

std::vector<std::string> blast_feed_args(const Options& o) {
  return {"--service",     std::string(kService) + ":" + std::to_string(o.instruments),
          "--rate",        "0",
          "--blast",       std::to_string(o.blast),
          "--blast-after", std::to_string(o.instruments)};
}

PublishPair publish_rates(Context& ctx, std::vector<KeptFrame>* blast_frames) {
  const Options& o = ctx.opt;
  PublishPair p;
  const int64_t silence = int64_t(3) * 1000000000, limit = int64_t(90) * 1000000000;
  {
    FrameCounter counter(ctx.nats.url());
    KvnfeedProcess feed(blast_feed_args(o));
    if (!counter.ok() || feed.address().empty()) return p;
    BridgeProcess bridge(ctx.dir, ctx.nats.url(), feed.address(), o.instruments, o.nats_send);
    if (!bridge.ok()) return p;
    // Its processor time from the first frame of the blast on.
    counter.wait(1, silence, mono_ns() + limit);
    const double cpu0 = process_cpu_s(bridge.pid());
    const uint64_t first = counter.count();
    const uint64_t n = counter.wait(o.blast, silence, mono_ns() + limit);
    if (n < o.blast)
      fprintf(stderr, "fanout: the bridge published %" PRIu64 " of %" PRIu64 " updates\n", n,
              o.blast);
    if (n > first)
      p.bridge_cpu_us = (process_cpu_s(bridge.pid()) - cpu0) * 1e6 / static_cast<double>(n - first);
    p.bridge = counter.rate();
    if (blast_frames->empty()) *blast_frames = counter.kept();
  }
  {
    // The same blast into one RT_Consumer connected to kvnfeed: what the
    // feed and the library deliver on this machine without the bridge.
    KvnfeedProcess feed(blast_feed_args(o));
    if (feed.address().empty()) return p;
    RoleProcess consumer(ctx.self, {"--blast-consumer", feed.address(),
                                    std::to_string(o.instruments), std::to_string(o.blast)});
    const std::string line = consumer.result(mono_ns() + limit);
    const double s = word_value(line, "seconds");
    p.consumer = s > 0 ? (word_value(line, "updates") - 1) / s : 0;
  }
  const std::string path = ctx.dir.path() + "/blast.frames";
  if (blast_frames->empty() || !write_frames(path, *blast_frames)) return p;
  FrameCounter counter(ctx.nats.url());
  if (!counter.ok()) return p;
  RoleProcess pub(ctx.self, {"--bare-publisher", ctx.nats.url(), path, std::to_string(o.blast), "0",
                             "0", o.nats_send});
  counter.wait(o.blast, silence, mono_ns() + limit);
  p.bare = counter.rate();
  const std::string line = pub.result(mono_ns() + limit);
  const double s = word_value(line, "seconds"), published = word_value(line, "published");
  p.bare_publisher_side = s > 0 ? published / s : 0;
  p.bare_cpu_us = published > 0 ? word_value(line, "cpu") * 1e6 / published : 0;
  return p;
}

// Frames of the bridge at the offered load of the fan-out runs, for the bare
// publisher; false when none came.
bool capture_latency_frames(Context& ctx) {
  FrameCounter counter(ctx.nats.url());
  KvnfeedProcess feed(paced_feed_args(ctx.opt, 4));
  if (!counter.ok() || feed.address().empty()) return false;
  BridgeProcess bridge(ctx.dir, ctx.nats.url(), feed.address(), ctx.opt.instruments,
                       ctx.opt.nats_send);
  if (!bridge.ok()) return false;
  const uint64_t expected = static_cast<uint64_t>(ctx.opt.rate * 3);
  counter.wait(expected, int64_t(3) * 1000000000, mono_ns() + int64_t(20) * 1000000000);
  std::vector<KeptFrame> kept = counter.kept();
  ctx.captured_rate = counter.rate();
  ctx.latency_frames = ctx.dir.path() + "/latency.frames";
  size_t stamped = 0;
  for (const KeptFrame& f : kept) stamped += f.stamp_at >= 0;
  printf("captured %zu frames of the bridge (%zu stamped, %.0f bytes on average), %.0f frames/s\n",
         kept.size(), stamped,
         kept.empty() ? 0.0
                      : [&] {
                          double sum = 0;
                          for (const KeptFrame& f : kept) sum += f.bytes.size();
                          return sum / kept.size();
                        }(),
         ctx.captured_rate);
  return stamped > 0 && write_frames(ctx.latency_frames, kept);
}

enum class Mode { DIRECT, NATS, BARE };
const char* mode_name(Mode m) {
  return m == Mode::DIRECT ? "direct" : m == Mode::NATS ? "nats" : "bare libnats";
}

// One fan-out run: N receivers of one mode over one window.
struct FanRun {
  std::vector<Received> receivers;  // those that completed
  int started = 0;
  int rep = 0;              // the repetition it belongs to
  double feed_streams = 0;  // kvnfeed's record subscriptions / the records
  int feed_open = 0;        // kvnfeed's open connections as the window opens
  double feed_kbps = 0;     // kvnfeed's bytes written over the window, KB/s
  double feed_cpu = 0, bridge_cpu = 0, nats_cpu = 0, publisher_cpu = 0;  // s per s
  bool ok() const { return started > 0 && static_cast<int>(receivers.size()) == started; }

  Summary over_receivers(double (*f)(const Received&)) const { return summarize(receivers, f); }
};

FanRun fan_run(Context& ctx, Mode mode, int n) {
  const Options& o = ctx.opt;
  FanRun run;
  std::unique_ptr<KvnfeedProcess> feed;
  std::unique_ptr<BridgeProcess> bridge;
  std::unique_ptr<RoleProcess> publisher;
  // Time for every receiver to start, log in and take its images.
  const int64_t setup_ns =
      int64_t(2500 + 150 * n) * 1000000 + (mode == Mode::NATS ? int64_t(2000) * 1000000 : 0);
  const int64_t start = mono_ns() + setup_ns;
  const int64_t end = start + static_cast<int64_t>(o.seconds * 1e9);
  // Every blast lasts past the window, however early its connection came.
  const double blast_s = static_cast<double>(setup_ns) / 1e9 + o.seconds + 1;
  if (mode != Mode::BARE) {
    feed.reset(new KvnfeedProcess(paced_feed_args(o, blast_s)));
    if (feed->address().empty()) return run;
  }
  if (mode == Mode::NATS) {
    bridge.reset(
        new BridgeProcess(ctx.dir, ctx.nats.url(), feed->address(), o.instruments, o.nats_send));
    if (!bridge->ok()) return run;
  }
  const std::string entry = mode == Mode::DIRECT
                                ? feed->address()
                                : "nats://127.0.0.1:" + std::to_string(ctx.nats.port());
  std::vector<std::unique_ptr<RoleProcess>> receivers;
  for (int i = 0; i < n; ++i) {
    const std::vector<std::string> args =
        mode == Mode::BARE
            ? std::vector<std::string>{"--bare-subscriber", ctx.nats.url(), std::to_string(start),
                                       std::to_string(end)}
            : std::vector<std::string>{"--consumer", entry, std::to_string(o.instruments),
                                       std::to_string(start), std::to_string(end)};
    receivers.emplace_back(new RoleProcess(ctx.self, args));
  }
  run.started = n;
  if (mode == Mode::BARE) {
    // Evenly spaced, as the feed's paced blast reaches the bridge.
    const double seconds = static_cast<double>(end - mono_ns()) / 1e9 + 0.5;
    publisher.reset(new RoleProcess(
        ctx.self, {"--bare-publisher", ctx.nats.url(), ctx.latency_frames,
                   std::to_string(static_cast<uint64_t>(seconds * o.rate)), "1",
                   std::to_string(static_cast<int64_t>(1e9 / o.rate)), o.nats_send}));
  }
  const pid_t feed_pid = feed ? feed->pid() : -1, bridge_pid = bridge ? bridge->pid() : -1,
              pub_pid = publisher ? publisher->pid() : -1;
  sleep_until(start);
  // Connections and subscriptions as the window opens, when every receiver
  // is in; bytes over the window.
  const std::string stats0 = feed ? feed->control("stats") : std::string();
  const double bytes0 = word_value(stats0, "bytes_written");
  const double f0 = process_cpu_s(feed_pid), b0 = process_cpu_s(bridge_pid),
               s0 = process_cpu_s(ctx.nats.pid()), p0 = process_cpu_s(pub_pid);
  const int64_t t0 = mono_ns();
  sleep_until(end);
  const double window = static_cast<double>(mono_ns() - t0) / 1e9;
  run.feed_cpu = (process_cpu_s(feed_pid) - f0) / window;
  run.bridge_cpu = (process_cpu_s(bridge_pid) - b0) / window;
  run.nats_cpu = (process_cpu_s(ctx.nats.pid()) - s0) / window;
  run.publisher_cpu = (process_cpu_s(pub_pid) - p0) / window;
  if (feed) {
    const std::string stats = feed->control("stats");
    run.feed_streams = word_value(stats0, "watches") / o.instruments;
    run.feed_open = static_cast<int>(word_value(stats0, "open"));
    run.feed_kbps = (word_value(stats, "bytes_written") - bytes0) / window / 1000;
  }
  for (auto& r : receivers) {
    const std::string line = r->result(end + int64_t(20) * 1000000000);
    const Received got = parse_received(line);
    if (r->ending().compare(0, 6, "signal") == 0)
      fprintf(stderr, "fanout: a %s receiver ended by %s\n", mode_name(mode), r->ending().c_str());
    if (got.ok())
      run.receivers.push_back(got);
    else
      fprintf(
          stderr, "fanout: a %s receiver %s\n", mode_name(mode),
          line.empty() ? ("gave no result, " + r->ending()).c_str() : ("said: " + line).c_str());
  }
  return run;
}

double rate_of(const Received& r) {
  return r.rate();
}
double cpu_of(const Received& r) {
  return r.cpu_us_per_update();
}
double p50_of(const Received& r) {
  return r.p50_us;
}
double p99_of(const Received& r) {
  return r.p99_us;
}

// The runs of one mode at one fan-out, one per repetition that completed.
struct ModeRuns {
  Mode mode;
  std::vector<FanRun> runs;
};

// The fan-out runs at one offered rate, per fan-out: direct, nats, bare.
struct RateSection {
  double rate = 0;
  double frame_bytes = 0;    // average size of the bridge's frames captured at this rate
  double captured_rate = 0;  // frames/s the bridge published then
  std::vector<std::vector<ModeRuns>> fans;
};

void print_run(Mode mode, int n, int rep, const FanRun& r) {
  if (!r.ok()) {
    printf("%2d consumers, rep %d, %-12s: %zu of %d receivers completed\n", n, rep + 1,
           mode_name(mode), r.receivers.size(), r.started);
    return;
  }
  printf(
      "%2d consumers, rep %d, %-12s: %.0f updates/s, %.2f us CPU/update, p50 %.1f us, p99 %.1f us "
      "(worst %.1f); feed %.1f streams, %d connections, %.0f KB/s, CPU feed %.2f bridge %.2f "
      "nats %.2f pub %.2f\n",
      n, rep + 1, mode_name(mode), r.over_receivers(rate_of).median,
      r.over_receivers(cpu_of).median, r.over_receivers(p50_of).median,
      r.over_receivers(p99_of).median, r.over_receivers(p99_of).hi, r.feed_streams, r.feed_open,
      r.feed_kbps, r.feed_cpu, r.bridge_cpu, r.nats_cpu, r.publisher_cpu);
  fflush(stdout);
}

// The median over repetitions of a figure of a run (itself a median over its
// receivers unless f says otherwise).
template <typename F>
Summary over_runs(const std::vector<FanRun>& runs, F f) {
  return summarize(runs, f);
}

int parent(Context& ctx) {
  const Options& o = ctx.opt;
  const std::string error = ctx.nats.start(kvn_test::NatsServerOptions{true, {}, {}});
  if (!error.empty()) {
    fprintf(stderr, "fanout: nats-server: %s\n", error.c_str());
    return 1;
  }
  const std::string load_at_start = load_average();
  printf("nats-server on %s; load average %s\n", ctx.nats.url().c_str(), load_at_start.c_str());
  fflush(stdout);

  // 1. Publishing rates, bridge and bare publisher in turn.
  std::vector<PublishPair> pubs;
  std::vector<KeptFrame> blast_frames;
  for (int i = 0; i < o.reps; ++i) {
    const PublishPair p = publish_rates(ctx, &blast_frames);
    printf(
        "publishing %d: bridge %.0f frames/s (%.2f us CPU/frame), bare libnats %.0f "
        "(publisher side %.0f, %.2f us CPU/frame), bridge/bare %.2f; one consumer straight "
        "from kvnfeed %.0f updates/s\n",
        i + 1, p.bridge, p.bridge_cpu_us, p.bare, p.bare_publisher_side, p.bare_cpu_us,
        p.bare > 0 ? p.bridge / p.bare : 0, p.consumer);
    fflush(stdout);
    if (p.bridge > 0 && p.bare > 0) pubs.push_back(p);
  }
  double blast_frame_bytes = 0;
  for (const KeptFrame& f : blast_frames) blast_frame_bytes += f.bytes.size();
  if (!blast_frames.empty()) blast_frame_bytes /= blast_frames.size();

  // 2. Fan-out, at each offered rate in turn.
  std::vector<RateSection> sections;
  bool nats_mode = o.nats;
  for (double rate : o.rates) {
    ctx.opt.rate = rate;
    RateSection sec;
    sec.rate = rate;
    const bool have_frames = capture_latency_frames(ctx);
    sec.captured_rate = ctx.captured_rate;
    const std::vector<KeptFrame> frames = read_frames(ctx.latency_frames);
    for (const KeptFrame& f : frames) sec.frame_bytes += f.bytes.size();
    if (!frames.empty()) sec.frame_bytes /= frames.size();
    for (int n : o.fans) {
      std::vector<ModeRuns> modes = {{Mode::DIRECT, {}}, {Mode::NATS, {}}, {Mode::BARE, {}}};
      for (int rep = 0; rep < o.reps; ++rep) {
        for (ModeRuns& m : modes) {
          if ((m.mode == Mode::NATS && !nats_mode) || (m.mode == Mode::BARE && !have_frames))
            continue;
          FanRun r = fan_run(ctx, m.mode, n);
          r.rep = rep;
          print_run(m.mode, n, rep, r);
          if (m.mode == Mode::NATS && r.receivers.empty()) {
            printf("the nats mode delivered nothing: not measured further\n");
            nats_mode = false;
          }
          if (r.ok()) m.runs.push_back(std::move(r));
        }
      }
      sec.fans.push_back(std::move(modes));
    }
    sections.push_back(std::move(sec));
  }
  const std::string load_at_end = load_average();

  // ---- Results file ----
  mkdir(o.out_dir.c_str(), 0755);
  const std::string md = o.out_dir + "/fanout.md";
  FILE* f = fopen(md.c_str(), "w");
  if (!f) {
    fprintf(stderr, "fanout: cannot write %s\n", md.c_str());
    return 1;
  }
  fprintf(f,
          "# Fan-out benchmark: kvnfeed -> kvnbridge -> NATS -> consumers\n\n"
          "Produced by `bench_fanout` (bench/fanout.cpp), Release build, every party a process\n"
          "of its own on 127.0.0.1: nats-server (with JetStream), kvnfeed, kvnbridge, and the\n"
          "consumers. Machine: %ld CPUs (%s); load average %s at the start of the run and\n"
          "%s at its end. The machine is shared, so every figure is the median of %d\n"
          "repetitions with the spread (lowest-highest) in brackets, the modes interleaved\n"
          "within each repetition so that a busy stretch hits all of them. kvnbridge and the\n"
          "bare libnats publisher publish with `--nats-send %s`.\n\n",
          sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str(), load_at_start.c_str(),
          load_at_end.c_str(), o.reps, o.nats_send.c_str());

  fprintf(
      f,
      "## 1. Publishing rate: the bridge against bare libnats\n\n"
      "kvnfeed blasts %" PRIu64
      " updates of %d records as fast as the socket takes them into\n"
      "kvnbridge; a libnats subscriber counts the update frames on the record subjects\n"
      "(rate from the first to the last). Anchor, in the same repetition: one libnats\n"
      "publisher process publishing as many of the bridge's own frames (captured from\n"
      "that run, %.0f bytes on average) as fast as it can, counted by the same\n"
      "subscriber. The bridge's processor time counts from its first frame of the blast.\n\n"
      "| Measure | Median (spread) | Aim |\n|---|---|---|\n"
      "| Bridge, update frames/s | %s | |\n"
      "| Bare libnats publisher, frames/s at the subscriber | %s | anchor |\n"
      "| Bare libnats publisher, frames/s at the publisher (publish calls and flush) | %s | |\n"
      "| Bridge / bare, per repetition | %s | >= 0.80 |\n"
      "| Bridge, processor time per frame (us, all its threads) | %s | |\n"
      "| Bare publisher, processor time per frame (us) | %s | |\n"
      "| One RT_Consumer taking the same blast straight from kvnfeed, updates/s | %s | "
      "what the feed delivers |\n\n",
      o.blast, o.instruments, blast_frame_bytes,
      show(summarize(pubs, [](const PublishPair& p) { return p.bridge; }), "%.0f").c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.bare; }), "%.0f").c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.bare_publisher_side; }), "%.0f")
          .c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.bridge / p.bare; }), "%.2f").c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.bridge_cpu_us; }), "%.2f").c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.bare_cpu_us; }), "%.2f").c_str(),
      show(summarize(pubs, [](const PublishPair& p) { return p.consumer; }), "%.0f").c_str());

  for (const RateSection& sec : sections) {
    fprintf(
        f,
        "## 2. Fan-out to N consumer processes, %g updates/s per consumer\n\n"
        "Each connection of kvnfeed that watches all %d records gets a paced blast of\n"
        "%g updates/s spread over them, evenly spaced, each update written in a block of\n"
        "its own with the time it was handed to the socket (its write stamp). Every\n"
        "consumer subscribes to all the records. Window %g s per run, after the receivers\n"
        "started and took their images. Per run, the median over its consumers; then the\n"
        "median of the runs (spread).\n"
        "- direct: RT_Consumer connected to kvnfeed (each its own connection and blast).\n"
        "- nats: RT_Consumer with a nats:// entry; kvnbridge carries the records (one\n"
        "  connection to kvnfeed, one blast) and publishes every update as a frame.\n"
        "- bare libnats (anchor): one libnats publisher process (connected as the bridge\n"
        "  is) sending the bridge's own frames (captured at this load, %.0f bytes on\n"
        "  average; the bridge published %.0f frames/s then) evenly spaced at the same\n"
        "  rate, each write-stamped just before its publication; N libnats subscriber\n"
        "  processes that decode each frame and read its stamp.\n\n"
        "Latency: from the write stamp to the callback (consumers) or to the decoded frame\n"
        "(bare subscribers), us; for nats it spans kvnfeed -> kvnbridge -> nats-server ->\n"
        "consumer. CPU/update: processor time of the receiving process (all its threads,\n"
        "getrusage) over the window per update received, us. Feed streams: kvnfeed's record\n"
        "subscriptions divided by the records (its \"stats\" line, watches=); feed\n"
        "connections: its open connections as the window opens; feed KB/s: bytes it wrote\n"
        "per second over the window. CPU s/s: processor seconds per second of kvnfeed,\n"
        "kvnbridge, nats-server and the bare publisher over the window (from /proc, 10 ms\n"
        "ticks).\n\n"
        "| N | Mode | Runs | Updates/s per consumer | CPU us/update | p50 us | p99 us | worst "
        "consumer p99 us | Feed streams | Feed connections | Feed KB/s | CPU s/s feed / "
        "bridge / nats-server / publisher |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n",
        sec.rate, o.instruments, sec.rate, o.seconds, sec.frame_bytes, sec.captured_rate);
    for (size_t i = 0; i < sec.fans.size(); ++i) {
      for (const ModeRuns& m : sec.fans[i]) {
        const std::vector<FanRun>& runs = m.runs;
        if (runs.empty()) {
          fprintf(f, "| %d | %s | 0 | not measured | | | | | | | | |\n", o.fans[i],
                  mode_name(m.mode));
          continue;
        }
        auto med = [](double (*g)(const Received&)) {
          return [g](const FanRun& r) { return r.over_receivers(g).median; };
        };
        fprintf(
            f,
            "| %d | %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %.2f / %.2f / %.2f / %.2f "
            "|\n",
            o.fans[i], mode_name(m.mode), runs.size(),
            show(over_runs(runs, med(rate_of)), "%.0f").c_str(),
            show(over_runs(runs, med(cpu_of)), "%.2f").c_str(),
            show(over_runs(runs, med(p50_of))).c_str(), show(over_runs(runs, med(p99_of))).c_str(),
            show(over_runs(runs, [](const FanRun& r) { return r.over_receivers(p99_of).hi; }))
                .c_str(),
            m.mode == Mode::BARE
                ? "-"
                : show(over_runs(runs, [](const FanRun& r) { return r.feed_streams; }), "%.1f")
                      .c_str(),
            m.mode == Mode::BARE
                ? "-"
                : show(over_runs(runs, [](const FanRun& r) { return double(r.feed_open); }), "%.0f")
                      .c_str(),
            m.mode == Mode::BARE
                ? "-"
                : show(over_runs(runs, [](const FanRun& r) { return r.feed_kbps; }), "%.0f")
                      .c_str(),
            over_runs(runs, [](const FanRun& r) { return r.feed_cpu; }).median,
            over_runs(runs, [](const FanRun& r) { return r.bridge_cpu; }).median,
            over_runs(runs, [](const FanRun& r) { return r.nats_cpu; }).median,
            over_runs(runs, [](const FanRun& r) { return r.publisher_cpu; }).median);
      }
    }
    // Ratios within a repetition, where both of its runs completed.
    fprintf(f,
            "\nRatios per repetition, then their median (spread). Aims: a consumer through NATS\n"
            "costs <= 1.5x a direct one in processor time per update; at 16 consumers the feed\n"
            "server carries one stream.\n\n"
            "| N | nats / direct CPU per update | nats / direct p50 | nats / bare p50 | nats / "
            "bare p99 | direct / bare p50 |\n|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < sec.fans.size(); ++i) {
      const std::vector<FanRun>&direct = sec.fans[i][0].runs, &nats = sec.fans[i][1].runs,
            &bare = sec.fans[i][2].runs;
      auto ratio = [](const std::vector<FanRun>& a, const std::vector<FanRun>& b,
                      double (*g)(const Received&)) {
        std::vector<double> v;
        for (const FanRun& x : a)
          for (const FanRun& y : b) {
            const double below = y.over_receivers(g).median;
            if (x.rep == y.rep && below > 0) v.push_back(x.over_receivers(g).median / below);
          }
        return v.empty() ? std::string("not measured") : show(summarize(v), "%.2f");
      };
      fprintf(f, "| %d | %s | %s | %s | %s | %s |\n", o.fans[i],
              ratio(nats, direct, cpu_of).c_str(), ratio(nats, direct, p50_of).c_str(),
              ratio(nats, bare, p50_of).c_str(), ratio(nats, bare, p99_of).c_str(),
              ratio(direct, bare, p50_of).c_str());
    }
    fprintf(f, "\n");
  }
  fclose(f);
  printf("wrote %s\n", md.c_str());
  return 0;
}

// The positive numbers of a comma-separated list.
template <typename T>
std::vector<T> parse_list(const std::string& s) {
  std::vector<T> out;
  std::istringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (std::atof(item.c_str()) > 0) out.push_back(static_cast<T>(std::atof(item.c_str())));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto i64 = [](const std::string& s) {
    return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
  };
  if (a.size() == 4 && a[0] == "--blast-consumer")
    return blast_consumer_role(a[1], std::atoi(a[2].c_str()), static_cast<uint64_t>(i64(a[3])));
  if (a.size() == 5 && a[0] == "--consumer")
    return consumer_role(a[1], std::atoi(a[2].c_str()), i64(a[3]), i64(a[4]));
  if (a.size() == 4 && a[0] == "--bare-subscriber")
    return bare_subscriber_role(a[1], i64(a[2]), i64(a[3]));
  if (a.size() == 7 && a[0] == "--bare-publisher")
    return bare_publisher_role(a[1], a[2], static_cast<uint64_t>(i64(a[3])),
                               static_cast<uint64_t>(i64(a[4])), i64(a[5]), a[6] == "asap");

  Context ctx;
  ctx.self = self_path();
  Options& o = ctx.opt;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool more = i + 1 < a.size();
    if (a[i] == "--out" && more)
      o.out_dir = a[++i];
    else if (a[i] == "--instruments" && more)
      o.instruments = std::max(1, std::atoi(a[++i].c_str()));
    else if (a[i] == "--rates" && more)
      o.rates = parse_list<double>(a[++i]);
    else if (a[i] == "--seconds" && more)
      o.seconds = std::max(0.5, std::atof(a[++i].c_str()));
    else if (a[i] == "--reps" && more)
      o.reps = std::max(1, std::atoi(a[++i].c_str()));
    else if (a[i] == "--blast" && more)
      o.blast = static_cast<uint64_t>(std::max<int64_t>(1000, i64(a[++i])));
    else if (a[i] == "--consumers" && more)
      o.fans = parse_list<int>(a[++i]);
    else if (a[i] == "--no-nats")
      o.nats = false;
    else if (a[i] == "--nats-send" && more && (a[i + 1] == "asap" || a[i + 1] == "batched"))
      o.nats_send = a[++i];
    else {
      fprintf(stderr,
              "usage: bench_fanout [--out DIR] [--instruments N] [--rates R,R,...] [--seconds S]\n"
              "                    [--reps N] [--blast COUNT] [--consumers N,N,...] [--no-nats]\n"
              "                    [--nats-send asap|batched]\n");
      return 2;
    }
  }
  if (o.fans.empty() || o.rates.empty() || ctx.self.empty()) return 2;
  return parent(ctx);
}
