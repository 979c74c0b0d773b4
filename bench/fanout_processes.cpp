// The fan-out benchmark's child processes and their processor time
// (fanout_processes.h).
#include "fanout_processes.h"

#include <market.h>

#include "bench_report.h"
#include "fanout_frames.h"
#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace KVN;
using namespace KVN::kvnfeed;
using namespace KVN::natsbus;

namespace kvn_bench {

// The stream name passed to kvnbridge with --history and the one history_stream() reads or
// deletes, so that the bridge and the benchmark refer to the same JetStream stream.
const char kHistoryStream[] = "KVN_HISTORY";

// readlink() does not end the string with a zero, so the length it returns builds the result and
// buf keeps a byte spare. When the link cannot be read the path is empty.
std::string self_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Does nothing when when_ns is already past on the mono_ns() clock, so a caller that is late is
// not held back further.
void sleep_until(int64_t when_ns) {
  const int64_t now = mono_ns();
  if (when_ns > now) std::this_thread::sleep_for(std::chrono::nanoseconds(when_ns - now));
}

// The times in /proc/<pid>/stat are in clock ticks, and dividing by _SC_CLK_TCK gives seconds. For
// example, 250 ticks at 100 per second is 2.5 s. A pid of 0 or below, an unreadable file, or a
// line without ')' all give 0.
double process_cpu_s(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks) in parentheses:
  // utime and stime are the 12th and 13th of them.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // close + 2 skips the ')' and the blank after it. The state letter is then field 1, which puts
  // utime at 12 and stime at 13.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // When the text ends early the loop stops, and any time not yet read stays 0.
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 13) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Putting a blank before the line lets a word at its very start match the key " name=" like the
// others. The blank also keeps a search for "ished" from matching inside "published=". An index in
// the prefixed line is one past the same spot in the line itself, hence the -1. Example: for
// "seconds=2.5 updates=10" and "updates", the key is found at 12, and atof reads from 12+9-1 = 20,
// which is "10".
double word_value(const std::string& line, const std::string& name) {
  const std::string key = " " + name + "=";
  const size_t at = (" " + line).find(key);
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + key.size() - 1);
}

// The pipe is made with O_CLOEXEC. If pipe2 fails, m_pid and m_out stay -1: result() then returns
// empty at once and the destructor does nothing. The parent closes its copy of the write end,
// because otherwise read() in result() could never see the output end.
RoleProcess::RoleProcess(const std::string& self, const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> all{self};
  all.insert(all.end(), args.begin(), args.end());
  m_pid = spawn(all, -1, out[1]);
  close(out[1]);
  m_out = out[0];
}

// Kills and reaps a child that result() did not see end, so none is left running or unreaped.
// After result() has reaped it, m_pid is -1 and no signal is sent.
RoleProcess::~RoleProcess() {
  if (m_out >= 0) close(m_out);
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
}

