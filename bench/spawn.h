// Starting a program in a child process for a benchmark, with its standard
// input and output on descriptors of the caller's choosing.
//
// Threads: any thread; everything between fork and exec is async-signal
// safe (the argument vector is built before the fork).
#ifndef KVN_BENCH_SPAWN_H
#define KVN_BENCH_SPAWN_H

#include <unistd.h>

#include <string>
#include <vector>

namespace kvn_bench {

// Runs argv[0] with argv; stdin_fd (when >= 0) becomes its standard input
// and stdout_fd its standard output. Descriptors marked close-on-exec stay
// behind. The child's pid, or -1 when fork failed.
inline pid_t spawn(std::vector<std::string> argv, int stdin_fd, int stdout_fd) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (stdin_fd >= 0) dup2(stdin_fd, 0);
    dup2(stdout_fd, 1);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

}  // namespace kvn_bench

#endif
