// The kvnfeed program (KVNFEED_PROGRAM, set by the build) in a child process
// for a benchmark: on a free port of 127.0.0.1, with its control lines on
// stdin, so that its memory and processor time are not the benchmark's.
// Its control lines are answered through control(). Stopped (the end of its
// stdin, then SIGKILL after five seconds) when the object goes.
//
// Threads: built and destroyed on one thread; build it before the benchmark
// starts threads of its own (it forks).
#ifndef KVN_BENCH_KVNFEED_PROCESS_H
#define KVN_BENCH_KVNFEED_PROCESS_H

#include "spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kvn_bench {

class KvnfeedProcess {
 public:
  // args: the program's options after "--port 0 --control-stdin".
  explicit KvnfeedProcess(const std::vector<std::string>& args) {
    // Close-on-exec: other children started later (consumer processes)
    // must not hold the program's stdin open past this object.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<std::string> all{KVNFEED_PROGRAM, "--port", "0", "--control-stdin"};
    all.insert(all.end(), args.begin(), args.end());
    m_pid = spawn(all, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    // Its first line: "kvnfeed listening on 127.0.0.1:PORT".
    const std::string line = next_line(std::chrono::seconds(10));
    if (line.compare(0, 20, "kvnfeed listening on") == 0)
      m_address = line.substr(line.rfind(' ') + 1);
  }
  ~KvnfeedProcess() {
    if (m_stdin >= 0) close(m_stdin);
    if (m_stdout >= 0) close(m_stdout);
    if (m_pid > 0 && !exited_within(std::chrono::seconds(5))) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  KvnfeedProcess(const KvnfeedProcess&) = delete;
  KvnfeedProcess& operator=(const KvnfeedProcess&) = delete;

  // "127.0.0.1:PORT", or empty when the program did not start.
  const std::string& address() const { return m_address; }
  pid_t pid() const { return m_pid; }

  // Sends one control line ("stats", "connections", ...) and returns the
  // program's one-line answer, empty when none came within five seconds.
  std::string control(const std::string& command) {
    const std::string line = command + "\n";
    if (m_stdin < 0 || write(m_stdin, line.data(), line.size()) != ssize_t(line.size()))
      return std::string();
    return next_line(std::chrono::seconds(5));
  }

 private:
  // Whether the program ended (and was reaped) within the time.
  bool exited_within(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (waitpid(m_pid, nullptr, WNOHANG) != m_pid) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The next line of the program's output (without its newline), read a
  // byte at a time so that nothing after it is taken; what came of it when
  // the time ran out or the output ended.
  std::string next_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string line;
    char c;
    while (m_stdout >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{m_stdout, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (read(m_stdout, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::string m_address;
};

}  // namespace kvn_bench

#endif
