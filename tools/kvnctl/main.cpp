// kvnctl: the operator's tool for the post office bus of this host. Lists
// the processes on the bus, checks that they answer, shows their
// subscriptions, sends the logger's remote control commands and prints the
// replies; "listen" keeps a process of its own on the bus. See --help.
//
// One thread of its own: the replies are queued by the post office and run
// by dispatch on the main thread, which polls the notification socket with a
// bounded wait (and, in listen mode, a pipe written by the signal handler).
#include <tavo/Logger>
#include <tavo/PostOffice>
#include <tavo/sys/networking>
#include <tavo/sys/process>
#include <tavo/utils/string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace KVN;

namespace {

const char* const kUsage =
    "Usage: kvnctl [OPTION]... COMMAND [ARG]...\n"
    "Talks to the processes of this host that use the kvnrt post office bus.\n"
    "\n"
    "Commands:\n"
    "  list                  every process on the bus, with its pid and application name\n"
    "                          kvnctl list\n"
    "  ping TARGET           checks that each process of TARGET answers (\"_HEARTBEAT\")\n"
    "                          kvnctl ping kvnwatch\n"
    "  subs TARGET           shows the subscriptions of each process of TARGET (\"_HELP\")\n"
    "                          kvnctl subs 4711\n"
    "  log TARGET CMD [ARG]...\n"
    "                        sends the logger command LOGGER.CMD with the ARGs as its body\n"
    "                        to each process of TARGET and prints the replies. CMD is one of\n"
    "                        DEBUG [category [filter]], DEBUG_ALL, PRINT, CLEAR,\n"
    "                        SEVERITY level, LIMIT megabytes, OPEN [file], TSTAMP bool,\n"
    "                        TSTAMP_MS bool, THREAD_ID bool, LINE_NUM bool\n"
    "                          kvnctl log kvnwatch debug TRACE\n"
    "                          kvnctl log 4711 severity warn\n"
    "                          kvnctl log '*' print\n"
    "  listen [SUBJECT]...   stays on the bus as application --app, answers and prints every\n"
    "                        message on the SUBJECTs, and obeys the logger commands when\n"
    "                        --log is given; ends on SIGINT or SIGTERM, or after --duration\n"
    "                          kvnctl --app probe --log probe.log listen 'TEST.>'\n"
    "\n"
    "TARGET is a process id, an application name (any case) or '*' for every process.\n"
    "\n"
    "Options:\n"
    "  -w, --wait MS         how long to wait for answers, in milliseconds (default 1000)\n"
    "  -g, --group ADDR:PORT the bus: multicast group and port (default 224.0.76.30:30256)\n"
    "  -a, --app NAME        this program's application name on the bus (default kvnctl)\n"
    "  -l, --log FILE        listen: write the library's log to FILE\n"
    "  -d, --duration SECS   listen: stop after SECS seconds\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit status: 0 when every addressed process answered, 1 when none was found or some\n"
    "did not answer, 2 for a usage error.\n";

using Clock = std::chrono::steady_clock;

// wait_ms bounds each round of collecting answers. An empty group keeps the post office's own
// listen address. duration_s 0 means listen until a signal.
struct Options {
  int wait_ms = 1000;
  std::string group;
  std::string app = "kvnctl";
  std::string log_file;
  double duration_s = 0;
  std::string command;
  std::vector<std::string> args;
};

struct Reply {
  std::string from;
  std::string subj;
  std::string body;
};

// A process on the bus.
struct Peer {
  int pid;
  std::string app;
  std::string help;  // its "_HELP" answer
};

// Filled by on_reply while PostOffice::dispatch runs on the main thread, and drained by the done()
// checks in collect, so no lock is taken.
std::vector<Reply> g_replies;
// Self-pipe: the signal handler writes a byte so that the listen loop's poll wakes at once instead
// of waiting out its timeout.
int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop = 0;

// Sets the flag and writes to the pipe, both async-signal-safe. errno is saved and restored
// because write may change it under the interrupted code. The pipe is non-blocking, so a full pipe
// cannot stall the handler.
void on_signal(int) {
  g_stop = 1;
  const int saved = errno;
  const char b = 0;
  (void)!write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

void on_reply(unsigned, const std::string& from, const std::string& subj, const std::string& body,
              void*) {
  g_replies.push_back(Reply{from, subj, body});
}

// The pid of a "pid:app" sender; 0 when it is not a number (a reply to "*").
int sender_pid(const std::string& from) {
  // "4711:kvnwatch" gives 4711. A sender starting with "*" gives atoi("*") = 0, which matches no
  // waiting peer.
  return atoi(from.substr(0, from.find(':')).c_str());
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs the queued replies until done() holds or the deadline passes.
template <class Done>
void collect(Clock::time_point deadline, Done done) {
  // The notify socket becomes readable when the post office has queued work. dispatch(0) then runs
  // the queued callbacks, which append to g_replies.
  sys_socket_t fd = SYS_INVALID_SOCKET;
  PostOffice::get_notify_socket(&fd);
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Checked before each poll so the last wait is cut to the time left; done() is also tested
    // before the first wait.
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
    PostOffice::dispatch(0);
  }
}

// Parses "Application [name] with pid [pid] ..." of a "_HELP" answer.
bool parse_help(const std::string& body, Peer* peer) {
  const std::string a = "Application [", p = "] with pid [";
  // For "Application [kvnwatch] with pid [4711] ...", name_end is the index of "] with pid [", the
  // name is the text between the two markers, and the pid is "4711" up to the next ']'. A
  // non-numeric pid rejects the whole answer.
  if (body.compare(0, a.size(), a) != 0) return false;
  const size_t name_end = body.find(p, a.size());
  if (name_end == std::string::npos) return false;
  const size_t pid_end = body.find(']', name_end + p.size());
  if (pid_end == std::string::npos) return false;
  const std::string pid = body.substr(name_end + p.size(), pid_end - name_end - p.size());
  if (!all_digits(pid)) return false;
  peer->app = body.substr(a.size(), name_end - a.size());
  peer->pid = atoi(pid.c_str());
  peer->help = body;
  return true;
}

// The processes of target (a pid, an application name or "*"), other than
// this one, found through their "_HELP" answers.
std::vector<Peer> discover(const std::string& target, int wait_ms) {
  // "4711" is addressed as "4711:*", "KvnWatch" as "*:kvnwatch", and "*" as "*:*".
  const std::string to =
      all_digits(target) ? target + ":*" : "*:" + (target == "*" ? target : to_lower(target));
  g_replies.clear();
  if (PostOffice::post(to, "_HELP", "") != 0) return {};
  // A pid target can have only one process, so collecting stops at its first answer; a name or "*"
  // waits out the whole wait_ms.
  const size_t wanted = all_digits(target) ? 1 : SIZE_MAX;
  std::map<int, Peer> found;
  const int self = sys_getpid();
  collect(Clock::now() + std::chrono::milliseconds(wait_ms), [&] {
    for (const Reply& r : g_replies) {
      Peer p;
      // Keyed by pid, so repeated answers from one process collapse into one Peer and the result
      // comes out sorted by pid. This process's own answer is dropped.
      if (r.subj == "%REPLY.ACK._HELP" && parse_help(r.body, &p) && p.pid != self) found[p.pid] = p;
    }
    g_replies.clear();
    return found.size() >= wanted;
  });
  std::vector<Peer> peers;
  for (const auto& f : found) peers.push_back(f.second);
  return peers;
}

// Sends subject and body to every peer by its pid and prints each answer
// through show; 0 when every peer answered.
template <class Show>
int ask_each(const std::vector<Peer>& peers, const std::string& subject, const std::string& body,
             int wait_ms, Show show) {
  g_replies.clear();
  std::map<int, const Peer*> waiting;
  for (const Peer& p : peers) {
    // Each peer is addressed by its own pid, so a reply's sender pid ties it back to the peer it
    // answers.
    if (PostOffice::post(std::to_string(p.pid) + ":*", subject, body) == 0) waiting[p.pid] = &p;
  }
  // Reply subjects carry the subject upper-cased, so "logger.print" is matched as
  // "%REPLY.ACK.LOGGER.PRINT".
  const std::string ack = "%REPLY.ACK." + to_upper(subject);
  const std::string nak = "%REPLY.NAK." + to_upper(subject);
  std::vector<int> unanswered;
  collect(Clock::now() + std::chrono::milliseconds(wait_ms), [&] {
    for (const Reply& r : g_replies) {
      const auto it = waiting.find(sender_pid(r.from));
      // Replies from processes not waited for, or already answered and erased, are skipped, so
      // each peer is shown at most once.
      if (it == waiting.end() || (r.subj != ack && r.subj != nak)) continue;
      // A subscription that does not answer itself draws an empty NAK from
      // the post office at once: only a NAK with a text is an answer.
      if (r.subj == nak && r.body.empty()) continue;
      show(*it->second, r.subj == ack, r.body);
      waiting.erase(it);
    }
    g_replies.clear();
    fflush(stdout);
    return waiting.empty();
  });
  // Whatever is still waiting when the deadline passes is reported, and it makes the exit status
  // 1.
  for (const auto& w : waiting) printf("%d %s: no answer\n", w.first, w.second->app.c_str());
  return waiting.empty() ? 0 : 1;
}

int no_process(const std::string& target) {
  fprintf(stderr, "kvnctl: no process of '%s' answered\n", target.c_str());
  return 1;
}

// Lines of text, each prefixed.
void print_indented(const std::string& text, const char* prefix) {
  std::vector<std::string> lines;
  // rtrim drops the trailing newline first, so no empty last line is printed.
  split(&lines, rtrim(text), '\n', false, false);
  for (const std::string& l : lines) printf("%s%s\n", prefix, l.c_str());
}

int cmd_list(const Options& o) {
  const std::vector<Peer> peers = discover("*", o.wait_ms);
  printf("%-8s %s\n", "PID", "APPLICATION");
  for (const Peer& p : peers) printf("%-8d %s\n", p.pid, p.app.c_str());
  // Exit status 1 when nothing answered, as for the other commands.
  return peers.empty() ? 1 : 0;
}

int cmd_ping(const Options& o) {
  const std::vector<Peer> peers = discover(o.args[0], o.wait_ms);
  if (peers.empty()) return no_process(o.args[0]);
  return ask_each(peers, "_HEARTBEAT", "", o.wait_ms, [](const Peer& p, bool, const std::string&) {
    printf("%d %s: alive\n", p.pid, p.app.c_str());
  });
}

int cmd_subs(const Options& o) {
  const std::vector<Peer> peers = discover(o.args[0], o.wait_ms);
  if (peers.empty()) return no_process(o.args[0]);
  for (const Peer& p : peers) {
    printf("%d %s:\n", p.pid, p.app.c_str());
    // The first line of the "_HELP" answer is the "Application [...]" header, so only the lines
    // after it are shown. With no newline, find gives npos and npos + 1 wraps to 0, which shows
    // the whole text.
    print_indented(p.help.substr(p.help.find('\n') + 1), "  ");
  }
  return 0;
}

int cmd_log(const Options& o) {
  const std::vector<Peer> peers = discover(o.args[0], o.wait_ms);
  if (peers.empty()) return no_process(o.args[0]);
  // "log 4711 severity warn" sends subject "LOGGER.SEVERITY" with body "warn"; with no extra ARGs
  // the body is empty.
  const std::string subject = "LOGGER." + to_upper(o.args[1]);
  const std::string body = join(std::vector<std::string>(o.args.begin() + 2, o.args.end()), ' ');
  return ask_each(peers, subject, body, o.wait_ms,
                  [](const Peer& p, bool ack, const std::string& text) {
                    printf("%d %s:%s\n", p.pid, p.app.c_str(), ack ? "" : " refused:");
                    print_indented(text, "  ");
                  });
}

void on_listened(unsigned, const std::string& from, const std::string& subj,
                 const std::string& body, void*) {
  printf("MESSAGE from=%s subject=%s body=%s\n", from.c_str(), subj.c_str(), body.c_str());
  fflush(stdout);
  // Every listened message is acknowledged to its sender with "received" and the subject.
  PostOffice::reply(from, subj, "received " + subj);
}

int cmd_listen(const Options& o) {
  // The pipe must exist before the handlers are installed, since on_signal writes to
  // g_signal_pipe[1].
  if (pipe(g_signal_pipe) != 0) {
    perror("kvnctl: pipe");
    return 1;
  }
  for (int fd : g_signal_pipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (!o.log_file.empty() && Logger::open(o.log_file, true) != 0) {
    fprintf(stderr, "kvnctl: cannot open log file %s\n", o.log_file.c_str());
    return 1;
  }
  for (const std::string& s : o.args) {
    unsigned id = 0;
    if (PostOffice::subscribe(s, "kvnctl listen: answers \"received\" + subject", on_listened,
                              nullptr, &id, true, false) != 0) {
      fprintf(stderr, "kvnctl: cannot subscribe to %s\n", s.c_str());
      return 1;
    }
  }
  // The bus is open once something was posted or subscribed.
  if (o.args.empty() && PostOffice::post("", "_HEARTBEAT", "") != 0) {
    fprintf(stderr, "kvnctl: cannot open the bus\n");
    return 1;
  }
  sys_socket_t fd = SYS_INVALID_SOCKET;
  PostOffice::get_notify_socket(&fd);
  printf("kvnctl listening pid=%d app=%s\n", sys_getpid(), o.app.c_str());
  fflush(stdout);

  // A duration of 2.5 gives an end 2500 ms from now. Without --duration the end is
  // time_point::max, so only a signal stops the loop.
  const Clock::time_point end =
      o.duration_s > 0
          ? Clock::now() + std::chrono::milliseconds(static_cast<long>(o.duration_s * 1000))
          : Clock::time_point::max();
  // The 200 ms poll bound lets g_stop and the end time be checked even when no traffic arrives. A
  // signal makes poll return early through the pipe.
  while (!g_stop && Clock::now() < end) {
    pollfd p[2] = {{fd, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    poll(p, 2, 200);
    PostOffice::dispatch(0);
  }
  printf("kvnctl stopped\n");
  return 0;
}

bool parse_options(int argc, char** argv, Options* o, std::string* error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    // The first argument that does not start with '-' ends the options, and "-" alone counts as
    // the command.
    if (a.empty() || a[0] != '-' || a == "-") break;
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help") {
      o->command = "help";
      return true;
    }
    // Every option other than help takes the next argument as its value.
    if (i + 1 >= argc) {
      *error = "option " + a + " needs a value";
      return false;
    }
    const std::string v = argv[++i];
    if (a == "-w" || a == "--wait") {
      // At most seven digits keeps the value within 9999999, so atoi cannot overflow an int.
      if (!all_digits(v) || v.size() > 7) {
        *error = "bad wait: " + v;
        return false;
      }
      o->wait_ms = atoi(v.c_str());
    } else if (a == "-g" || a == "--group") {
      o->group = v;
    } else if (a == "-a" || a == "--app") {
      o->app = v;
    } else if (a == "-l" || a == "--log") {
      o->log_file = v;
    } else if (a == "-d" || a == "--duration") {
      char* end = nullptr;
      o->duration_s = strtod(v.c_str(), &end);
      // Rejects trailing text, zero, negative values and NaN, because !(x > 0) is true for NaN.
      if (*end != '\0' || !(o->duration_s > 0)) {
        *error = "bad duration: " + v;
        return false;
      }
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }
  if (i >= argc) {
    *error = "no command";
    return false;
  }
  o->command = argv[i++];
  o->args.assign(argv + i, argv + argc);
  const size_t n = o->args.size();
  // list takes no arguments, ping and subs exactly one TARGET, log a TARGET and a CMD at least,
  // and listen any number of subjects.
  const bool ok = o->command == "list"     ? n == 0
                  : o->command == "ping"   ? n == 1
                  : o->command == "subs"   ? n == 1
                  : o->command == "log"    ? n >= 2
                  : o->command == "listen" ? true
                                           : false;
  if (!ok) *error = "bad command or arguments: " + o->command;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  // Usage errors exit with 2, and so do bad groups below, as kUsage states.
  if (!parse_options(argc, argv, &o, &error)) {
    fprintf(stderr, "kvnctl: %s\nTry 'kvnctl --help'.\n", error.c_str());
    return 2;
  }
  if (o.command == "help") {
    fputs(kUsage, stdout);
    return 0;
  }
  // The library's own lines (warnings about bad datagrams) are not for the
  // operator, unless a log file is asked for.
  Logger::log_level(o.log_file.empty() ? TAVO_LOG_ERROR : TAVO_LOG_INFO);
  if (!o.group.empty()) {
    unsigned ip = 0;
    unsigned short port = 0;
    // The group must parse as ADDR:PORT before the post office is told to listen there.
    if (sys_parse_ip_port(o.group.c_str(), &ip, &port, 0) != 0) {
      fprintf(stderr, "kvnctl: bad group: %s\n", o.group.c_str());
      return 2;
    }
    PostOffice::set_listen_address(ip, port);
  }
  PostOffice::set_application_name(o.app);
  // listen answers messages itself and never collects replies, so it runs before the reply
  // subscription is made.
  if (o.command == "listen") return cmd_listen(o);
  unsigned sub = 0;
  // One subscription to every reply subject feeds on_reply for all the other commands, and it also
  // opens the bus; failing here ends the run with 1.
  if (PostOffice::subscribe("%REPLY.>", "kvnctl: replies", on_reply, nullptr, &sub, true, false) !=
      0) {
    fprintf(stderr, "kvnctl: cannot open the post office bus\n");
    return 1;
  }
  if (o.command == "list") return cmd_list(o);
  if (o.command == "ping") return cmd_ping(o);
  if (o.command == "subs") return cmd_subs(o);
  // parse_options accepts only list, ping, subs, log and listen, so log is the only command left
  // here.
  return cmd_log(o);
}
