// The post office used by an application of its own: a small rate service
// and its client, two processes of this host talking over the bus.
//
//   postoffice_example [--group ADDR:PORT] serve SECONDS NAME=VALUE...
//       joins the bus as application "rates" and answers every RATES.GET
//       request (body: a name) with "NAME=VALUE" or "NAME unknown"; ends
//       after SECONDS, or at once when a RATES.QUIT message arrives.
//   postoffice_example [--group ADDR:PORT] ask NAME...
//       asks every "rates" process for each NAME and prints the answers;
//       exit status 0 when every NAME was answered within two seconds.
//   postoffice_example [--group ADDR:PORT] quit
//       tells every "rates" process to end.
//
// For example, in two shells:
//   postoffice_example serve 60 EURUSD=1.0842 GBPUSD=1.2650
//   postoffice_example ask EURUSD GBPUSD
// and, while the service runs, kvnctl sees it like any process on the bus:
//   kvnctl subs rates
//
// The default bus is the library's (224.0.76.30:30256); --group picks
// another multicast group and port, which every process of one
// conversation must share.
//
// Threads: the requests are queued by the post office and answered by
// dispatch() on the main thread, which waits in poll() on the post office's
// notification socket (an application adds its other sockets to the same
// poll). RATES.QUIT is subscribed thread-safe instead: its callback runs at
// once on a thread of the post office and only sets a flag.
#include <tavo/Logger>
#include <tavo/PostOffice>
#include <tavo/sys/networking>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

using namespace KVN;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kService = "rates";  // the service's application name
const int kAskWaitMs = 2000;

std::map<std::string, std::string> g_rates;
int g_served = 0;
std::atomic<bool> g_quit{false};

// RATES.GET, run by dispatch() on the main thread. The subscription answers
// by itself (sends_reply), so the post office sends no empty reply of its own.
void on_get(unsigned, const std::string& from, const std::string& subj, const std::string& body,
            void*) {
  const auto it = g_rates.find(body);
  const std::string answer = it == g_rates.end() ? body + " unknown" : body + "=" + it->second;
  PostOffice::reply(from, subj, answer);  // subject "%REPLY.ACK.RATES.GET"
  ++g_served;
}

// RATES.QUIT, thread-safe: runs on a thread of the post office, without its
// lock, so it touches nothing but an atomic flag.
void on_quit(unsigned, const std::string&, const std::string&, const std::string&, void*) {
  g_quit = true;
}

// Waits on the notification socket and runs the queued callbacks until
// done() holds or the deadline passes.
template <class Done>
void run_bus(Clock::time_point deadline, Done done) {
  sys_socket_t fd = SYS_INVALID_SOCKET;
  PostOffice::get_notify_socket(&fd);
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // At most 200 ms, so that a flag set by a thread-safe callback is seen.
    poll(&p, 1, static_cast<int>(left < 200 ? left : 200));
    PostOffice::dispatch(0);
  }
}

int serve(int seconds, char** pairs, int npairs) {
  for (int i = 0; i < npairs; ++i) {
    const char* eq = std::strchr(pairs[i], '=');
    if (!eq) {
      std::fprintf(stderr, "not NAME=VALUE: %s\n", pairs[i]);
      return 2;
    }
    g_rates[std::string(pairs[i], static_cast<size_t>(eq - pairs[i]))] = eq + 1;
  }
  PostOffice::set_application_name(kService);
  unsigned get_id = 0, quit_id = 0;
  // Subjects are matched in upper case; the help texts are what "kvnctl subs"
  // shows.
  if (PostOffice::subscribe("RATES.GET", "body NAME: answers NAME=VALUE", on_get, nullptr, &get_id,
                            true, false) != 0 ||
      PostOffice::subscribe("RATES.QUIT", "ends the service", on_quit, nullptr, &quit_id, false,
                            true) != 0) {
    std::fprintf(stderr, "cannot join the post office bus\n");
    return 1;
  }
  std::printf("serving %zu rates as '%s'\n", g_rates.size(), kService);
  std::fflush(stdout);
  run_bus(Clock::now() + std::chrono::seconds(seconds), [] { return g_quit.load(); });
  PostOffice::unsubscribe(get_id);
  PostOffice::unsubscribe(quit_id);
  PostOffice::shutdown();  // leaves the bus and ends the reader thread
  std::printf("served %d requests%s\n", g_served, g_quit ? ", told to quit" : "");
  return 0;
}

std::set<std::string> g_waiting;  // names asked for and not yet answered

// Replies to this process, run by dispatch() on the main thread.
void on_reply(unsigned, const std::string& from, const std::string& subj, const std::string& body,
              void*) {
  if (subj != "%REPLY.ACK.RATES.GET") return;
  const std::string name = body.substr(0, body.find_first_of("= "));
  if (g_waiting.erase(name) == 1) std::printf("%s (from %s)\n", body.c_str(), from.c_str());
}

int ask(char** names, int nnames) {
  PostOffice::set_application_name("rates-client");
  unsigned id = 0;
  // Subscribed before posting, so that no answer comes too early.
  if (PostOffice::subscribe("%REPLY.>", "answers of the rate service", on_reply, nullptr, &id, true,
                            false) != 0) {
    std::fprintf(stderr, "cannot join the post office bus\n");
    return 1;
  }
  for (int i = 0; i < nnames; ++i) {
    g_waiting.insert(names[i]);
    // "*:rates": every process whose application name is "rates".
    PostOffice::post(std::string("*:") + kService, "RATES.GET", names[i]);
  }
  run_bus(Clock::now() + std::chrono::milliseconds(kAskWaitMs), [] { return g_waiting.empty(); });
  for (const std::string& n : g_waiting) std::printf("%s: no answer\n", n.c_str());
  return g_waiting.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--group") == 0) {
    unsigned ip = 0;
    unsigned short port = 0;
    if (sys_parse_ip_port(argv[i + 1], &ip, &port, 0) != 0) {
      std::fprintf(stderr, "bad group: %s\n", argv[i + 1]);
      return 2;
    }
    PostOffice::set_listen_address(ip, port);  // before the bus is opened
    i += 2;
  }
  const std::string cmd = i < argc ? argv[i++] : "";
  // The library logs INFO lines to standard error; this program wants only
  // its warnings and errors there.
  Logger::log_level(TAVO_LOG_WARN);
  if (cmd == "serve" && i + 1 < argc) return serve(std::atoi(argv[i]), argv + i + 1, argc - i - 1);
  if (cmd == "ask" && i < argc) return ask(argv + i, argc - i);
  if (cmd == "quit" && i == argc)
    return PostOffice::post(std::string("*:") + kService, "RATES.QUIT", "") == 0 ? 0 : 1;
  std::fprintf(stderr,
               "usage: %s [--group ADDR:PORT] serve SECONDS NAME=VALUE...\n"
               "       %s [--group ADDR:PORT] ask NAME...\n"
               "       %s [--group ADDR:PORT] quit\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
