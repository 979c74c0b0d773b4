// kvnsoak: a long run of one consumer against the kvnfeed program while the
// feed misbehaves at random. Each cycle the consumer cancels and makes
// subscriptions, then faults are switched on and off through kvnfeed's
// control port (dropped connections, connections cut in the middle of a
// block, reconnect orders, service outages, garbage blocks and bodies,
// decompression bombs, a server that stops reading or sending) and on the
// consumer's side (disconnect and connect, a consumer that stops
// dispatching). Then the feed is healed and its updates stopped, and once
// the consumer is connected and quiet every live subscription's record image
// is compared with the simulator's own image ("image SERVICE KEY").
//
// At the end it reports cycles, faults, images checked, mismatches, and the
// descriptors, threads and memory of the process at the start, after a
// warm-up of a few cycles and at the end, with samples over the run. It exits non-zero on a
// mismatch, a cycle that did not heal, or growth beyond the stated tolerances. The random seed is
// printed first and can be given again (--seed) to replay a run.
//
// Threads: everything runs on the main thread (requests, dispatch and the
// control connection); the library adds its communication thread.
#include <net_peers.h>

#include <tavo/Logger>
#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/RT_Consumer>
#include <tavo/rt_api>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its header is not
// always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define KVN_SOAK_ASAN 1
#else
#include <malloc.h>
#define KVN_SOAK_ASAN 0
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace KVN;
using Clock = std::chrono::steady_clock;
using FieldMap = std::map<int, std::string>;

namespace {

// Growth allowed between the warm-up and the end. The live heap is the
// strict measure. Under the sanitizers resident memory also holds the
// quarantine of freed blocks (capped by `make soak` at 32 MiB) and the
// allocator's caches per block size, which fill over the first minutes and
// then stay level (about 50 MiB over a 10-minute run).
const int64_t HEAP_TOLERANCE = int64_t(8) << 20;
const int64_t RSS_TOLERANCE = KVN_SOAK_ASAN ? int64_t(96) << 20 : int64_t(16) << 20;
// A cycle whose consumer is not connected, quiet and fresh this long after
// the feed was healed has not healed.
const int HEAL_MS = 30000;
const int QUIET_MS = 300;
// Cycles before the descriptors, threads and memory are taken as the
// baseline: the first connections, records and pools settle meanwhile.
const uint64_t WARMUP_CYCLES = 5;

// Set by SIGINT and SIGTERM: the run ends after its current cycle, reports
// and stops kvnfeed (which runs in a process group of its own and would
// outlive an interrupted soak).
volatile sig_atomic_t g_interrupted = 0;
void on_signal(int) {
  g_interrupted = 1;
}

struct Options {
  int seconds = 180;
  uint64_t seed = 0;
  bool seed_given = false;
  std::string kvnfeed = KVN_BINARY_DIR "/tools/kvnfeed/kvnfeed";
  std::string workdir;
};

[[noreturn]] void usage(const char* why) {
  std::cerr << "kvnsoak: " << why
            << "\nUsage: kvnsoak [--seconds N] [--seed N] [--kvnfeed PATH] [--workdir DIR]\n";
  exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("option " + a + " needs a value").c_str());
    const char* v = argv[++i];
    if (a == "--seconds")
      o.seconds = std::max(1, atoi(v));
    else if (a == "--seed") {
      o.seed = strtoull(v, nullptr, 10);
      o.seed_given = true;
    } else if (a == "--kvnfeed")
      o.kvnfeed = v;
    else if (a == "--workdir")
      o.workdir = v;
    else
      usage(("unknown option " + a).c_str());
  }
  return o;
}

