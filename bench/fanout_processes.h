// The processes the fan-out benchmark's parent runs and watches: this
// program again in a child role (its result line read from a pipe),
// kvnbridge carrying every record of a kvnfeed onto a NATS server or
// cluster (a Bus), and the processor time of any of them from /proc.
//
// Threads: every object and function belongs to the parent's main thread
// (they fork).
#ifndef KVN_BENCH_FANOUT_PROCESSES_H
#define KVN_BENCH_FANOUT_PROCESSES_H

#include <net_peers.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvn_bench {

// The path of this program, for re-executing it in a role.
std::string self_path();
void sleep_until(int64_t when_ns);
// User plus system time of another process from /proc, in seconds; 0 when
// it cannot be read.
double process_cpu_s(pid_t pid);
// The value of name=VALUE in a line of such words, 0 when absent.
double word_value(const std::string& line, const std::string& name);

// Where the frames travel: one nats-server or the nodes of a cluster, and
// the copies the bridge asks the cluster to keep of its bucket.
struct Bus {
  std::string name;                      // for the log and the results
  std::vector<std::string> bridge_urls;  // kvnbridge's --nats, tried in order
  int replicas = 1;                      // kvnbridge's --replicas
  // The image bucket is deleted before each bridge starts: a cluster keeps
  // a bucket's copies as first made, and runs with other replicas share it.
  bool fresh_bucket = false;
  // Where a counting or plain subscriber connects: on a cluster another
  // node than the bridge's, so that its frames cross a route.
  std::string listen_url;
  // Consumer i's connection string is entries[i % entries.size()].
  std::vector<std::string> entries;
  std::vector<pid_t> server_pids;  // whose processor time counts as the servers'
};

// A child process running this program in a role, its stdout on a pipe.
class RoleProcess {
 public:
  RoleProcess(const std::string& self, const std::vector<std::string>& args);
  ~RoleProcess();
  RoleProcess(const RoleProcess&) = delete;
  RoleProcess& operator=(const RoleProcess&) = delete;

  pid_t pid() const { return m_pid; }

  // Its "result ..." line once it ended, empty when it wrote none or did not
  // end by give_up_ns (it is killed then).
  std::string result(int64_t give_up_ns);
  // How it ended, once result() saw it end: "status N", "signal N" or
  // "still running".
  std::string ending() const;

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_status = 0;
};

// How a bridge runs beyond its bus and feed. By default it carries every
// record from the start, without its history stream (the fan-out alone:
// with the stream the server would also store every frame, a cost of its
// own, not the bridge's).
struct BridgeSetup {
  bool all_records = true;         // --records for every record; false: only what is asked for
  bool history = false;            // keep the history stream (KVN_HISTORY, made afresh)
  std::vector<std::string> extra;  // further options
  std::string log_name = "kvnbridge.log";         // under the directory
  std::string ready_text = "kvnbridge carrying";  // its log line once it runs
};

// kvnbridge carrying the records of kvnfeed at address feed onto bus, its
// output in a log under dir.
class BridgeProcess {
 public:
  BridgeProcess(const kvn_test::NetTempDir& dir, const Bus& bus, const std::string& feed,
                int instruments, const std::string& nats_send,
                const BridgeSetup& setup = BridgeSetup());
  bool ok() const { return m_ok; }
  pid_t pid() const { return m_child.pid(); }
  // Ends it at once with SIGKILL.
  void kill() { m_child.kill(); }

 private:
  kvn_test::NetChildProcess m_child;
  bool m_ok = false;
};

// Deletes the key-value bucket name at url; one that is not there is fine.
void delete_bucket(const std::string& url, const char* name);

// The bridge's history stream at a server: its stored messages and bytes
// (found false when it cannot be read), or, with remove, deleted (one that
// is not there is fine).
extern const char kHistoryStream[];
struct HistoryStream {
  bool found = false;
  uint64_t messages = 0, bytes = 0;
};
HistoryStream history_stream(const std::string& url, bool remove);

}  // namespace kvn_bench

#endif