// Reads the pipe until end of file, a read error, or give_up_ns. The time left is worked out again
// on each round in whole milliseconds, so less than 1 ms left counts as none. A waitpid with
// WNOHANG then records the status for ending(), but only if the child has already exited.
std::string RoleProcess::result(int64_t give_up_ns) {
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
  // Takes the text from the first "result " to the end of its line. If no newline follows, npos -
  // at reaches to the end of the output.
  return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

// m_status is read only once result() has reaped the child. Until then, or when the child outlived
// result()'s wait, m_pid is still positive.
std::string RoleProcess::ending() const {
  if (m_pid > 0) return "still running";
  return WIFSIGNALED(m_status) ? "signal " + std::to_string(WTERMSIG(m_status))
                               : "status " + std::to_string(WEXITSTATUS(m_status));
}

namespace {

// The service name, '=', then instrument_key(0) to instrument_key(instruments - 1) joined by
// commas, with no comma before the first. With no instruments the list is just the service and
// '='.
std::string record_list(int instruments) {
  std::string list = std::string(kService) + "=";
  for (int i = 0; i < instruments; ++i) list += (i ? "," : "") + instrument_key(i);
  return list;
}

}  // namespace

// A failed connection or JetStream context returns without a word. A missing bucket is also quiet,
// and any other failure is only reported on stderr.
void delete_bucket(const std::string& url, const char* name) {
  NatsConnectionPtr conn = connect_nats(url);
  jsCtx* raw = nullptr;
  if (!conn || natsConnection_JetStream(&raw, conn.get(), nullptr) != NATS_OK) return;
  JsContextPtr js(raw);
  const natsStatus s = js_DeleteKeyValue(js.get(), name);
  if (s != NATS_OK && s != NATS_NOT_FOUND)
    fprintf(stderr, "fanout: deleting the bucket %s: %s\n", name, natsStatus_GetText(s));
}

// Opens a connection of its own on each call. With remove, it always returns found false; a
// missing stream is recognised either by its status or by the JetStream error code. Otherwise
// found is set only when the stream info was read, and the counts are copied out before the info
// is destroyed.
HistoryStream history_stream(const std::string& url, bool remove) {
  HistoryStream h;
  NatsConnectionPtr conn = connect_nats(url);
  jsCtx* raw = nullptr;
  if (!conn || natsConnection_JetStream(&raw, conn.get(), nullptr) != NATS_OK) return h;
  JsContextPtr js(raw);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (remove) {
    const natsStatus s = js_DeleteStream(js.get(), kHistoryStream, nullptr, &jerr);
    if (s != NATS_OK && s != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr)
      fprintf(stderr, "fanout: deleting the history stream: %s\n", natsStatus_GetText(s));
    return h;
  }
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js.get(), kHistoryStream, nullptr, &jerr) != NATS_OK || !si) return h;
  h.found = true;
  h.messages = si->State.Msgs;
  h.bytes = si->State.Bytes;
  jsStreamInfo_Destroy(si);
  return h;
}

// Any clearing of the bucket or stream happens on the first bridge URL only, before kvnbridge
// starts. It then builds the command line: one --nats per URL in the bus's order, the feed with
// the fixed -u and -p values, and the send mode.
BridgeProcess::BridgeProcess(const kvn_test::NetTempDir& dir, const Bus& bus,
                             const std::string& feed, int instruments, const std::string& nats_send,
                             const BridgeSetup& setup) {
  // The bridge's image bucket, KVN_IMAGES by default.
  if (bus.fresh_bucket && !bus.bridge_urls.empty()) delete_bucket(bus.bridge_urls[0], "KVN_IMAGES");
  // Each history run stores only its own frames.
  if (setup.history && !bus.bridge_urls.empty()) history_stream(bus.bridge_urls[0], true);
  std::vector<std::string> args{KVNBRIDGE_PROGRAM};
  for (const std::string& url : bus.bridge_urls) args.insert(args.end(), {"--nats", url});
  args.insert(args.end(), {"-H", feed, "-u", "demo", "-p", "demo", "--nats-send", nats_send});
  if (setup.all_records) args.insert(args.end(), {"--records", record_list(instruments)});
  args.insert(args.end(), {"--replicas", std::to_string(bus.replicas)});
  if (setup.history)
    args.insert(args.end(), {"--history", kHistoryStream});
  else
    args.push_back("--no-history");
  // setup.extra goes after every default option.
  args.insert(args.end(), setup.extra.begin(), setup.extra.end());
  // The child truncates its log only once it runs: the last bridge's lines
  // would pass for this one's readiness meanwhile.
  const std::string log = dir.path() + "/" + setup.log_name;
  unlink(log.c_str());
  // An empty error means the child logged setup.ready_text. Any error is printed, and ok() stays
  // false.
  const std::string error = m_child.start_until_logged(args, log, setup.ready_text);
  if (!error.empty()) fprintf(stderr, "fanout: kvnbridge: %s\n", error.c_str());
  m_ok = error.empty();
}

}  // namespace kvn_bench