int64_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int64_t heap_bytes() {
#if KVN_SOAK_ASAN
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

struct Usage {
  int fds = 0;
  int threads = 0;
  int64_t rss = 0;
  int64_t heap = 0;
};

Usage usage_now() {
  Usage u;
  u.fds = kvn_test::net_count_open_fds();
  u.threads = kvn_test::net_count_threads();
  u.rss = rss_bytes();
  u.heap = heap_bytes();
  return u;
}

std::string mib(int64_t bytes) {
  char b[32];
  snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return b;
}

// One line-oriented session on kvnfeed's control port: a command, one
// answer line.
class Control {
 public:
  ~Control() {
    if (m_sock >= 0) ::close(m_sock);
  }
  bool connect(unsigned short port) {
    m_sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return m_sock >= 0 && ::connect(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The answer line, or "" when kvnfeed did not answer within 15 s (the
  // simulator bounds every command by 10 s).
  std::string ask(const std::string& line) {
    const std::string out = line + "\n";
    if (::send(m_sock, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      return "";
    const auto end = Clock::now() + std::chrono::seconds(15);
    for (;;) {
      const size_t nl = m_in.find('\n');
      if (nl != std::string::npos) {
        std::string answer = m_in.substr(0, nl);
        m_in.erase(0, nl + 1);
        return answer;
      }
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return "";
      pollfd p{m_sock, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(m_sock, buf, sizeof buf, 0);
      if (n <= 0) return "";
      m_in.append(buf, static_cast<size_t>(n));
    }
  }
  // The count of an "OK N" answer: the connections a command acted on; -1
  // for an error.
  int act(const std::string& line) {
    const std::string a = ask(line);
    if (a.rfind("OK", 0) != 0) {
      std::cerr << "kvnsoak: kvnfeed refused \"" << line << "\": " << a << "\n";
      return -1;
    }
    return a.size() > 3 ? atoi(a.c_str() + 3) : 0;
  }

 private:
  int m_sock = -1;
  std::string m_in;
};

// The simulator's image: "OK key=KEY FID=VALUE FID=VALUE ...". A value may
// hold blanks, so a field starts only at a blank followed by digits and '='.
bool parse_image(const std::string& line, FieldMap* out) {
  if (line.rfind("OK key=", 0) != 0) return false;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] != ' ' || !isdigit(static_cast<unsigned char>(line[i + 1]))) continue;
    size_t j = i + 1;
    while (j < line.size() && isdigit(static_cast<unsigned char>(line[j]))) ++j;
    if (j < line.size() && line[j] == '=') starts.push_back(i + 1);
  }
  out->clear();
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - 1 : line.size();
    const std::string item = line.substr(starts[k], end - starts[k]);
    const size_t eq = item.find('=');
    (*out)[atoi(item.c_str())] = item.substr(eq + 1);
  }
  return true;
}

FieldMap fields_of(const RT_Record& r) {
  FieldMap f;
  for (const RT_FidField& x : r) f[x.fid] = x.data.to_string();
  return f;
}

struct Sub {
  std::string service;
  std::string key;
};

// The kinds of fault, with what each did over the run.
enum FaultKind {
  F_DROP,
  F_DROP_MID_BLOCK,
  F_RECONNECT_ORDER,
  F_SERVICE_OUTAGE,
  F_SERVICE_DISABLE,
  F_BAD_BLOCK,
  F_BAD_BODY,
  F_UNKNOWN_TYPE,
  F_BOMB,
  F_SPLIT_HEADER,
  F_SERVER_NOT_READING,
  F_SERVER_SILENT,
  F_CONSUMER_RECONNECT,
  F_CONSUMER_RESET,
  F_CONSUMER_STALL,
  F_COUNT
};
// Each kind's name in the report and, for those made of kvnfeed commands
// alone, the command that switches it on and the one that switches it off
// again after min_ms plus up to span_ms (none: a single command).
const struct {
  const char* name;
  const char* on;
  const char* off;
  int min_ms;
  int span_ms;
} kFaults[F_COUNT] = {
    {"connection dropped", "drop", "", 0, 0},
    {"dropped in the middle of a block", "drop-mid-block", "", 0, 0},
    {"reconnect order", "", "", 0, 0},
    {"service outage (disconnect, enable)", "service-disconnect KVN2", "service-enable KVN2", 300,
     1200},
    {"service disabled, enabled", "service-disable KVN1", "service-enable KVN1", 300, 700},
    {"block that fails to inflate", "send-bad-block", "", 0, 0},
    {"undecodable message body", "send-bad-body", "", 0, 0},
    {"message of an unknown type", "send-unknown-type", "", 0, 0},
    {"decompression bomb", "", "", 0, 0},
    {"message header split across blocks", "split-header", "", 0, 0},
    {"server not reading", "reading off", "reading on", 300, 2000},
    {"server silent", "", "", 0, 0},
    {"consumer disconnect/connect", "", "", 0, 0},
    {"consumer disconnect dropping subscriptions", "", "", 0, 0},
    {"consumer not dispatching", "", "", 0, 0},
};

class Soak {
 public:
  Soak(const Options& o, unsigned short feed_port, Control* control)
      : m_opt(o), m_rng(o.seed), m_control(control), m_port(feed_port) {
    for (int i = 0; i < KVN1_COUNT; ++i) m_keys.push_back({"KVN1", sim_key(i)});
    for (int i = 0; i < KVN2_COUNT; ++i) m_keys.push_back({"KVN2", sim_key(i)});
  }

  static const int KVN1_COUNT = 40;
  static const int KVN2_COUNT = 20;

  static std::string sim_key(int i) {
    char b[16];
    snprintf(b, sizeof b, "SIM%04d", i);
    return b;
  }

  int run() {
    // A small queue limit, so that a consumer that stops dispatching also
    // makes the communication thread pause and resume its reading.
    Pylon::set_property("RT_QUEUE_MAX_MSGS", "1000");
    m_consumer.reset(new RT_Consumer);
    const std::string addr = "127.0.0.1:" + std::to_string(m_port);
    m_consumer->set_connection_info(addr.c_str(), "demo", "demo");
    ConnectionTiming t;
    t.connect_retry_ms = 200;
    t.max_idle_ms = 1000;  // keepalive after 1 s of silence, dropped after 4 s
    t.connect_wait_ms = 5000;
    m_consumer->impl->connection.set_timing(t);
    m_consumer->set_connection_ctrl_cb(&Soak::ctrl_cb, this);
    const Usage at_start = usage_now();
    if (m_consumer->connect(true) != RT_NO_ERROR) {
      std::cerr << "kvnsoak: connect refused\n";
      return 1;
    }

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(m_opt.seconds);
    const auto sample_every = std::chrono::seconds(std::max(1, m_opt.seconds / 8));
    auto next_sample = start;
    std::vector<Usage> samples;  // over the run, after the warm-up
    Usage after_warmup;
    bool failed = false;
    while (!g_interrupted && (m_cycles < 2 * WARMUP_CYCLES || Clock::now() < end)) {
      churn();
      faults();
      if (!heal_and_check()) {
        failed = true;
        break;
      }
      ++m_cycles;
      if (m_cycles == WARMUP_CYCLES) after_warmup = settled_usage(Usage());
      if (m_cycles >= WARMUP_CYCLES && Clock::now() >= next_sample) {
        samples.push_back(usage_now());
        next_sample = Clock::now() + sample_every;
      }
    }
    if (failed && m_cycles < WARMUP_CYCLES) after_warmup = usage_now();

    const Usage at_end = settled_usage(after_warmup);
    const int64_t heap_growth = at_end.heap - after_warmup.heap;
    const int64_t rss_growth = at_end.rss - after_warmup.rss;
    const bool fd_ok = at_end.fds <= after_warmup.fds;
    const bool thread_ok = at_end.threads <= after_warmup.threads;
    const bool heap_ok = heap_growth <= HEAP_TOLERANCE;
    const bool rss_ok = rss_growth <= RSS_TOLERANCE;

    std::ostringstream r;
    r << "| figure | value |\n|---|---|\n";
    r << "| seconds | " << m_opt.seconds << " |\n";
    r << "| seed | " << m_opt.seed << " |\n";
    r << "| cycles | " << m_cycles << (failed ? " (then one that did not heal)" : "") << " |\n";
    uint64_t faults = 0;
    for (uint64_t n : m_faults) faults += n;
    r << "| faults survived | " << faults << " |\n";
    r << "| connections the consumer lost (DISCONNECTED) | " << m_disconnected << " |\n";
    r << "| logins (CONNECTED) | " << m_connected_msgs << " |\n";
    r << "| subscriptions made / cancelled | " << m_requested << " / " << m_cancelled << " |\n";
    r << "| subscriptions closed with an error | " << m_error_closes << " |\n";
    r << "| data callbacks | " << m_callbacks << " |\n";
    r << "| images checked | " << m_checked << " |\n";
    r << "| checks that needed a second look | " << m_second_looks << " |\n";
    r << "| mismatches | " << m_mismatches << " |\n";
    r << "| descriptors: start / after the warm-up / end | " << at_start.fds << " / "
      << after_warmup.fds << " / " << at_end.fds << (fd_ok ? "" : " GREW") << " |\n";
    r << "| threads: start / after the warm-up / end | " << at_start.threads << " / "
      << after_warmup.threads << " / " << at_end.threads << (thread_ok ? "" : " GREW") << " |\n";
    r << "| RSS: start / after the warm-up / end | " << mib(at_start.rss) << " / "
      << mib(after_warmup.rss) << " / " << mib(at_end.rss) << " (growth " << mib(rss_growth)
      << ", tolerance " << mib(RSS_TOLERANCE) << (rss_ok ? ")" : ", EXCEEDED)") << " |\n";
    r << "| live heap: start / after the warm-up / end | " << mib(at_start.heap) << " / "
      << mib(after_warmup.heap) << " / " << mib(at_end.heap) << " (growth " << mib(heap_growth)
      << ", tolerance " << mib(HEAP_TOLERANCE) << (heap_ok ? ")" : ", EXCEEDED)") << " |\n";
    r << "| RSS / live heap over the run |";
    for (const Usage& u : samples) r << " " << mib(u.rss) << " / " << mib(u.heap) << ";";
    r << " |\n";
    r << "\n| fault | times |\n|---|---|\n";
    for (int f = 0; f < F_COUNT; ++f)
      r << "| " << kFaults[f].name << " | " << m_faults[f] << " |\n";
    std::cout << r.str() << std::flush;

    m_consumer.reset();
    if (g_interrupted) std::cout << "kvnsoak: interrupted\n";
    const bool ok =
        !g_interrupted && !failed && m_mismatches == 0 && fd_ok && thread_ok && heap_ok && rss_ok;
    std::cout << (ok ? "kvnsoak: PASS\n" : "kvnsoak: FAIL\n");
    return ok ? 0 : 1;
  }

 private:
  static void data_cb(int tag, const RT_Message* msg, const RT_Record*, void* closure) {
    static_cast<Soak*>(closure)->on_data(tag, msg);
  }
  static void ctrl_cb(bool, const RT_Message* msg, void* closure) {
    Soak* s = static_cast<Soak*>(closure);
    const std::string name = msg->get_key();
    if (name == "DISCONNECTED") ++s->m_disconnected;
    if (name == "CONNECTED") ++s->m_connected_msgs;
  }

  void on_data(int tag, const RT_Message* msg) {
    ++m_callbacks;
    m_last_data = Clock::now();
    if (!msg->is_closed()) return;
    // The subscription ends here and its tag may be handed out again.
    if (msg->get_error() != RT_NO_ERROR) ++m_error_closes;
    m_live.erase(tag);
  }

  // Dispatches for ms milliseconds.
  void pump(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) m_consumer->dispatch(20);
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }

  // Cancels some subscriptions and makes others, so that about half the
  // records are watched.
  void churn() {
    m_cycle_faults.clear();
    std::vector<int> tags;
    for (const auto& kv : m_live) tags.push_back(kv.first);
    std::shuffle(tags.begin(), tags.end(), m_rng);
    const int cancels = std::min<int>(static_cast<int>(tags.size()), pick(6));
    for (int i = 0; i < cancels; ++i) {
      if (m_consumer->cancel(tags[i]) == RT_NO_ERROR) ++m_cancelled;
      m_live.erase(tags[i]);
    }
    std::set<std::string> watched;
    for (const auto& kv : m_live) watched.insert(kv.second.service + " " + kv.second.key);
    const int want = static_cast<int>(m_keys.size()) / 2;
    for (int i = static_cast<int>(m_live.size()); i < want; ++i) {
      const Sub& s = m_keys[pick(static_cast<int>(m_keys.size()))];
      if (!watched.insert(s.service + " " + s.key).second) continue;
      int tag = 0;
      const rt_errno rc = m_consumer->request(RT_Request(s.service.c_str(), s.key.c_str()),
                                              &Soak::data_cb, this, &tag);
      // A request made while the consumer is not logged in, or its service
      // is down, is held and sent later: it is a live subscription all the
      // same.
      if (rc != RT_NO_ERROR && rc != RT_E_NO_SERV && rc != RT_E_NO_CONN) {
        std::cerr << "kvnsoak: request " << s.key << " refused: " << rc << "\n";
        continue;
      }
      ++m_requested;
      m_live[tag] = s;
    }
  }

  // Counts a fault that acted on at least one connection.
  void count(FaultKind f, int acted) {
    if (acted > 0) ++m_faults[f];
    m_cycle_faults += std::string(m_cycle_faults.empty() ? "" : ", ") + kFaults[f].name +
                      (acted > 0 ? "" : " (no connection)");
  }

  // Runs updates and one to three faults over about two seconds.
  void faults() {
    m_rate = 5 + pick(20);
    m_control->act("rate " + std::to_string(m_rate));
    pump(200 + pick(300));
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      fault(static_cast<FaultKind>(pick(F_COUNT)));
      pump(100 + pick(500));
    }
  }

  // Switches one fault on, and off again where it lasts.
  void fault(FaultKind f) {
    if (*kFaults[f].on) {
      count(f, m_control->act(kFaults[f].on));
      if (!*kFaults[f].off) return;
      pump(kFaults[f].min_ms + pick(kFaults[f].span_ms));
      m_control->act(kFaults[f].off);
      return;
    }
    switch (f) {
      case F_RECONNECT_ORDER:
        count(f, m_control->act("reconnect " + std::to_string(pick(2))));
        break;
      case F_BOMB:
        count(f, m_control->act("send-bomb " + std::to_string((1 + pick(8)) << 20)));
        break;
      case F_SERVER_SILENT:
        // A silent simulator drops what it would send, which no client can
        // notice (a real server's stream loses nothing), so its market
        // stands still meanwhile, and the silence begins only once no
        // answer is outstanding: an image dropped in it would leave its
        // subscription waiting for ever. Past four keepalive intervals the
        // consumer gives the line up, and its recovery then follows the
        // silence.
        m_control->act("rate 0");
        if (!wait_fresh(Clock::now() + std::chrono::milliseconds(HEAL_MS))) {
          m_control->act("rate " + std::to_string(m_rate));
          break;
        }
        count(f, m_control->act("silent on"));
        pump(500 + pick(5000));
        m_control->act("silent off");
        m_control->act("rate " + std::to_string(m_rate));
        break;
      case F_CONSUMER_RECONNECT:
        m_consumer->disconnect(true);
        pump(pick(300));
        if (m_consumer->connect(true) == RT_NO_ERROR) count(f, 1);
        break;
      case F_CONSUMER_RESET:
        // Every subscription goes; the next churn makes new ones.
        m_consumer->disconnect(false);
        m_live.clear();
        if (m_consumer->connect(true) == RT_NO_ERROR) count(f, 1);
        break;
      case F_CONSUMER_STALL: {
        // Updates pile up in the queue meanwhile.
        const auto stall = std::chrono::milliseconds(300 + pick(1500));
        const auto until = Clock::now() + stall;
        while (Clock::now() < until) usleep(10000);
        count(f, 1);
        break;
      }
      default:  // kvnfeed commands alone, above
        break;
    }
  }

  // Records that are not yet fresh: no record or a stale one.
  // Dispatches until the consumer is connected and every live subscription
  // has its image, or the deadline passes; says which.
  bool wait_fresh(Clock::time_point deadline) {
    while (!(m_consumer->is_connected() && all_fresh())) {
      if (Clock::now() > deadline) return false;
      m_consumer->dispatch(20);
    }
    return true;
  }

  bool all_fresh() {
    for (const auto& kv : m_live) {
      const RT_Record* rec = nullptr;
      if (m_consumer->get_record(kv.first, &rec) != RT_NO_ERROR || rec == nullptr ||
          rec->is_stale())
        return false;
    }
    return true;
  }

  // Says which live subscriptions have no fresh image, and why.
  void report_not_fresh() {
    for (const auto& kv : m_live) {
      const RT_Record* rec = nullptr;
      const rt_errno rc = m_consumer->get_record(kv.first, &rec);
      if (rc == RT_NO_ERROR && rec && !rec->is_stale()) continue;
      std::cerr << "kvnsoak: not fresh: " << kv.second.service << " " << kv.second.key << " (tag "
                << kv.first << "): ";
      if (rc != RT_NO_ERROR || !rec)
        std::cerr << "no record (" << rc << ")\n";
      else
        std::cerr << "stale: " << rec->get_stale_reason().to_string() << "\n";
    }
  }

  // Compares every live image with the simulator's and returns how many
  // differ. The final look counts the images checked and the mismatches.
  int compare(bool final_look) {
    int differ = 0;
    for (const auto& kv : m_live) {
      FieldMap truth;
      const std::string answer = m_control->ask("image " + kv.second.service + " " + kv.second.key);
      if (!parse_image(answer, &truth)) {
        std::cerr << "kvnsoak: no image of " << kv.second.key << ": " << answer << "\n";
        ++differ;
        continue;
      }
      const RT_Record* rec = nullptr;
      FieldMap mine;
      if (m_consumer->get_record(kv.first, &rec) == RT_NO_ERROR && rec) mine = fields_of(*rec);
      if (final_look) ++m_checked;
      if (mine == truth) continue;
      ++differ;
      if (!final_look) continue;
      if (m_mismatches++ == 0)
        std::cerr << "kvnsoak: faults of this cycle: " << m_cycle_faults << "\n";
      std::cerr << "kvnsoak: MISMATCH " << kv.second.service << " " << kv.second.key << " (tag "
                << kv.first << "), cycle " << m_cycles << ": " << mine.size() << " fields against "
                << truth.size() << "\n";
      for (const auto& f : truth) {
        auto it = mine.find(f.first);
        if (it == mine.end() || it->second != f.second)
          std::cerr << "  " << f.first << ": '" << (it == mine.end() ? "-" : it->second)
                    << "' against '" << f.second << "'\n";
      }
    }
    return differ;
  }

  // Dispatches until the consumer is logged in, every subscription has a
  // fresh image and nothing arrived for QUIET_MS; false at the deadline.
  bool settle(Clock::time_point deadline) {
    for (;;) {
      m_consumer->dispatch(20);
      const bool quiet = Clock::now() - m_last_data > std::chrono::milliseconds(QUIET_MS);
      if (m_consumer->is_connected() && quiet && all_fresh()) return true;
      if (Clock::now() > deadline) {
        std::cerr << "kvnsoak: cycle " << m_cycles << " did not heal within " << HEAL_MS
                  << " ms (connected " << m_consumer->is_connected() << ", quiet " << quiet
                  << ", queued " << m_consumer->message_queue_size() << ")\n"
                  << "kvnsoak: faults of this cycle: " << m_cycle_faults << "\n";
        report_not_fresh();
        return false;
      }
    }
  }

  // Heals the feed, stops its updates, settles and compares. A difference
  // seen at the first look gets a second one after another quiet spell (a
  // reconnection can begin just as the first look is taken); only what still
  // differs then is a mismatch.
  bool heal_and_check() {
    m_control->act("reading on");
    m_control->act("silent off");
    m_control->act("service-enable KVN1");
    m_control->act("service-enable KVN2");
    m_control->act("rate 0");
    const auto deadline = Clock::now() + std::chrono::milliseconds(HEAL_MS);
    if (!settle(deadline)) return false;
    if (compare(false) == 0) {
      m_checked += m_live.size();
      return true;
    }
    ++m_second_looks;
    m_last_data = Clock::now();
    if (!settle(deadline)) return false;
    compare(true);
    return true;
  }

  Usage settled_usage(const Usage& want) {
    Usage u = usage_now();
    if (want.fds > 0) {
      // A descriptor or thread closed a moment ago can still be listed.
      u.fds = kvn_test::net_settled_count(kvn_test::net_count_open_fds, want.fds, 3000);
      u.threads = kvn_test::net_settled_count(kvn_test::net_count_threads, want.threads, 3000);
    }
    return u;
  }

  Options m_opt;
  std::mt19937_64 m_rng;
  Control* m_control;
  unsigned short m_port;
  std::unique_ptr<RT_Consumer> m_consumer;
  std::vector<Sub> m_keys;
  std::map<int, Sub> m_live;  // client tag -> record
  Clock::time_point m_last_data = Clock::now();

  uint64_t m_cycles = 0;
  uint64_t m_faults[F_COUNT] = {};
  uint64_t m_disconnected = 0;
  uint64_t m_connected_msgs = 0;
  uint64_t m_requested = 0;
  uint64_t m_cancelled = 0;
  uint64_t m_error_closes = 0;
  uint64_t m_callbacks = 0;
  uint64_t m_checked = 0;
  uint64_t m_mismatches = 0;
  uint64_t m_second_looks = 0;  // checks whose first look differed
  int m_rate = 0;               // updates per second of each watched record in this cycle
  std::string m_cycle_faults;   // what the current cycle did, for the report of a failure
};

// The port on a "PREFIX127.0.0.1:PORT" line of the log.
unsigned short port_after(const std::string& log, const std::string& prefix) {
  const size_t at = log.find(prefix);
  if (at == std::string::npos) return 0;
  return static_cast<unsigned short>(atoi(log.c_str() + at + prefix.size()));
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (!o.seed_given) o.seed = std::random_device()();
  std::cout << "kvnsoak: seed " << o.seed << " (replay with --seed " << o.seed << "), " << o.seconds
            << " s\n"
            << std::flush;

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  kvn_test::NetTempDir tmp;
  const std::string dir = o.workdir.empty() ? tmp.path() : o.workdir;
  // The library's warnings about the faults go to a file, not the terminal.
  Logger::open(dir + "/kvnsoak.log", false);

  kvn_test::NetChildProcess feed;
  const std::string why =
      feed.start_until_logged({o.kvnfeed, "--port", "0", "--control-port", "0", "--service",
                               "KVN1:" + std::to_string(Soak::KVN1_COUNT), "--service",
                               "KVN2:" + std::to_string(Soak::KVN2_COUNT), "--rate", "0", "--seed",
                               std::to_string(o.seed % 1000000007ULL + 1), "--keepalive-idle",
                               "2000", "--idle-timeout", "20000"},
                              dir + "/kvnfeed.log", "kvnfeed control on");
  if (!why.empty()) {
    std::cerr << "kvnsoak: kvnfeed did not start: " << why << "\n";
    return 2;
  }
  const std::string log = feed.log();
  const unsigned short feed_port = port_after(log, "kvnfeed listening on 127.0.0.1:");
  const unsigned short control_port = port_after(log, "kvnfeed control on 127.0.0.1:");
  Control control;
  if (feed_port == 0 || control_port == 0 || !control.connect(control_port)) {
    std::cerr << "kvnsoak: no kvnfeed ports in: " << log << "\n";
    return 2;
  }
  int rc = Soak(o, feed_port, &control).run();
  std::ifstream lf(dir + "/kvnsoak.log", std::ios::binary | std::ios::ate);
  std::cout << "kvnsoak: the library's log: " << mib(static_cast<int64_t>(lf.tellg())) << "\n";
  return rc;
}
