// The footprint of a consumer process before its first connection.
//
// Prints, at each step of an application's start (the process entering
// main, the first RT_Consumer built, its server set, a second consumer, and
// for comparison the first connection made to a kvnfeed program), the
// resident set (VmRSS, split into anonymous and file-backed pages), the heap
// in use (mallinfo2: in use and mapped, every arena), the threads, and the
// mappings that are resident: the program's and the libraries' pages, the
// heap, thread stacks and other anonymous memory. The figures are what the
// kernel reports for this process (/proc/self/status and /proc/self/smaps);
// file-backed pages of shared libraries are shared with every other process
// that maps them.
//
// Usage: bench_footprint [-v] (-v: every resident mapping at each step).
#include <tavo/detail/RT_Consumer>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvnfeed_process.h"

namespace {

using namespace KVN;

long status_kb(const std::string& status, const char* name) {
  const size_t at = status.find(name);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(name) + 1);
}

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Resident kilobytes per kind of mapping: each library or program by file
// name, "[heap]", "[stack]", "thread stacks" (anonymous mappings of the
// default stack size, which the library's threads use), "anonymous" (malloc
// arenas of other threads, other mmap), and the rest in brackets as the
// kernel names them.
std::map<std::string, long> resident_by_mapping() {
  std::map<std::string, long> kb;
  struct rlimit stack;
  const long stack_kb = getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
                            ? static_cast<long>(stack.rlim_cur / 1024)
                            : 8192;
  std::ifstream in("/proc/self/smaps");
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.find('-') < line.find(' ') && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(':') > line.find(' ')) {
      // "start-end perms offset dev inode [path]"
      std::istringstream ls(line);
      std::string range, perms, offset, dev, inode;
      ls >> range >> perms >> offset >> dev >> inode;
      std::getline(ls, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "anonymous";
      const size_t slash = name.rfind('/');
      if (slash != std::string::npos) name = name.substr(slash + 1);
      continue;
    }
    if (line.compare(0, 5, "Size:") == 0 && name == "anonymous" &&
        std::atol(line.c_str() + 5) == stack_kb)
      name = "thread stacks";
    if (line.compare(0, 4, "Rss:") == 0) kb[name] += std::atol(line.c_str() + 4);
  }
  return kb;
}

size_t thread_count() {
  return static_cast<size_t>(status_kb(read_file("/proc/self/status"), "Threads:"));
}

bool g_verbose = false;

void report(const char* step) {
  const std::string status = read_file("/proc/self/status");
  const struct mallinfo2 mi = mallinfo2();
  const std::map<std::string, long> maps = resident_by_mapping();
  long files = 0;
  for (const auto& m : maps)
    if (m.first != "anonymous" && m.first != "thread stacks" && m.first[0] != '[')
      files += m.second;
  std::printf("%s\n", step);
  std::printf("  VmRSS %6ld kB  (anonymous %ld kB, files %ld kB)  threads %zu\n",
              status_kb(status, "VmRSS:"), status_kb(status, "RssAnon:"),
              status_kb(status, "RssFile:"), thread_count());
  std::printf("  heap: %zu kB in use, %zu kB mapped blocks, %zu kB arena (%zu kB free)\n",
              mi.uordblks / 1024, mi.hblkhd / 1024, mi.arena / 1024, mi.fordblks / 1024);
  const auto get = [&maps](const char* n) {
    const auto it = maps.find(n);
    return it == maps.end() ? 0L : it->second;
  };
  std::printf(
      "  resident: [heap] %ld kB, [stack] %ld kB, thread stacks %ld kB, other anonymous %ld kB, "
      "files %ld kB\n",
      get("[heap]"), get("[stack]"), get("thread stacks"), get("anonymous"), files);
  std::vector<std::pair<long, std::string>> by_size;
  for (const auto& m : maps)
    if (m.second > 0 && (g_verbose || m.second >= 256)) by_size.emplace_back(m.second, m.first);
  std::sort(by_size.rbegin(), by_size.rend());
  for (const auto& m : by_size) std::printf("    %6ld kB  %s\n", m.first, m.second.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  g_verbose = argc > 1 && std::strcmp(argv[1], "-v") == 0;
  // The server is started first, so that its process is forked before this
  // one holds anything of the consumer.
  kvn_bench::KvnfeedProcess feed({"--rate", "0"});
  report("main entered (static initialisation done)");
  {
    RT_Consumer consumer;
    report("one RT_Consumer built");
    consumer.set_connection_info("127.0.0.1:1", "demo", "demo");
    report("server set, before the first connection");
    {
      RT_Consumer second;
      report("a second RT_Consumer built");
    }
    if (feed.address().empty()) {
      std::printf("kvnfeed did not start: no connected figure\n");
      return 1;
    }
    consumer.set_connection_info(feed.address().c_str(), "demo", "demo");
    if (consumer.connect() != RT_NO_ERROR) {
      std::printf("no connection to %s\n", feed.address().c_str());
      return 1;
    }
    consumer.dispatch(100);
    report("connected and logged in (for comparison)");
  }
  report("consumers destroyed");
  return 0;
}
