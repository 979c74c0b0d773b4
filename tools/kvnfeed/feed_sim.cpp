// The feed simulator's loop: listener, connections, handshake, requests,
// updates, keepalives, misbehaviour and replay, all on one thread.
#include "feed_sim.h"
#include "token_check.h"
#include "write_stamp.h"

#include <tavo/private/DHLogin>
#include <tavo/private/StreamCodec>
#include <tavo/private/rt_msg_types>
#include <tavo/rt_fields>
#include <tavo/sys/networking>
#include <tavo/sys/time>
#include <tavo/utils/numeric>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <sstream>

namespace KVN {
namespace kvnfeed {

const char* const SIM_UNKNOWN_SERVICE = "Unknown service";
const char* const SIM_SERVICE_DOWN = "Service not available";
const char* const SIM_UNKNOWN_KEY = "Unknown key";
const char* const SIM_BAD_REQUEST_TYPE = "Unsupported request type";
const char* const SIM_LOGIN_SCHEME = "Unsupported login scheme";
const char* const SIM_LOGIN_EXPECTED = "Login request expected";
const char* const SIM_LOGIN_FAILED = "Login check failed";
const int SIM_DEFAULT_STAMP_FID = FIDS::GEN_VAL_1;

int64_t stamp_clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool parse_outage(const std::string& text, ServiceOutage* out) {
  const size_t b = text.rfind(':');
  if (b == std::string::npos || b == 0) return false;
  const size_t a = text.rfind(':', b - 1);
  if (a == std::string::npos || a == 0) return false;
  auto seconds = [](const std::string& t, double* v) {
    if (t.empty()) return false;
    char* end = nullptr;
    *v = strtod(t.c_str(), &end);
    return *end == '\0' && *v >= 0 && *v <= 1e7;
  };
  ServiceOutage o;
  o.service = text.substr(0, a);
  if (!seconds(text.substr(a + 1, b - a - 1), &o.after_s) || !seconds(text.substr(b + 1), &o.for_s))
    return false;
  *out = o;
  return true;
}

namespace {

const size_t kReadSize = 65536;
// Replay bytes handed to the socket buffer at a time.
const size_t kReplayChunk = 256 * 1024;
// Blasted updates per synchronising flush: what a live server, writing in
// bursts, would put in one write; also the step of the offered rate.
const size_t kBlastBatch = 32;
// A stamped blast starts this long after it begins to be built, plus
// kStampLeadPerUpdateNs for each update, so that it is built before the
// first one is due.
const int64_t kStampLeadNs = 100 * 1000000LL;
const int64_t kStampLeadPerUpdateNs = 10000;
// How long a closing connection may take to hand over what is queued.
const int64_t kLingerMs = 2000;
// Longest poll wait, so that a missed wake-up can never stall the loop.
const int64_t kMaxPollMs = 500;
// Update rounds made in one pass at most; a loop further behind skips ahead.
const uint64_t kMaxRoundsPerPass = 1000;
const long long kMaxTickCommand = 100000;
const size_t kMaxEvents = 200000;
const size_t kMaxControlLine = 4096;

// The simulator whose loop runs on this thread: its commands run directly.
thread_local const FeedSimulator* t_loop_owner = nullptr;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void add_stats(SimStats& to, const SimStats& d) {
  to.accepted += d.accepted;
  to.init_sent += d.init_sent;
  to.logins_accepted += d.logins_accepted;
  to.logins_rejected += d.logins_rejected;
  to.requests += d.requests;
  to.watches += d.watches;
  to.snapshots += d.snapshots;
  to.cancels += d.cancels;
  to.errors_sent += d.errors_sent;
  to.bad_messages += d.bad_messages;
  to.ka_req_in += d.ka_req_in;
  to.ka_resp_in += d.ka_resp_in;
  to.ka_req_out += d.ka_req_out;
  to.updates_sent += d.updates_sent;
  to.messages_sent += d.messages_sent;
  to.bytes_read += d.bytes_read;
  to.bytes_written += d.bytes_written;
  to.replays_done += d.replays_done;
  to.blasts_done += d.blasts_done;
  to.outage_changes += d.outage_changes;
  to.closed += d.closed;
}

RT_Message keepalive_request() {
  RT_Message ka;
  ka.set_key("KA_REQ");
  ka.set_permissions("kvnfeed:127.0.0.1");
  return ka;
}

// A message of the server itself (tag 0) with a key and an optional error.
RT_Message control_message(const char* key, int code, const std::string& text) {
  RT_Message m;
  m.set_key(key);
  if (code != 0) m.set_error(static_cast<rt_errno>(code), text.c_str());
  return m;
}

}  // namespace

// ---- Control lines ------------------------------------------------------------

namespace {

enum ArgKind {
  NO_ARGS,
  OPT_NUMBER,
  NUMBER,
  CODE_REASON,
  NAME,
  ON_OFF,
  BOMB_ARGS,
  BLAST_ARGS,
  RATE_ARG,
  SVC_KEY
};

struct CommandSpec {
  const char* name;
  SimCommand::Op op;
  ArgKind args;
  const char* syntax;
  const char* help;
};

const CommandSpec kCommands[] = {
    {"reconnect", SimCommand::RECONNECT, NUMBER, "reconnect SECONDS",
     "send \"RECONNECT\" with the delay as its error code"},
    {"kill", SimCommand::KILL, CODE_REASON, "kill [CODE [REASON]]",
     "send \"KILL\" (the client process exits)"},
    {"terminate", SimCommand::TERMINATE, CODE_REASON, "terminate [CODE [REASON]]",
     "send \"TERMINATE\""},
    {"service-enable", SimCommand::SERVICE_ENABLE, NAME, "service-enable SERVICE",
     "bring a service up and send \"SERVICE_ENABLE\""},
    {"service-disable", SimCommand::SERVICE_DISABLE, NAME, "service-disable SERVICE",
     "refuse new requests for a service and send \"SERVICE_DISABLE\""},
    {"service-disconnect", SimCommand::SERVICE_DISCONNECT, NAME, "service-disconnect SERVICE",
     "end a service's streams and send \"SERVICE_DISCONNECT\""},
    {"silent", SimCommand::SILENT, ON_OFF, "silent on|off", "send nothing at all"},
    {"reading", SimCommand::READING, ON_OFF, "reading on|off", "read from the client or not"},
    {"no-init", SimCommand::NO_INIT, ON_OFF, "no-init on|off",
     "never send the init message to new connections"},
    {"drop-mid-block", SimCommand::DROP_MID_BLOCK, NO_ARGS, "drop-mid-block",
     "send half a block, then close"},
    {"send-unknown-type", SimCommand::UNKNOWN_TYPE, NO_ARGS, "send-unknown-type",
     "send a message of type 'X'"},
    {"send-bad-body", SimCommand::BAD_BODY, NO_ARGS, "send-bad-body",
     "send an 'R' message whose body does not decode"},
    {"send-bad-block", SimCommand::BAD_BLOCK, NO_ARGS, "send-bad-block",
     "send a compressed block that fails to inflate"},
    {"send-bomb", SimCommand::BOMB, BOMB_ARGS, "send-bomb [BYTES] [dense|empty]",
     "send a decompression bomb inflating to BYTES (default 16 MiB, at most 1 GiB) on a "
     "compressed connection; dense: one block inflating to over 1 MiB, on an uncompressed one; "
     "empty: zeros alone, BYTES / 4 empty messages of kind 0"},
    {"keepalive", SimCommand::KEEPALIVE, NO_ARGS, "keepalive", "send a keepalive request now"},
    {"split-header", SimCommand::SPLIT_HEADER, NO_ARGS, "split-header",
     "send a keepalive request with its message header cut across two blocks 50 ms apart"},
    {"drop", SimCommand::DROP, NO_ARGS, "drop", "close the connection"},
    {"tick", SimCommand::TICK, OPT_NUMBER, "tick [ROUNDS]",
     "move every watched instrument now and send the updates"},
    {"rate", SimCommand::RATE, RATE_ARG, "rate PER_SECOND",
     "updates per second of each watched instrument (0: none)"},
    {"blast", SimCommand::BLAST, BLAST_ARGS, "blast COUNT [RATE]",
     "build COUNT updates for the watched instruments ahead, then write them at RATE per second "
     "(default 0: as fast as the socket takes them)"},
    {"image", SimCommand::IMAGE, SVC_KEY, "image SERVICE KEY",
     "the current image of a record: key=KEY FID=VALUE..."},
    {"stats", SimCommand::STATS, NO_ARGS, "stats", "the counters"},
    {"connections", SimCommand::CONNECTIONS, NO_ARGS, "connections",
     "ids of the open connections, '*' marking the logged-in ones"},
    {"port", SimCommand::PORT, NO_ARGS, "port", "the feed port and the control port"},
    {"help", SimCommand::HELP, NO_ARGS, "help", "the command names"},
};

const char* command_name(SimCommand::Op op) {
  for (const CommandSpec& s : kCommands)
    if (s.op == op) return s.name;
  return "?";
}

bool parse_long(const std::string& s, long long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long x = strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

}  // namespace

bool parse_command(const std::string& line, SimCommand* cmd, std::string* error) {
  std::vector<std::string> w = split_words(line);
  *cmd = SimCommand();
  if (!w.empty() && w[0].size() > 1 && w[0][0] == '@') {
    long long id = 0;
    if (!parse_long(w[0].substr(1), &id) || id < 1 || id > 0x7FFFFFFF) {
      *error = "bad connection id " + w[0];
      return false;
    }
    cmd->conn = static_cast<int>(id);
    w.erase(w.begin());
  }
  if (w.empty()) {
    *error = "empty command";
    return false;
  }
  const CommandSpec* spec = nullptr;
  for (const CommandSpec& s : kCommands)
    if (w[0] == s.name) spec = &s;
  if (spec == nullptr) {
    *error = "unknown command " + w[0];
    return false;
  }
  cmd->op = spec->op;
  const size_t nargs = w.size() - 1;
  bool ok = true;
  switch (spec->args) {
    case NO_ARGS:
      ok = nargs == 0;
      break;
    case OPT_NUMBER:
      cmd->number = 1;
      ok = nargs == 0 || (nargs == 1 && parse_long(w[1], &cmd->number));
      break;
    case NUMBER:
      ok = nargs == 1 && parse_long(w[1], &cmd->number);
      break;
    case CODE_REASON:
      ok = nargs == 0 || parse_long(w[1], &cmd->number);
      for (size_t i = 2; i < w.size(); ++i) cmd->text += (i > 2 ? " " : "") + w[i];
      break;
    case NAME:
      ok = nargs == 1;
      if (ok) cmd->text = w[1];
      break;
    case ON_OFF:
      ok = nargs == 1 && (w[1] == "on" || w[1] == "off");
      cmd->flag = ok && w[1] == "on";
      break;
    case BOMB_ARGS:
      cmd->number = 16 << 20;
      for (size_t i = 1; i < w.size() && ok; ++i) {
        if (w[i] == "dense")
          cmd->flag = true;
        else if (w[i] == "empty")
          cmd->text = w[i];
        else
          ok = parse_long(w[i], &cmd->number) && cmd->number > 0;
      }
      break;
    case BLAST_ARGS: {
      ok = (nargs == 1 || nargs == 2) && parse_long(w[1], &cmd->number) && cmd->number > 0 &&
           static_cast<unsigned long long>(cmd->number) <= FeedSimulator::MAX_BLAST;
      cmd->text = "0";
      if (ok && nargs == 2) {
        char* end = nullptr;
        const double r = strtod(w[2].c_str(), &end);
        ok = *end == '\0' && r >= 0 && std::isfinite(r);
        cmd->text = w[2];
      }
      break;
    }
    case RATE_ARG: {
      ok = nargs == 1;
      if (ok) {
        char* end = nullptr;
        const double r = strtod(w[1].c_str(), &end);
        ok = *end == '\0' && r >= 0 && std::isfinite(r);
        cmd->text = w[1];
      }
      break;
    }
    case SVC_KEY:
      ok = nargs == 2;
      if (ok) {
        cmd->text = w[1];
        cmd->text2 = w[2];
      }
      break;
  }
  if (!ok) {
    *error = std::string("usage: ") + spec->syntax;
    return false;
  }
  return true;
}

std::string command_help() {
  std::ostringstream os;
  os << "Commands (one per line; \"@ID \" ahead of a command makes it act on connection ID "
        "only, else on every logged-in connection):\n";
  for (const CommandSpec& s : kCommands) {
    os << "  " << s.syntax;
    for (size_t n = strlen(s.syntax); n < 28; ++n) os << ' ';
    os << s.help << "\n";
  }
  return os.str();
}

// ---- The loop ---------------------------------------------------------------------

struct FeedSimulator::Pending {
  SimCommand cmd;
  int result = -1;
  std::string why;
  bool done = false;
};

namespace {

struct Conn {
  int id = 0;
  sys_socket_t sock = SYS_INVALID_SOCKET;
  std::string peer;
  bool logged_in = false;
  std::unique_ptr<DhServerSession> dh;
  StreamReader reader{request_stream_limits()};
  StreamWriter writer;
  std::map<int, Instrument*> watches;  // server tag -> record
  bool silent = false;
  bool no_read = false;
  // Closing: nothing new is sent; once the output is written (or at
  // close_deadline) the write side is shut and, after the client's end or
  // the deadline, the socket closed.
  bool closing = false;
  bool shut_written = false;
  int64_t close_deadline = 0;
  std::string close_reason;
  int64_t accepted_at = 0;
  int64_t last_read = 0;
  int64_t last_ka_sent = 0;
  // Replay: waiting for its start, running, done.
  bool replay_wait = false;
  bool replaying = false;
  size_t replay_pos = 0;
  int answered = 0;  // requests answered (for replay_after_requests)
  // Blast: waiting for its start (blast_after_requests), then running: the
  // compressed bytes built ahead, the end of each batch in them with the
  // updates up to it, the next batch to release and when the blast began.
  bool blast_wait = false;
  bool blasting = false;
  std::string blast_bytes;
  std::vector<std::pair<size_t, size_t>> blast_batches;
  size_t blast_next = 0;
  size_t blast_released = 0;  // bytes of blast_bytes handed to the output
  int64_t blast_start = 0;
  double blast_rate = 0;
  // A stamped blast: update k carries, and is written at, blast_origin_ns +
  // k * 1e9 / blast_rate; one update per batch.
  bool blast_stamped = false;
  int64_t blast_origin_ns = 0;
  int64_t blast_late_sum_ns = 0;  // how late its updates were handed to the output
  int64_t blast_late_max_ns = 0;
  // Where the write stamps' digits are in blast_bytes, and the next to fill.
  std::vector<size_t> blast_write_stamps;
  size_t blast_write_next = 0;
  // The second part of a split message and when it goes (0: none).
  std::string split_rest;
  int64_t split_at = 0;
  bool deflate_started = false;  // the client's inflater has met a compressed block
};

struct ControlClient {
  sys_socket_t sock = SYS_INVALID_SOCKET;
  std::string in;
  std::string out;
  bool closing = false;
};

}  // namespace

struct FeedSimulator::Impl {
  Impl(FeedSimulator& o, const FeedConfig& cfg)
      : owner(o), config(cfg), market(cfg.services, cfg.seed) {
    for (const ServiceConfig& s : cfg.services) services.emplace_back(s.name, true);
    default_service = cfg.default_service.empty() && !cfg.services.empty()
                          ? cfg.services.front().name
                          : cfg.default_service;
    no_init = cfg.no_init;
    silent = cfg.silent;
    no_read = cfg.no_read;
    updates.rate = cfg.update_rate;
    book_steps.rate = cfg.level2.rate;
    market.set_level2(cfg.level2);
  }
  // The wake-up pipe outlives the loop: stop() and late commands write to it
  // until the loop thread is joined.
  ~Impl() {
    close_all();
    if (wake_r != SYS_INVALID_SOCKET) sys_pipe_close(wake_r, wake_w, true);
  }

  void log(const std::string& line) {
    if (config.log) config.log(line);
  }
  void log_conn(const Conn& c, const std::string& line) {
    if (config.log) config.log("conn " + std::to_string(c.id) + ": " + line);
  }

  void run();
  void close_all();
  int64_t poll_timeout(int64_t now) const;

  // Connections.
  void accept_all(int64_t now);
  void on_accept(Conn& c, int64_t now);
  void send_init(Conn& c);
  void read_conn(Conn& c, int64_t now);
  void take_messages(Conn& c);
  void handle_message(Conn& c, unsigned char type, unsigned version, const unsigned char* body,
                      size_t length);
  void handle_login(Conn& c, const RT_RequestRep& req);
  void reject_login(Conn& c, int code, const std::string& text, const DhLoginResult& result,
                    const RT_RequestRep& req);
  void handle_request(Conn& c, int tag, const RT_RequestRep& req, const std::string& key);
  void handle_control(Conn& c, const RT_Message& m);
  void send_error(Conn& c, int tag, const std::string& key, int code, const char* text);
  void send_image(Conn& c, int tag, const Instrument& ins, bool snapshot);
  void maybe_start_replay(Conn& c);
  void maybe_start_blast(Conn& c);
  int start_blast(const std::vector<Conn*>& targets, size_t count, double rate, std::string* why);
  // Batches of a running blast that are due at now, and when the next one is.
  size_t blast_due(const Conn& c, int64_t now) const;
  int64_t blast_next_at(const Conn& c) const;
  // A stamped blast: when update k is due (CLOCK_MONOTONIC ns), and a sleep
  // to the next one when it is due within a millisecond and nothing else
  // waits to be written.
  int64_t blast_due_ns(const Conn& c, size_t k) const;
  void wait_for_stamped_blast(Conn& c) const;
  void release_blast(Conn& c, int64_t now, bool all);
  void run_outages(int64_t now);
  void timers(Conn& c, int64_t now);
  void flush(Conn& c, int64_t now);
  void begin_close(Conn& c, const std::string& why, int64_t now);
  void close_now(Conn& c, const std::string& why);
  void run_hooks(Conn& c, HookPoint point);

  // Writing.
  bool can_send(const Conn& c) const {
    return c.sock != SYS_INVALID_SOCKET && !c.closing && !c.replaying && !is_silent(c);
  }
  bool is_silent(const Conn& c) const { return silent || c.silent; }
  bool send(Conn& c, unsigned char type, const RT_Message& m);
  void cut(Conn& c);
  void inject_block(Conn& c, const void* payload, unsigned length, bool compressed);

  // Updates.
  void update_rounds(int64_t now);
  // Rounds of the watched instruments (ROUNDS_*); the number moved.
  enum { ROUNDS_QUOTES = 1, ROUNDS_BOOKS = 2 };
  int make_rounds(uint64_t rounds, int kinds = ROUNDS_QUOTES | ROUNDS_BOOKS);

  // Commands.
  void take_pending();
  int apply(const SimCommand& cmd, std::string* why);
  int for_targets(const SimCommand& cmd, std::string* why, const std::function<void(Conn&)>& act);
  int service_command(const SimCommand& cmd, std::string* why);
  bool dense_bomb(Conn& c, size_t bytes, std::string* why);

  // Control socket.
  void accept_control();
  void serve_control(ControlClient& cc, short events);

  Conn* find(int id) {
    for (auto& c : conns)
      if (c->id == id && c->sock != SYS_INVALID_SOCKET) return c.get();
    return nullptr;
  }
  bool service_up(const std::string& name) const {
    for (const auto& s : services)
      if (s.first == name) return s.second;
    return false;
  }
  void event(const Conn& c, SimEvent::Kind kind, const std::string& text = std::string(),
             int error = 0) {
    SimEvent ev;
    ev.kind = kind;
    ev.conn = c.id;
    ev.text = text;
    ev.error = error;
    owner.record(std::move(ev));
  }
  void publish();

  FeedSimulator& owner;
  const FeedConfig config;
  Market market;  // written under owner.m_mutex, read freely on the loop thread
  std::vector<std::pair<std::string, bool>> services;  // name, up
  std::string default_service;
  std::vector<FeedHook> hooks;
  std::vector<SimCommand> hook_commands;

  sys_socket_t listener = SYS_INVALID_SOCKET;
  sys_socket_t control_listener = SYS_INVALID_SOCKET;
  sys_socket_t wake_r = SYS_INVALID_SOCKET;
  sys_socket_t wake_w = SYS_INVALID_SOCKET;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::unique_ptr<ControlClient>> controls;

  bool no_init, silent, no_read;
  RoundClock updates;     // quote and trade rounds
  RoundClock book_steps;  // Level 2 order message rounds
  // Scripted outages: when each goes down and comes up (loop clock), and
  // how far it got (0 waiting, 1 down, 2 done).
  struct OutageRun {
    std::string service;
    int64_t down_at = 0;
    int64_t up_at = 0;
    int state = 0;
  };
  std::vector<OutageRun> outages;

  std::atomic<bool> stop{false};
  bool loop_done = false;                        // guarded by owner.m_mutex
  std::deque<std::shared_ptr<Pending>> pending;  // guarded by owner.m_mutex
  SimStats delta;                                // loop thread only; published by publish()
};

void FeedSimulator::Impl::publish() {
  std::lock_guard<std::mutex> lk(owner.m_mutex);
  add_stats(owner.m_stats, delta);
  delta = SimStats();
  owner.m_stats.open_connections = owner.m_open.size();
  owner.m_cv.notify_all();
}

void FeedSimulator::Impl::close_all() {
  for (auto& c : conns)
    if (c->sock != SYS_INVALID_SOCKET) close_now(*c, "simulator stopped");
  conns.clear();
  for (auto& cc : controls) sys_close_socket(cc->sock);
  controls.clear();
  sys_close_socket(listener);
  sys_close_socket(control_listener);
  listener = control_listener = SYS_INVALID_SOCKET;
}

int64_t FeedSimulator::Impl::poll_timeout(int64_t now) const {
  int64_t next = now + kMaxPollMs;
  bool watching = false;
  for (const auto& c : conns) {
    if (c->sock == SYS_INVALID_SOCKET) continue;
    if (!c->watches.empty()) watching = true;
    if (c->closing) {
      next = std::min(next, c->close_deadline);
      continue;
    }
    if (config.keepalive_idle_ms > 0 && c->logged_in)
      next = std::min(next, std::max(c->last_read, c->last_ka_sent) + config.keepalive_idle_ms);
    if (config.idle_timeout_ms > 0) next = std::min(next, c->last_read + config.idle_timeout_ms);
    if (!c->logged_in) next = std::min(next, c->accepted_at + config.login_timeout_ms);
    if (c->split_at != 0) next = std::min(next, c->split_at);
    if (c->blasting && c->blast_rate > 0) next = std::min(next, blast_next_at(*c));
  }
  for (const OutageRun& o : outages)
    if (o.state < 2) next = std::min(next, o.state == 0 ? o.down_at : o.up_at);
  if (watching && updates.rate > 0) next = std::min(next, updates.next_at());
  if (watching && book_steps.rate > 0) next = std::min(next, book_steps.next_at());
  return std::max<int64_t>(0, next - now);
}

void FeedSimulator::Impl::run() {
  t_loop_owner = &owner;
  const int64_t tick_origin = now_ms();
  updates.restart(tick_origin);
  book_steps.restart(tick_origin);
  for (const ServiceOutage& o : config.outages) {
    OutageRun r;
    r.service = o.service;
    r.down_at = tick_origin + static_cast<int64_t>(o.after_s * 1000.0);
    r.up_at = r.down_at + static_cast<int64_t>(o.for_s * 1000.0);
    outages.push_back(r);
  }
  std::vector<sys_poll_sock_t> ps;
  std::vector<Conn*> polled;
  while (!stop.load()) {
    const int64_t before = now_ms();
    ps.clear();
    polled.clear();
    ps.push_back(sys_poll_sock_t{wake_r, SYS_POLL_READ, 0});
    ps.push_back(sys_poll_sock_t{listener, SYS_POLL_READ, 0});
    const size_t control_at = ps.size();
    if (control_listener != SYS_INVALID_SOCKET)
      ps.push_back(sys_poll_sock_t{control_listener, SYS_POLL_READ, 0});
    const size_t clients_at = ps.size();
    for (auto& cc : controls)
      ps.push_back(sys_poll_sock_t{
          cc->sock, static_cast<short>(SYS_POLL_READ | (cc->out.empty() ? 0 : SYS_POLL_WRITE)), 0});
    const size_t conns_at = ps.size();
    for (auto& c : conns) {
      short ev = 0;
      if (!(no_read || c->no_read) || c->closing) ev |= SYS_POLL_READ;
      const bool has_output = !c->writer.output().empty() || (c->replaying && !c->closing) ||
                              (c->blasting && blast_due(*c, before) > c->blast_next);
      if (has_output && !is_silent(*c)) ev |= SYS_POLL_WRITE;
      ps.push_back(sys_poll_sock_t{c->sock, ev, 0});
      polled.push_back(c.get());
    }
    int ready = 0;
    sys_poll(ps.data(), static_cast<int>(ps.size()), &ready,
             static_cast<int>(poll_timeout(before)));
    if (stop.load()) break;
    const int64_t now = now_ms();

    if (ps[0].events_ready) {
      char sink[256];
      int n = 0;
      while (sys_read(wake_r, sink, sizeof sink, &n) == 0 && n > 0) {
      }
    }
    take_pending();
    if (ps[1].events_ready) accept_all(now);
    if (control_listener != SYS_INVALID_SOCKET && ps[control_at].events_ready) accept_control();
    for (size_t i = 0; i < controls.size() && clients_at + i < conns_at; ++i)
      if (ps[clients_at + i].events_ready)
        serve_control(*controls[i], ps[clients_at + i].events_ready);

    for (size_t i = 0; i < polled.size(); ++i) {
      Conn& c = *polled[i];
      const short ev = ps[conns_at + i].events_ready;
      if (c.sock == SYS_INVALID_SOCKET) continue;
      if (ev & (SYS_POLL_READ | SYS_POLL_ERROR | SYS_POLL_HANGUP)) read_conn(c, now);
    }
    update_rounds(now);
    run_outages(now);
    for (auto& c : conns)
      if (c->sock != SYS_INVALID_SOCKET) timers(*c, now);
    // Counts first, so that a client never sees the effect before them.
    publish();
    for (auto& c : conns)
      if (c->sock != SYS_INVALID_SOCKET) flush(*c, now);
    conns.erase(std::remove_if(
                    conns.begin(), conns.end(),
                    [](const std::unique_ptr<Conn>& c) { return c->sock == SYS_INVALID_SOCKET; }),
                conns.end());
    controls.erase(std::remove_if(controls.begin(), controls.end(),
                                  [](const std::unique_ptr<ControlClient>& cc) {
                                    if (cc->closing && cc->out.empty()) {
                                      sys_close_socket(cc->sock);
                                      return true;
                                    }
                                    return false;
                                  }),
                   controls.end());
    publish();
  }
  close_all();
  publish();
  // Whatever was still waiting gets its answer now.
  std::lock_guard<std::mutex> lk(owner.m_mutex);
  loop_done = true;
  for (auto& p : pending) {
    p->why = "simulator stopped";
    p->done = true;
  }
  pending.clear();
  owner.m_cv.notify_all();
}

// ---- Connections ----------------------------------------------------------------

void FeedSimulator::Impl::accept_all(int64_t now) {
  for (;;) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    unsigned ip = 0;
    unsigned short port = 0;
    if (sys_tcp_accept(listener, &s, &ip, &port) != 0) return;
    size_t open = 0;
    for (const auto& c : conns) open += c->sock != SYS_INVALID_SOCKET;
    if (static_cast<int>(open) >= config.max_connections) {
      log("refusing a connection: " + std::to_string(open) + " open");
      sys_close_socket(s);
      continue;
    }
    sys_so_set_blocking(s, false);
    // Updates go out as they happen, as a live server sends them: no
    // holding small writes back for an acknowledgement.
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<Conn> c(new Conn);
    {
      std::lock_guard<std::mutex> lk(owner.m_mutex);
      c->id = ++owner.m_next_conn;
    }
    c->sock = s;
    c->peer = sys_ip_port_to_string(ip, port);
    c->accepted_at = c->last_read = c->last_ka_sent = now;
    // A replayed recording carries its own deflate stream: the handshake
    // ahead of it must not start one.
    c->writer.set_compression(config.compress && !config.replay, config.compression_level);
    c->reader.begin_stream();
    conns.push_back(std::move(c));
    on_accept(*conns.back(), now);
  }
}

void FeedSimulator::Impl::on_accept(Conn& c, int64_t) {
  ++delta.accepted;
  log_conn(c, "accepted from " + c.peer);
  event(c, SimEvent::ACCEPTED, c.peer);
  run_hooks(c, HookPoint::ACCEPT);
  if (c.sock == SYS_INVALID_SOCKET || c.closing) return;
  if (no_init) {
    log_conn(c, "no init message (as told)");
    return;
  }
  send_init(c);
}

void FeedSimulator::Impl::send_init(Conn& c) {
  if (!can_send(c)) return;
  uint64_t seed = 0;
  if (config.dh_seed != 0) seed = config.dh_seed + static_cast<uint64_t>(c.id) - 1;
  try {
    const DhGroup g = config.group;
    c.dh.reset(seed != 0 ? new DhServerSession(g, seed) : new DhServerSession(g));
  } catch (const std::exception& e) {
    log_conn(c, std::string("cannot make a DH key pair: ") + e.what());
    close_now(c, "DH key pair");
    return;
  }
  RT_Message init;
  c.dh->fill_init_message(init);
  if (!config.auth_service.empty()) init.append(FIDS::AUTH_SERVICE, config.auth_service.c_str());
  if (!config.user_host.empty()) init.append(FIDS::USER_HOST, config.user_host.c_str());
  if (!send(c, RT_RESP_MSG, init)) return;
  ++delta.init_sent;
  event(c, SimEvent::INIT_SENT, std::to_string(dh_prime_bits(config.group)));
}

void FeedSimulator::Impl::run_hooks(Conn& c, HookPoint point) {
  for (size_t i = 0; i < hooks.size(); ++i) {
    if (hooks[i].point != point || c.sock == SYS_INVALID_SOCKET) continue;
    SimCommand cmd = hook_commands[i];
    cmd.conn = c.id;
    std::string why;
    if (apply(cmd, &why) < 0) log_conn(c, "hook \"" + hooks[i].command + "\" failed: " + why);
  }
}

void FeedSimulator::Impl::read_conn(Conn& c, int64_t now) {
  for (;;) {
    unsigned char* dst = c.reader.input_space(kReadSize);
    int n = 0;
    const int rc = sys_read(c.sock, dst, static_cast<int>(kReadSize), &n);
    if (rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR) break;
    if (rc != 0) {
      // A connection the simulator was closing keeps the reason it had.
      close_now(c, c.closing                 ? c.close_reason
                   : rc == SYS_ERROR_ECLOSED ? "closed by the client"
                                             : "read error " + std::to_string(rc));
      return;
    }
    c.reader.commit_input(static_cast<size_t>(n));
    delta.bytes_read += static_cast<uint64_t>(n);
    c.last_read = now;
    if (c.closing) {
      // Only waiting for the client's end; what it still says is dropped.
      c.reader.clear();
      continue;
    }
    if (static_cast<size_t>(n) < kReadSize) break;
  }
  if (c.closing || c.sock == SYS_INVALID_SOCKET) return;
  const int rc = c.reader.unpack_blocks();
  take_messages(c);
  if (rc != 0 && c.sock != SYS_INVALID_SOCKET) {
    ++delta.bad_messages;
    event(c, SimEvent::BAD_MESSAGE, "blocks do not unpack", rc);
    close_now(c, "bad blocks from the client");
  }
}

void FeedSimulator::Impl::take_messages(Conn& c) {
  StreamMessage m;
  while (c.sock != SYS_INVALID_SOCKET && !c.closing) {
    const int rc = c.reader.front_message(&m);
    if (rc == 0) break;
    if (rc < 0) {
      ++delta.bad_messages;
      event(c, SimEvent::BAD_MESSAGE, "message length over the limit", rc);
      close_now(c, "oversized message from the client");
      return;
    }
    handle_message(c, m.type, m.ext_version, m.body, m.length);
    // A handler that closed the connection has emptied the reader.
    if (c.sock == SYS_INVALID_SOCKET || c.reader.message_stream().empty()) break;
    c.reader.pop_message();
  }
}

void FeedSimulator::Impl::handle_message(Conn& c, unsigned char type, unsigned version,
                                         const unsigned char* body, size_t length) {
  if (type == RT_CTRL_MSG) {
    RT_Message m;
    if (m.deserialize(body, static_cast<unsigned>(length)) != RT_NO_ERROR) {
      ++delta.bad_messages;
      event(c, SimEvent::BAD_MESSAGE, "undecodable control message");
      return;
    }
    handle_control(c, m);
    return;
  }
  if (type != RT_REQ_MSG && type != RT_REQ_EXT_MSG) {
    ++delta.bad_messages;
    event(c, SimEvent::BAD_MESSAGE, std::string("message type ") + static_cast<char>(type), type);
    if (!c.logged_in) begin_close(c, "unexpected message before the login", now_ms());
    return;
  }
  RT_RequestRep req;
  const int rc = type == RT_REQ_MSG
                     ? req.deserialize(body, static_cast<unsigned>(length))
                     : req.deserialize_ext(body, static_cast<unsigned>(length), version);
  if (rc != 0) {
    ++delta.bad_messages;
    event(c, SimEvent::BAD_MESSAGE, "undecodable request", rc);
    if (!c.logged_in) begin_close(c, "undecodable login request", now_ms());
    return;
  }
  SimEvent ev;
  ev.kind = SimEvent::REQUEST;
  ev.conn = c.id;
  ev.request = req;
  ev.frame = static_cast<char>(type);
  ev.ext_version = version;
  owner.record(std::move(ev));

  if (!c.logged_in) {
    handle_login(c, req);
    return;
  }
  if (req.type == RT_Request::REQUEST_TYPE_LOGIN) {
    ++delta.bad_messages;
    event(c, SimEvent::BAD_MESSAGE, "second login request");
    return;
  }
  if (type == RT_REQ_MSG) {
    handle_request(c, req.tag, req, req.key);
    return;
  }
  std::vector<std::string> keys;
  if (req.decode_key(keys) != 0 || keys.size() != req.tags.size()) {
    ++delta.bad_messages;
    event(c, SimEvent::BAD_MESSAGE,
          "bulk request with " + std::to_string(req.tags.size()) + " tags for " +
              std::to_string(keys.size()) + " keys");
  }
  for (size_t i = 0; i < keys.size() && i < req.tags.size(); ++i)
    handle_request(c, req.tags[i], req, keys[i]);
}

void FeedSimulator::Impl::handle_login(Conn& c, const RT_RequestRep& req) {
  DhLoginResult result;
  if (req.type != RT_Request::REQUEST_TYPE_LOGIN) {
    reject_login(c, RT_E_PROTOCOL, SIM_LOGIN_EXPECTED, result, req);
    return;
  }
  sys_time_t now = sys_time(nullptr) + config.clock_offset_s;
  if (req.tag == AUTH_MARLO && !config.token_secret.empty()) {
    const TokenCheck t = check_login_token(req.auth_token, config.token_secret, now);
    result.accepted = t.accepted;
    result.error = t.error;
    result.description = t.description;
    result.user = t.user;
    result.serial = t.serial;
  } else if (req.tag != AUTH_DH || !c.dh) {
    reject_login(c, RT_E_VERSION, SIM_LOGIN_SCHEME, result, req);
    return;
  } else {
    try {
      result =
          c.dh->check_login(req.key, req.auth_token, config.users, now, config.login_time_window);
    } catch (const std::exception& e) {
      log_conn(c, std::string("login check: ") + e.what());
      reject_login(c, RT_E_PROTOCOL, SIM_LOGIN_FAILED, result, req);
      return;
    }
  }
  if (!result.accepted) {
    reject_login(c, result.error, result.description, result, req);
    return;
  }
  SimEvent ev;
  ev.kind = SimEvent::LOGIN_ACCEPTED;
  ev.conn = c.id;
  ev.request = req;
  ev.text = result.user;
  ev.login = result;
  ++delta.logins_accepted;
  owner.record(std::move(ev));
  log_conn(c, "login accepted for " + result.user +
                  (req.tag == AUTH_MARLO ? " (token login)" : " (DH login)"));
  run_hooks(c, HookPoint::LOGIN_REQUEST);
  if (c.sock == SYS_INVALID_SOCKET || c.closing) return;
  c.logged_in = true;
  {
    std::lock_guard<std::mutex> lk(owner.m_mutex);
    owner.m_logged_in.push_back(c.id);
  }
  RT_Message reply;
  reply.set_key("CONNECTED");
  for (const auto& s : services)
    if (s.second) reply.append(FIDS::SERVICE_NAME, s.first.c_str());
  if (!default_service.empty()) reply.append(FIDS::DEFAULT_SERVICE, default_service.c_str());
  send(c, RT_RESP_MSG, reply);
  c.replay_wait = config.replay != nullptr;
  c.blast_wait = config.blast_messages > 0 && !config.replay;
  run_hooks(c, HookPoint::LOGIN);
  maybe_start_replay(c);
  maybe_start_blast(c);
}

void FeedSimulator::Impl::reject_login(Conn& c, int code, const std::string& text,
                                       const DhLoginResult& result, const RT_RequestRep& req) {
  SimEvent ev;
  ev.kind = SimEvent::LOGIN_REJECTED;
  ev.conn = c.id;
  ev.request = req;
  ev.text = text;
  ev.error = code;
  ev.login = result;
  ++delta.logins_rejected;
  owner.record(std::move(ev));
  log_conn(c, "login rejected: " + text);
  run_hooks(c, HookPoint::LOGIN_REQUEST);
  if (c.sock == SYS_INVALID_SOCKET || c.closing) return;
  // "DISCONNECTED": the client hands the reply on as its failure, and a
  // consumer reading the key must not take itself for connected.
  send(c, RT_RESP_MSG, control_message("DISCONNECTED", code, text));
  begin_close(c, "login rejected", now_ms());
}

void FeedSimulator::Impl::handle_control(Conn& c, const RT_Message& m) {
  int size = 0;
  const char* key = m.get_key(&size);
  const std::string k(key, static_cast<size_t>(size));
  event(c, SimEvent::CONTROL_IN, k);
  if (k == "KA_REQ") {
    ++delta.ka_req_in;
    RT_Message resp;
    resp.set_key("KA_RESP");
    resp.set_permissions(m.get_permissions());
    send(c, RT_CTRL_MSG, resp);
  } else if (k == "KA_RESP") {
    ++delta.ka_resp_in;
  } else {
    log_conn(c, "control message " + k + " ignored");
  }
}

void FeedSimulator::Impl::send_error(Conn& c, int tag, const std::string& key, int code,
                                     const char* text) {
  RT_Message m;
  m.set_tag(tag);
  m.set_key(key.c_str(), static_cast<int>(key.size()));
  m.set_response_flag(true);
  m.set_error(static_cast<rt_errno>(code), text);
  if (send(c, RT_RESP_MSG, m)) ++delta.errors_sent;
}

void FeedSimulator::Impl::send_image(Conn& c, int tag, const Instrument& ins, bool snapshot) {
  RT_Message whole;
  Market::fill_image(ins, whole);
  const int n = whole.count();
  const int parts = std::max(1, std::min(config.image_parts, n));
  for (int part = 0; part < parts; ++part) {
    RT_Message m;
    m.set_tag(tag);
    m.set_key(ins.key.c_str());
    m.set_response_flag(true);
    for (int i = part * n / parts; i < (part + 1) * n / parts; ++i) m.append(whole.get_by_idx(i));
    if (part == parts - 1) {
      m.set_complete(true);
      if (snapshot) m.set_close(true);
    }
    send(c, RT_RESP_MSG, m);
  }
  if (!ins.book || snapshot) return;
  for (RT_Message& order : ins.book->snapshot()) {
    order.set_tag(tag);
    order.set_key(ins.key.c_str());
    send(c, RT_RESP_MSG, order);
  }
}

void FeedSimulator::Impl::handle_request(Conn& c, int tag, const RT_RequestRep& req,
                                         const std::string& key) {
  ++delta.requests;
  ++c.answered;
  switch (req.type) {
    case RT_Request::REQUEST_TYPE_WATCH:
    case RT_Request::REQUEST_TYPE_SNAP: {
      const bool snap = req.type == RT_Request::REQUEST_TYPE_SNAP;
      const std::string service = req.service.empty() ? default_service : req.service;
      if (!market.has_service(service)) {
        send_error(c, tag, key, RT_E_NO_SERV, SIM_UNKNOWN_SERVICE);
        break;
      }
      if (!service_up(service)) {
        send_error(c, tag, key, RT_E_NO_SERV, SIM_SERVICE_DOWN);
        break;
      }
      Instrument* ins = nullptr;
      {
        // May make a Level 2 book: a write to the market.
        std::lock_guard<std::mutex> lk(owner.m_mutex);
        ins = market.find(service, key);
      }
      if (ins == nullptr) {
        send_error(c, tag, key, RT_E_NOT_FOUND, SIM_UNKNOWN_KEY);
        break;
      }
      send_image(c, tag, *ins, snap);
      if (snap) {
        ++delta.snapshots;
        c.watches.erase(tag);
      } else {
        ++delta.watches;
        c.watches[tag] = ins;
      }
      break;
    }
    case RT_Request::REQUEST_TYPE_CANCEL: {
      ++delta.cancels;
      auto w = c.watches.find(tag);
      if (w == c.watches.end()) break;  // nothing open: nothing to confirm
      RT_Message m;
      m.set_tag(tag);
      m.set_key(w->second->key.c_str());
      m.set_close(true);
      c.watches.erase(w);
      send(c, RT_RESP_MSG, m);
      break;
    }
    case RT_Request::REQUEST_TYPE_LOGOUT:
      begin_close(c, "logout", now_ms());
      break;
    default:
      send_error(c, tag, key, RT_E_INVAL, SIM_BAD_REQUEST_TYPE);
      break;
  }
  maybe_start_replay(c);
  maybe_start_blast(c);
}

void FeedSimulator::Impl::maybe_start_replay(Conn& c) {
  if (!c.replay_wait || c.answered < config.replay_after_requests || c.closing) return;
  c.replay_wait = false;
  c.replaying = true;
  c.replay_pos = 0;
  c.deflate_started = true;
  cut(c);  // what was answered goes ahead of the recording
  log_conn(c, "replaying " + std::to_string(config.replay->size()) + " bytes");
}

void FeedSimulator::Impl::maybe_start_blast(Conn& c) {
  if (!c.blast_wait || c.answered < config.blast_after_requests || c.closing || c.watches.empty())
    return;
  c.blast_wait = false;
  std::string why;
  if (start_blast({&c}, config.blast_messages, config.blast_rate, &why) < 0)
    log_conn(c, "blast: " + why);
}

int FeedSimulator::Impl::start_blast(const std::vector<Conn*>& targets, size_t count, double rate,
                                     std::string* why) {
  std::vector<Conn*> live;
  for (Conn* c : targets) {
    if (c->blasting) {
      *why = "connection " + std::to_string(c->id) + " is blasting already";
      return -1;
    }
    if (!c->watches.empty() && can_send(*c)) live.push_back(c);
  }
  if (live.empty()) return 0;
  // Every watched record with the tags that watch it, in service and key
  // order.
  struct Watched {
    Instrument* ins = nullptr;
    std::vector<std::pair<Conn*, int>> tags;
  };
  std::map<std::pair<std::string, std::string>, Watched> by_key;
  for (Conn* c : live)
    for (const auto& w : c->watches) {
      Watched& x = by_key[std::make_pair(w.second->service, w.second->key)];
      x.ins = w.second;
      x.tags.emplace_back(c, w.first);
    }
  std::vector<const Watched*> order;
  for (const auto& x : by_key) order.push_back(&x.second);

  // What is queued goes ahead; the blast is built behind it in each
  // connection's own stream, then taken out of the output to be released
  // batch by batch.
  std::vector<size_t> base;
  for (Conn* c : live) {
    cut(*c);
    c->blast_bytes.clear();
    c->blast_batches.clear();
    c->blast_write_stamps.clear();
    c->blast_write_next = 0;
    base.push_back(c->writer.output().size());
  }
  // With stamps and a rate, each update carries the time it is due and goes
  // in a batch of its own, released at that time: the stamp is the time it
  // is written (late only when the loop or the socket is behind).
  const bool stamped = config.stamp_fid > 0 && rate > 0;
  const bool write_stamped = stamped && config.write_stamp_fid > 0;
  const size_t batch = stamped ? 1 : kBlastBatch;
  const int64_t build_ns = stamp_clock_ns();
  const int64_t origin_ns =
      build_ns + kStampLeadNs + static_cast<int64_t>(count) * kStampLeadPerUpdateNs;
  const double step_ns = stamped ? 1e9 / rate : 0;
  RT_Message update;
  for (size_t n = 0; n < count;) {
    {
      std::lock_guard<std::mutex> lk(owner.m_mutex);
      for (size_t k = 0; k < batch && n < count; ++k, ++n) {
        const Watched& w = *order[n % order.size()];
        update.clear();
        Market::advance(*w.ins, update);
        update.set_key(w.ins->key.c_str());
        if (stamped) {
          char ns[24];
          const int len =
              snprintf(ns, sizeof ns, "%lld",
                       static_cast<long long>(origin_ns + static_cast<int64_t>(std::llround(
                                                              static_cast<double>(n) * step_ns))));
          update.set(config.stamp_fid, ns, len);
          if (write_stamped) set_write_stamp_placeholder(update, config.write_stamp_fid);
        }
        for (const auto& t : w.tags) {
          update.set_tag(t.second);
          Conn& to = *t.first;
          const int rc = write_stamped
                             ? append_write_stamped(
                                   to.writer, update,
                                   base[std::find(live.begin(), live.end(), &to) - live.begin()],
                                   &to.blast_write_stamps)
                             : to.writer.append_message(RT_RESP_MSG, update);
          if (rc == 0) {
            ++delta.updates_sent;
            ++delta.messages_sent;
          }
        }
      }
    }
    for (size_t i = 0; i < live.size(); ++i) {
      Conn& c = *live[i];
      if (c.writer.cut_blocks() != 0) {
        *why = "deflate failed";
        close_now(c, "deflate failed");
        continue;
      }
      if (c.writer.compressing()) c.deflate_started = true;
      c.blast_batches.emplace_back(c.writer.output().size() - base[i], n);
    }
  }
  const int64_t now = now_ms();
  if (stamped) {
    const int64_t built_ns = stamp_clock_ns();
    log("blast: built " + std::to_string(count) + " stamped updates in " +
        std::to_string((built_ns - build_ns) / 1000000) + " ms");
    if (built_ns > origin_ns)
      log("blast: late start by " + std::to_string((built_ns - origin_ns) / 1000) + " us");
#ifdef __linux__
    // Sleeps to an update's due time end within microseconds of it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
#endif
  }
  int started = 0;
  for (size_t i = 0; i < live.size(); ++i) {
    Conn& c = *live[i];
    if (c.sock == SYS_INVALID_SOCKET) continue;
    DynBuffer& out = c.writer.output();
    c.blast_bytes.assign(reinterpret_cast<const char*>(out.data()) + base[i], out.size() - base[i]);
    out.resize(base[i]);
    c.blasting = true;
    c.blast_next = 0;
    c.blast_released = 0;
    c.blast_start = now;
    c.blast_rate = rate;
    c.blast_stamped = stamped;
    c.blast_origin_ns = origin_ns;
    c.blast_late_sum_ns = c.blast_late_max_ns = 0;
    ++started;
    log_conn(c, "blasting " + std::to_string(count) + " updates, " +
                    std::to_string(c.blast_bytes.size()) + " bytes");
  }
  return started;
}

size_t FeedSimulator::Impl::blast_due(const Conn& c, int64_t now) const {
  if (!c.blasting) return 0;
  if (c.blast_rate <= 0) return c.blast_batches.size();
  if (c.blast_stamped) {
    // Update k (batch k) is due at origin + k / rate.
    const double elapsed = static_cast<double>(stamp_clock_ns() - c.blast_origin_ns);
    if (elapsed < 0) return c.blast_next;
    const double k = std::floor(elapsed * c.blast_rate / 1e9) + 1;
    return std::max(c.blast_next,
                    static_cast<size_t>(std::min(k, static_cast<double>(c.blast_batches.size()))));
  }
  const double allowed = static_cast<double>(now - c.blast_start) * c.blast_rate / 1000.0;
  size_t due = c.blast_next;
  while (due < c.blast_batches.size() &&
         static_cast<double>(c.blast_batches[due].second) <= allowed)
    ++due;
  return due;
}

int64_t FeedSimulator::Impl::blast_next_at(const Conn& c) const {
  if (c.blast_next >= c.blast_batches.size()) return c.blast_start;
  if (c.blast_stamped) {
    // In milliseconds of now_ms(), rounded down: the rest is slept in
    // wait_for_stamped_blast.
    const int64_t due_ns = blast_due_ns(c, c.blast_next);
    return now_ms() + std::max<int64_t>(0, (due_ns - stamp_clock_ns()) / 1000000);
  }
  const double updates = static_cast<double>(c.blast_batches[c.blast_next].second);
  return c.blast_start + static_cast<int64_t>(std::ceil(updates * 1000.0 / c.blast_rate));
}

int64_t FeedSimulator::Impl::blast_due_ns(const Conn& c, size_t k) const {
  return c.blast_origin_ns +
         static_cast<int64_t>(std::llround(static_cast<double>(k) * 1e9 / c.blast_rate));
}

void FeedSimulator::Impl::wait_for_stamped_blast(Conn& c) const {
  if (!c.blast_stamped || c.blast_next >= c.blast_batches.size() || !c.writer.output().empty())
    return;
  const int64_t due = blast_due_ns(c, c.blast_next);
  const int64_t ahead = due - stamp_clock_ns();
  // Less than a poll tick away: sleep to the exact time rather than write
  // it early or a millisecond late.
  if (ahead <= 0 || ahead > 1000000) return;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(due / 1000000000);
  ts.tv_nsec = static_cast<long>(due % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void FeedSimulator::Impl::release_blast(Conn& c, int64_t now, bool all) {
  DynBuffer& out = c.writer.output();
  if (!all) wait_for_stamped_blast(c);
  const size_t due = all ? c.blast_batches.size() : blast_due(c, now);
  const int64_t now_ns = c.blast_stamped ? stamp_clock_ns() : 0;
  while (c.blast_next < due && (all || out.size() < kReplayChunk)) {
    if (c.blast_stamped) {
      const int64_t late = std::max<int64_t>(0, now_ns - blast_due_ns(c, c.blast_next));
      c.blast_late_sum_ns += late;
      c.blast_late_max_ns = std::max(c.blast_late_max_ns, late);
    }
    const size_t end = c.blast_batches[c.blast_next].first;
    for (; c.blast_write_next < c.blast_write_stamps.size() &&
           c.blast_write_stamps[c.blast_write_next] < end;
         ++c.blast_write_next)
      put_write_stamp(&c.blast_bytes[c.blast_write_stamps[c.blast_write_next]], stamp_clock_ns());
    out.append(c.blast_bytes.data() + c.blast_released, end - c.blast_released);
    c.blast_released = end;
    ++c.blast_next;
  }
  if (c.blast_next < c.blast_batches.size()) return;
  c.blasting = false;
  c.blast_bytes.clear();
  c.blast_batches.clear();
  c.blast_write_stamps.clear();
  ++delta.blasts_done;
  if (c.blast_stamped && c.blast_next > 0)
    log_conn(c,
             "blast done, updates handed over late by " +
                 std::to_string(c.blast_late_sum_ns / static_cast<int64_t>(c.blast_next) / 1000) +
                 " us on average, " + std::to_string(c.blast_late_max_ns / 1000) + " us at most");
  else
    log_conn(c, "blast done");
  cut(c);  // what queued behind it
}

void FeedSimulator::Impl::run_outages(int64_t now) {
  for (OutageRun& o : outages) {
    for (int step = o.state; step < 2; ++step) {
      if (now < (step == 0 ? o.down_at : o.up_at)) break;
      SimCommand cmd;
      cmd.op = step == 0 ? SimCommand::SERVICE_DISCONNECT : SimCommand::SERVICE_ENABLE;
      cmd.conn = FeedSimulator::ALL;
      cmd.text = o.service;
      std::string why;
      service_command(cmd, &why);
      o.state = step + 1;
      ++delta.outage_changes;
      log(std::string("outage: ") + (step == 0 ? "SERVICE_DISCONNECT " : "SERVICE_ENABLE ") +
          o.service);
    }
  }
}

void FeedSimulator::Impl::timers(Conn& c, int64_t now) {
  if (c.closing) {
    if (now >= c.close_deadline) close_now(c, c.close_reason);
    return;
  }
  if (c.split_at != 0 && now >= c.split_at) {
    // The rest of the split message goes ahead of what was sent meanwhile.
    DynBuffer& p = c.writer.pending_messages();
    const std::string later(reinterpret_cast<const char*>(p.data()), p.size());
    p.assign(c.split_rest.data(), c.split_rest.size());
    p.append(later.data(), later.size());
    c.split_rest.clear();
    c.split_at = 0;
  }
  if (!c.logged_in && now - c.accepted_at >= config.login_timeout_ms) {
    begin_close(c, "no login request", now);
    return;
  }
  // A replay keeps the client busy reading; it has no reason to speak.
  if (config.idle_timeout_ms > 0 && !c.replaying && !c.blasting &&
      now - c.last_read >= config.idle_timeout_ms) {
    begin_close(c, "Idle Connection Timeout", now);
    return;
  }
  if (config.keepalive_idle_ms > 0 && c.logged_in &&
      now - c.last_read >= config.keepalive_idle_ms &&
      now - c.last_ka_sent >= config.keepalive_idle_ms) {
    c.last_ka_sent = now;
    if (send(c, RT_CTRL_MSG, keepalive_request())) ++delta.ka_req_out;
  }
}

bool FeedSimulator::Impl::send(Conn& c, unsigned char type, const RT_Message& m) {
  if (!can_send(c)) return false;
  if (c.writer.append_message(type, m) != 0) {
    log_conn(c, "a message does not encode");
    return false;
  }
  ++delta.messages_sent;
  return true;
}

void FeedSimulator::Impl::cut(Conn& c) {
  // While a split message waits for its second part, nothing may pass it.
  // Nor may anything pass a blast: its bytes are compressed already.
  if (c.writer.pending_messages().empty() || c.split_at != 0 || c.blasting) return;
  const int rc = c.writer.cut_blocks();
  if (c.writer.compressing()) c.deflate_started = true;
  if (rc != 0) close_now(c, "deflate failed " + std::to_string(rc));
}

void FeedSimulator::Impl::inject_block(Conn& c, const void* payload, unsigned length,
                                       bool compressed) {
  cut(c);
  if (c.sock == SYS_INVALID_SOCKET) return;
  c.writer.append_block(payload, length, compressed);
  if (compressed) c.deflate_started = true;
}

void FeedSimulator::Impl::flush(Conn& c, int64_t now) {
  cut(c);
  if (c.sock == SYS_INVALID_SOCKET) return;
  if (is_silent(c) && !c.closing) return;
  DynBuffer& out = c.writer.output();
  if (c.blasting) release_blast(c, now, false);
  if (c.replaying && out.size() < kReplayChunk) {
    const std::string& rec = *config.replay;
    const size_t n = std::min(kReplayChunk, rec.size() - c.replay_pos);
    out.append(rec.data() + c.replay_pos, n);
    c.replay_pos += n;
    if (c.replay_pos == rec.size()) {
      c.replaying = false;
      ++delta.replays_done;
      log_conn(c, "replay done");
      if (!config.replay_hold) begin_close(c, "replay done", now);
    }
  }
  while (!out.empty()) {
    int written = 0;
    const int rc = sys_write_socket(c.sock, out.data(), static_cast<int>(out.size()), &written);
    if (written > 0) {
      out.erase(static_cast<size_t>(written));
      delta.bytes_written += static_cast<uint64_t>(written);
    }
    if (rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR) break;
    if (rc != 0) {
      close_now(c, "write error " + std::to_string(rc));
      return;
    }
  }
  if (out.size() > config.max_output_bytes) {
    close_now(c, "client too slow");
    return;
  }
  if (c.closing && out.empty() && !c.shut_written) {
    // All is handed over: end the stream and wait for the client's end, so
    // that its unread requests do not turn the close into a reset that could
    // discard what it has not read yet.
    shutdown(c.sock, SHUT_WR);
    c.shut_written = true;
  }
}

void FeedSimulator::Impl::begin_close(Conn& c, const std::string& why, int64_t now) {
  if (c.closing || c.sock == SYS_INVALID_SOCKET) return;
  // The rest of a blast goes ahead of what queued behind it.
  if (c.blasting) release_blast(c, now, true);
  cut(c);
  c.closing = true;
  c.replaying = false;
  c.close_reason = why;
  c.close_deadline = now + kLingerMs;
  log_conn(c, "closing: " + why);
}

void FeedSimulator::Impl::close_now(Conn& c, const std::string& why) {
  if (c.sock == SYS_INVALID_SOCKET) return;
  if (c.blasting && c.blast_stamped && c.blast_next > 0)
    log_conn(c,
             "blast cut after " + std::to_string(c.blast_next) + " updates, handed over late by " +
                 std::to_string(c.blast_late_sum_ns / static_cast<int64_t>(c.blast_next) / 1000) +
                 " us on average, " + std::to_string(c.blast_late_max_ns / 1000) + " us at most");
  sys_close_socket(c.sock);
  c.sock = SYS_INVALID_SOCKET;
  c.watches.clear();
  c.blasting = c.blast_wait = false;
  c.blast_bytes.clear();
  c.blast_batches.clear();
  c.writer.reset();
  c.reader.end_stream();
  ++delta.closed;
  log_conn(c, "closed: " + why);
  event(c, SimEvent::CLOSED, why);
}

// ---- Updates ----------------------------------------------------------------------

int FeedSimulator::Impl::make_rounds(uint64_t rounds, int kinds) {
  // Every watched record of those kinds with the tags that watch it, in a
  // fixed order.
  std::map<Instrument*, std::vector<std::pair<Conn*, int>>> watchers;
  for (auto& c : conns) {
    if (!c->logged_in || c->sock == SYS_INVALID_SOCKET) continue;
    for (const auto& w : c->watches)
      if (kinds & (w.second->book ? ROUNDS_BOOKS : ROUNDS_QUOTES))
        watchers[w.second].emplace_back(c.get(), w.first);
  }
  if (watchers.empty()) return 0;
  for (uint64_t r = 0; r < rounds; ++r) {
    for (auto& w : watchers) {
      RT_Message update;
      {
        std::lock_guard<std::mutex> lk(owner.m_mutex);
        Market::advance(*w.first, update);
      }
      update.set_key(w.first->key.c_str());
      if (config.stamp_fid > 0) {
        char ns[24];
        const int n = snprintf(ns, sizeof ns, "%lld", static_cast<long long>(stamp_clock_ns()));
        update.set(config.stamp_fid, ns, n);
      }
      for (const auto& target : w.second) {
        update.set_tag(target.second);
        if (send(*target.first, RT_RESP_MSG, update)) ++delta.updates_sent;
      }
    }
  }
  return static_cast<int>(watchers.size());
}

void FeedSimulator::Impl::update_rounds(int64_t now) {
  // Far behind (a stalled loop or a huge rate) a clock carries on from now
  // instead of sending a burst.
  if (const uint64_t rounds = updates.take(now, kMaxRoundsPerPass))
    make_rounds(rounds, ROUNDS_QUOTES);
  if (const uint64_t rounds = book_steps.take(now, kMaxRoundsPerPass))
    make_rounds(rounds, ROUNDS_BOOKS);
}

// ---- Commands ---------------------------------------------------------------------

void FeedSimulator::Impl::take_pending() {
  std::deque<std::shared_ptr<Pending>> work;
  {
    std::lock_guard<std::mutex> lk(owner.m_mutex);
    work.swap(pending);
  }
  for (auto& p : work) {
    std::string why;
    const int r = apply(p->cmd, &why);
    std::lock_guard<std::mutex> lk(owner.m_mutex);
    p->result = r;
    p->why = why;
    p->done = true;
  }
  if (!work.empty()) {
    std::lock_guard<std::mutex> lk(owner.m_mutex);
    owner.m_cv.notify_all();
  }
}

int FeedSimulator::Impl::for_targets(const SimCommand& cmd, std::string* why,
                                     const std::function<void(Conn&)>& act) {
  if (cmd.conn > 0) {
    Conn* c = find(cmd.conn);
    if (c == nullptr) {
      *why = "no connection " + std::to_string(cmd.conn);
      return -1;
    }
    event(*c, SimEvent::COMMAND, command_name(cmd.op));
    act(*c);
    return 1;
  }
  int n = 0;
  for (auto& c : conns) {
    if (c->sock == SYS_INVALID_SOCKET || !c->logged_in || c->closing) continue;
    event(*c, SimEvent::COMMAND, command_name(cmd.op));
    act(*c);
    ++n;
  }
  return n;
}

int FeedSimulator::Impl::service_command(const SimCommand& cmd, std::string* why) {
  auto s = std::find_if(services.begin(), services.end(),
                        [&](const std::pair<std::string, bool>& x) { return x.first == cmd.text; });
  if (s == services.end()) {
    *why = "no service " + cmd.text;
    return -1;
  }
  const char* key = cmd.op == SimCommand::SERVICE_ENABLE    ? "SERVICE_ENABLE"
                    : cmd.op == SimCommand::SERVICE_DISABLE ? "SERVICE_DISABLE"
                                                            : "SERVICE_DISCONNECT";
  s->second = cmd.op == SimCommand::SERVICE_ENABLE;
  RT_Message m;
  m.set_key(key);
  m.append(FIDS::SERVICE_NAME, cmd.text.c_str());
  return for_targets(cmd, why, [&](Conn& c) {
    if (cmd.op == SimCommand::SERVICE_DISCONNECT) {
      for (auto w = c.watches.begin(); w != c.watches.end();)
        w = w->second->service == cmd.text ? c.watches.erase(w) : std::next(w);
    }
    send(c, RT_RESP_MSG, m);
  });
}

bool FeedSimulator::Impl::dense_bomb(Conn& c, size_t bytes, std::string* why) {
  if (c.deflate_started || c.writer.compressing()) {
    *why = "a dense bomb needs a connection that has not started a deflate stream";
    return false;
  }
  // A zlib stream of its own is what the client's inflater expects: its
  // first compressed block starts one.
  z_stream zs = z_stream();
  if (deflateInit(&zs, 9) != Z_OK) {
    *why = "deflateInit failed";
    return false;
  }
  std::vector<unsigned char> zeros(1 << 20, 0);
  std::vector<unsigned char> header(RT_MSG_HEADER_SIZE);
  put_message_header(header.data(), RT_RESP_MSG, RT_MAX_MSG_BODY);
  std::string out;
  unsigned char buf[1 << 16];
  auto pump = [&](const unsigned char* in, size_t n, int flush) {
    zs.next_in = const_cast<unsigned char*>(in);
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  pump(header.data(), header.size(), Z_NO_FLUSH);
  for (size_t left = bytes > header.size() ? bytes - header.size() : 0; left > 0;) {
    const size_t n = std::min(left, zeros.size());
    pump(zeros.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  pump(nullptr, 0, Z_SYNC_FLUSH);
  deflateEnd(&zs);
  for (size_t pos = 0; pos < out.size(); pos += STREAM_MAX_BLOCK_PAYLOAD) {
    const size_t n = std::min<size_t>(STREAM_MAX_BLOCK_PAYLOAD, out.size() - pos);
    inject_block(c, out.data() + pos, static_cast<unsigned>(n), true);
  }
  return true;
}

int FeedSimulator::Impl::apply(const SimCommand& cmd, std::string* why) {
  switch (cmd.op) {
    case SimCommand::RECONNECT:
      return for_targets(cmd, why, [&](Conn& c) {
        send(c, RT_CTRL_MSG,
             control_message("RECONNECT", static_cast<int>(cmd.number), "Reconnect requested"));
      });
    case SimCommand::KILL:
      return for_targets(cmd, why, [&](Conn& c) {
        send(c, RT_CTRL_MSG, control_message("KILL", static_cast<int>(cmd.number), cmd.text));
      });
    case SimCommand::TERMINATE:
      return for_targets(cmd, why, [&](Conn& c) {
        send(c, RT_RESP_MSG, control_message("TERMINATE", static_cast<int>(cmd.number), cmd.text));
      });
    case SimCommand::SERVICE_ENABLE:
    case SimCommand::SERVICE_DISABLE:
    case SimCommand::SERVICE_DISCONNECT:
      return service_command(cmd, why);
    case SimCommand::SILENT:
    case SimCommand::READING: {
      const bool on = cmd.op == SimCommand::SILENT ? cmd.flag : !cmd.flag;
      bool& global = cmd.op == SimCommand::SILENT ? silent : no_read;
      if (cmd.conn > 0) {
        Conn* c = find(cmd.conn);
        if (c == nullptr) {
          *why = "no connection " + std::to_string(cmd.conn);
          return -1;
        }
        (cmd.op == SimCommand::SILENT ? c->silent : c->no_read) = on;
        event(*c, SimEvent::COMMAND, command_name(cmd.op));
        return 1;
      }
      global = on;
      int n = 0;
      for (auto& c : conns) {
        if (c->sock == SYS_INVALID_SOCKET) continue;
        (cmd.op == SimCommand::SILENT ? c->silent : c->no_read) = on;
        ++n;
      }
      return n;
    }
    case SimCommand::NO_INIT:
      no_init = cmd.flag;
      return 0;
    case SimCommand::DROP_MID_BLOCK:
      return for_targets(cmd, why, [&](Conn& c) {
        // A block header promising 100 bytes, 10 of them, and the end.
        static const unsigned char part[10] = {'R', 0, 0, 20, 0, 0, 0, 1, 0, 0x66};
        cut(c);
        unsigned char* p = c.writer.output().reserve_write(STREAM_BLOCK_HEADER_SIZE + sizeof part);
        put_block_header(p, 100, false);
        memcpy(p + STREAM_BLOCK_HEADER_SIZE, part, sizeof part);
        c.writer.output().commit_write(STREAM_BLOCK_HEADER_SIZE + sizeof part);
        begin_close(c, "dropped in the middle of a block", now_ms());
      });
    case SimCommand::UNKNOWN_TYPE:
      return for_targets(cmd, why, [&](Conn& c) {
        RT_Message m;
        m.set_key("UNKNOWN");
        send(c, 'X', m);
      });
    case SimCommand::BAD_BODY:
      return for_targets(cmd, why, [&](Conn& c) {
        // Tag 1, no flags, format byte, then a key length running far past
        // the end of the body.
        static const unsigned char body[] = {0, 0, 0, 1, 0, 0x66, 0x7F, 0xFF, 'A'};
        if (can_send(c) && c.writer.append_raw(RT_RESP_MSG, body, sizeof body) == 0)
          ++delta.messages_sent;
      });
    case SimCommand::BAD_BLOCK:
      return for_targets(cmd, why, [&](Conn& c) {
        // 0xFF fails either way: as the first byte of a zlib stream it names
        // no compression method, inside one it starts a final block of the
        // reserved type 3.
        static const unsigned char junk[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (can_send(c)) inject_block(c, junk, sizeof junk, true);
      });
    case SimCommand::BOMB: {
      if (cmd.number <= 0 || cmd.number > (1ll << 30)) {
        *why = "bomb size out of range";
        return -1;
      }
      // Empty messages: whole message headers of zeros, nothing else.
      const bool empty = cmd.text == "empty";
      const size_t bytes = static_cast<size_t>(cmd.number) / (empty ? RT_MSG_HEADER_SIZE : 1) *
                           (empty ? RT_MSG_HEADER_SIZE : 1);
      if (bytes == 0 || (empty && cmd.flag)) {
        *why = "an empty bomb is not dense and holds at least one message";
        return -1;
      }
      bool failed = false;
      const int n = for_targets(cmd, why, [&](Conn& c) {
        if (!can_send(c)) return;
        if (c.blasting) {
          *why = "a bomb cannot follow a running blast";
          failed = true;
          return;
        }
        if (cmd.flag) {
          failed = !dense_bomb(c, bytes, why) || failed;
          return;
        }
        if (!c.writer.compressing()) {
          // Uncompressed, the zeros would go out as they are.
          *why = "a bomb needs a compressed connection (or dense)";
          failed = true;
          return;
        }
        // A header stating the largest body, then zeros, cut into blocks a
        // mebibyte at a time so that the simulator's own memory stays small.
        DynBuffer& p = c.writer.pending_messages();
        if (!empty) {
          put_message_header(p.reserve_write(RT_MSG_HEADER_SIZE), RT_RESP_MSG, RT_MAX_MSG_BODY);
          p.commit_write(RT_MSG_HEADER_SIZE);
        }
        const size_t header = empty ? 0 : RT_MSG_HEADER_SIZE;
        const std::vector<unsigned char> zeros(size_t(1) << 20, 0);
        for (size_t left = bytes > header ? bytes - header : 0;
             left > 0 && c.sock != SYS_INVALID_SOCKET;) {
          const size_t k = std::min(left, zeros.size());
          p.append(zeros.data(), k);
          left -= k;
          cut(c);
        }
        delta.messages_sent += empty ? bytes / RT_MSG_HEADER_SIZE : 1;
        cut(c);
      });
      return failed ? -1 : n;
    }
    case SimCommand::KEEPALIVE:
      return for_targets(cmd, why, [&](Conn& c) {
        if (send(c, RT_CTRL_MSG, keepalive_request())) ++delta.ka_req_out;
      });
    case SimCommand::SPLIT_HEADER:
      return for_targets(cmd, why, [&](Conn& c) {
        // A blast's bytes are compressed already: nothing can be cut apart
        // behind them until it is out.
        if (!can_send(c) || c.split_at != 0 || c.blasting) return;
        cut(c);
        DynBuffer& p = c.writer.pending_messages();
        if (send(c, RT_CTRL_MSG, keepalive_request())) ++delta.ka_req_out;
        c.split_rest.assign(reinterpret_cast<const char*>(p.data()) + 2, p.size() - 2);
        p.resize(2);
        cut(c);
        c.split_at = now_ms() + FeedSimulator::SPLIT_DELAY_MS;
      });
    case SimCommand::DROP:
      return for_targets(cmd, why, [&](Conn& c) { close_now(c, "dropped as told"); });
    case SimCommand::TICK:
      if (cmd.number < 0 || cmd.number > kMaxTickCommand) {
        *why = "rounds out of range";
        return -1;
      }
      return make_rounds(static_cast<uint64_t>(cmd.number));
    case SimCommand::RATE: {
      const double r = strtod(cmd.text.c_str(), nullptr);
      if (!(r >= 0) || !std::isfinite(r)) {
        *why = "bad rate";
        return -1;
      }
      updates.rate = r;
      updates.restart(now_ms());
      return 0;
    }
    case SimCommand::BLAST: {
      const double r = strtod(cmd.text.c_str(), nullptr);
      if (cmd.number <= 0 ||
          static_cast<unsigned long long>(cmd.number) > FeedSimulator::MAX_BLAST || !(r >= 0) ||
          !std::isfinite(r)) {
        *why = "bad blast arguments";
        return -1;
      }
      std::vector<Conn*> targets;
      if (cmd.conn > 0) {
        Conn* c = find(cmd.conn);
        if (c == nullptr) {
          *why = "no connection " + std::to_string(cmd.conn);
          return -1;
        }
        targets.push_back(c);
      } else {
        for (auto& c : conns)
          if (c->sock != SYS_INVALID_SOCKET && c->logged_in && !c->closing)
            targets.push_back(c.get());
      }
      return start_blast(targets, static_cast<size_t>(cmd.number), r, why);
    }
    case SimCommand::IMAGE:
    case SimCommand::STATS:
    case SimCommand::CONNECTIONS:
    case SimCommand::PORT:
    case SimCommand::HELP:
      break;
  }
  *why = "not a loop command";
  return -1;
}

// ---- Control socket -------------------------------------------------------------------

void FeedSimulator::Impl::accept_control() {
  for (;;) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    if (sys_tcp_accept(control_listener, &s, nullptr, nullptr) != 0) return;
    sys_so_set_blocking(s, false);
    std::unique_ptr<ControlClient> cc(new ControlClient);
    cc->sock = s;
    controls.push_back(std::move(cc));
  }
}

void FeedSimulator::Impl::serve_control(ControlClient& cc, short events) {
  if (events & (SYS_POLL_READ | SYS_POLL_ERROR | SYS_POLL_HANGUP)) {
    char buf[1024];
    int n = 0;
    const int rc = sys_read(cc.sock, buf, sizeof buf, &n);
    if (rc == 0) {
      cc.in.append(buf, static_cast<size_t>(n));
    } else if (rc != SYS_ERROR_EWOULDBLOCK && rc != SYS_ERROR_EINTR) {
      cc.closing = true;
      cc.out.clear();
      return;
    }
    size_t nl;
    while ((nl = cc.in.find('\n')) != std::string::npos) {
      std::string line = cc.in.substr(0, nl);
      cc.in.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "quit") {
        cc.closing = true;
        break;
      }
      cc.out += owner.execute(line) + "\n";
    }
    if (cc.in.size() > kMaxControlLine) {
      cc.out += "ERR line too long\n";
      cc.closing = true;
    }
  }
  if (!cc.out.empty()) {
    int written = 0;
    const int rc =
        sys_write_socket(cc.sock, cc.out.data(), static_cast<int>(cc.out.size()), &written);
    if (written > 0) cc.out.erase(0, static_cast<size_t>(written));
    if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK && rc != SYS_ERROR_EINTR) {
      cc.out.clear();
      cc.closing = true;
    }
  }
}

// ---- FeedSimulator --------------------------------------------------------------

FeedSimulator::FeedSimulator(FeedConfig config) : m_config(std::move(config)) {}

FeedSimulator::~FeedSimulator() {
  stop();
}

bool FeedSimulator::running() const {
  return m_running.load();
}

std::string FeedSimulator::address() const {
  return sys_ip_port_to_string(SYS_LOCALHOST, m_port);
}

int FeedSimulator::start() {
  if (m_thread.joinable()) return 0;
  std::unique_ptr<Impl> impl(new Impl(*this, m_config));
  for (const FeedHook& h : m_config.hooks) {
    SimCommand cmd;
    std::string error;
    if (!parse_command(h.command, &cmd, &error)) {
      impl->log("hook \"" + h.command + "\": " + error);
      return RT_E_INVAL;
    }
    impl->hooks.push_back(h);
    impl->hook_commands.push_back(cmd);
  }
  for (const ServiceOutage& o : m_config.outages) {
    bool known = false;
    for (const ServiceConfig& sc : m_config.services) known = known || sc.name == o.service;
    if (!known || !(o.after_s >= 0) || !(o.for_s >= 0)) {
      impl->log("outage of unknown service " + o.service);
      return RT_E_INVAL;
    }
  }
  const unsigned short want = m_port != 0 ? m_port : m_config.port;
  int rc = sys_tcp_server_open(&impl->listener, want, true, SYS_LOCALHOST, 0, 0);
  if (rc == 0) rc = sys_so_set_blocking(impl->listener, false);
  unsigned addr = 0;
  unsigned short port = 0;
  if (rc == 0) rc = sys_getsockname(impl->listener, &addr, &port);
  if (rc == 0 && m_config.control_port >= 0) {
    const unsigned short cwant =
        m_control_port != 0 ? m_control_port : static_cast<unsigned short>(m_config.control_port);
    rc = sys_tcp_server_open(&impl->control_listener, cwant, true, SYS_LOCALHOST, 0, 0);
    unsigned caddr = 0;
    if (rc == 0) rc = sys_so_set_blocking(impl->control_listener, false);
    if (rc == 0) rc = sys_getsockname(impl->control_listener, &caddr, &m_control_port);
  }
  if (rc == 0) rc = sys_pipe_open(&impl->wake_r, &impl->wake_w, true, false);
  if (rc != 0) {
    impl->log("cannot listen: error " + std::to_string(rc));
    return rc;
  }
  m_port = port;
  impl->log("listening on " + address());
  m_impl = std::move(impl);
  m_running.store(true);
  m_thread = std::thread([this] { m_impl->run(); });
  return 0;
}

void FeedSimulator::stop() {
  if (!m_thread.joinable()) return;
  m_running.store(false);
  m_impl->stop.store(true);
  const char byte = 0;
  int written = 0;
  sys_write(m_impl->wake_w, &byte, 1, &written);
  m_thread.join();
  std::unique_ptr<Impl> gone;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    gone = std::move(m_impl);
    m_open.clear();
    m_logged_in.clear();
    m_stats.open_connections = 0;
  }
}

int FeedSimulator::post(const SimCommand& cmd, std::string* why) {
  if (t_loop_owner == this) return m_impl->apply(cmd, why);
  auto p = std::make_shared<Pending>();
  p->cmd = cmd;
  std::unique_lock<std::mutex> lk(m_mutex);
  if (!m_impl || m_impl->loop_done) {
    *why = "not running";
    return -1;
  }
  m_impl->pending.push_back(p);
  const char byte = 1;
  int written = 0;
  sys_write(m_impl->wake_w, &byte, 1, &written);
  m_cv.wait_for(lk, std::chrono::milliseconds(COMMAND_WAIT_MS), [&] { return p->done; });
  if (!p->done) {
    // The loop did not answer; make sure it never runs the command later.
    auto& q = m_impl->pending;
    q.erase(std::remove(q.begin(), q.end(), p), q.end());
    *why = "the simulator did not answer";
    return -1;
  }
  *why = p->why;
  return p->result;
}

int FeedSimulator::post(const SimCommand& cmd) {
  std::string why;
  return post(cmd, &why);
}

int FeedSimulator::run(const SimCommand& cmd) {
  return post(cmd);
}

void FeedSimulator::record(SimEvent&& ev) {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (m_impl) {
    add_stats(m_stats, m_impl->delta);
    m_impl->delta = SimStats();
  }
  switch (ev.kind) {
    case SimEvent::ACCEPTED:
      m_open.push_back(ev.conn);
      break;
    case SimEvent::CLOSED:
      m_open.erase(std::remove(m_open.begin(), m_open.end(), ev.conn), m_open.end());
      m_logged_in.erase(std::remove(m_logged_in.begin(), m_logged_in.end(), ev.conn),
                        m_logged_in.end());
      break;
    default:
      break;
  }
  m_stats.open_connections = m_open.size();
  if (m_events.size() < kMaxEvents) m_events.push_back(std::move(ev));
  m_cv.notify_all();
}

std::vector<std::string> FeedSimulator::keys(const std::string& service) const {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (m_impl) return m_impl->market.keys(service);
  return Market(m_config.services, m_config.seed).keys(service);
}

bool FeedSimulator::image(const std::string& service, const std::string& key,
                          RT_Message* msg) const {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (!m_impl) return false;
  const Market& market = m_impl->market;  // the const find makes no book
  const Instrument* ins = market.find(service, key);
  if (ins == nullptr) return false;
  msg->clear();
  msg->set_key(ins->key.c_str());
  Market::fill_image(*ins, *msg);
  return true;
}

bool FeedSimulator::level2_orders(const std::string& service, const std::string& key,
                                  std::map<std::string, Level2Order>* orders) const {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (!m_impl) return false;
  const Market& market = m_impl->market;  // the const find makes no book
  const Instrument* ins = market.find(service, key);
  if (ins == nullptr || !ins->book) return false;
  *orders = ins->book->orders();
  return true;
}

SimStats FeedSimulator::stats() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_stats;
}

std::vector<SimEvent> FeedSimulator::events() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_events;
}

bool FeedSimulator::wait_for(const std::function<bool(const SimStats&)>& pred,
                             int timeout_ms) const {
  std::unique_lock<std::mutex> lk(m_mutex);
  return m_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(m_stats); });
}

int FeedSimulator::wait_event(const std::function<bool(const SimEvent&)>& pred, int timeout_ms,
                              size_t from) const {
  std::unique_lock<std::mutex> lk(m_mutex);
  int found = -1;
  m_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    for (size_t i = from; i < m_events.size(); ++i)
      if (pred(m_events[i])) {
        found = static_cast<int>(i);
        return true;
      }
    from = m_events.size();
    return false;
  });
  return found;
}

std::vector<int> FeedSimulator::connections() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_open;
}

std::vector<int> FeedSimulator::logged_in() const {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_logged_in;
}

namespace {
SimCommand make(SimCommand::Op op, int conn) {
  SimCommand c;
  c.op = op;
  c.conn = conn;
  return c;
}
}  // namespace

int FeedSimulator::send_reconnect(int delay_s, int conn) {
  SimCommand c = make(SimCommand::RECONNECT, conn);
  c.number = delay_s;
  return post(c);
}
int FeedSimulator::send_kill(int code, const std::string& reason, int conn) {
  SimCommand c = make(SimCommand::KILL, conn);
  c.number = code;
  c.text = reason;
  return post(c);
}
int FeedSimulator::send_terminate(int code, const std::string& reason, int conn) {
  SimCommand c = make(SimCommand::TERMINATE, conn);
  c.number = code;
  c.text = reason;
  return post(c);
}
int FeedSimulator::service_enable(const std::string& service) {
  SimCommand c = make(SimCommand::SERVICE_ENABLE, ALL);
  c.text = service;
  return post(c);
}
int FeedSimulator::service_disable(const std::string& service) {
  SimCommand c = make(SimCommand::SERVICE_DISABLE, ALL);
  c.text = service;
  return post(c);
}
int FeedSimulator::service_disconnect(const std::string& service) {
  SimCommand c = make(SimCommand::SERVICE_DISCONNECT, ALL);
  c.text = service;
  return post(c);
}
int FeedSimulator::set_silent(bool on, int conn) {
  SimCommand c = make(SimCommand::SILENT, conn);
  c.flag = on;
  return post(c);
}
int FeedSimulator::set_reading(bool on, int conn) {
  SimCommand c = make(SimCommand::READING, conn);
  c.flag = on;
  return post(c);
}
int FeedSimulator::set_no_init(bool on) {
  SimCommand c = make(SimCommand::NO_INIT, ALL);
  c.flag = on;
  return post(c);
}
int FeedSimulator::drop_mid_block(int conn) {
  return post(make(SimCommand::DROP_MID_BLOCK, conn));
}
int FeedSimulator::send_unknown_type(int conn) {
  return post(make(SimCommand::UNKNOWN_TYPE, conn));
}
int FeedSimulator::send_bad_body(int conn) {
  return post(make(SimCommand::BAD_BODY, conn));
}
int FeedSimulator::send_bad_block(int conn) {
  return post(make(SimCommand::BAD_BLOCK, conn));
}
int FeedSimulator::send_bomb(size_t inflated_bytes, bool dense, int conn) {
  SimCommand c = make(SimCommand::BOMB, conn);
  c.number = static_cast<long long>(inflated_bytes);
  c.flag = dense;
  return post(c);
}
int FeedSimulator::send_keepalive(int conn) {
  return post(make(SimCommand::KEEPALIVE, conn));
}
int FeedSimulator::send_split_header(int conn) {
  return post(make(SimCommand::SPLIT_HEADER, conn));
}
int FeedSimulator::drop(int conn) {
  return post(make(SimCommand::DROP, conn));
}
int FeedSimulator::tick(int rounds) {
  SimCommand c = make(SimCommand::TICK, ALL);
  c.number = rounds;
  return post(c);
}
int FeedSimulator::blast(size_t count, double rate, int conn) {
  if (count == 0 || count > MAX_BLAST || !(rate >= 0) || !std::isfinite(rate)) return -1;
  SimCommand c = make(SimCommand::BLAST, conn);
  c.number = static_cast<long long>(count);
  std::ostringstream os;
  os.precision(17);
  os << rate;
  c.text = os.str();
  return post(c);
}

int FeedSimulator::set_update_rate(double per_second) {
  SimCommand c = make(SimCommand::RATE, ALL);
  std::ostringstream os;
  os.precision(17);
  os << per_second;
  c.text = os.str();
  return post(c);
}

std::string FeedSimulator::execute(const std::string& line) {
  SimCommand cmd;
  std::string error;
  if (!parse_command(line, &cmd, &error)) return "ERR " + error;
  std::ostringstream os;
  switch (cmd.op) {
    case SimCommand::IMAGE: {
      RT_Message m;
      if (!image(cmd.text, cmd.text2, &m)) return "ERR no record " + cmd.text + " " + cmd.text2;
      os << "OK key=" << m.get_key();
      for (const RT_FidField& f : m) os << " " << f.fid << "=" << f.data.to_string();
      return os.str();
    }
    case SimCommand::STATS: {
      const SimStats s = stats();
      os << "OK accepted=" << s.accepted << " open=" << s.open_connections
         << " init_sent=" << s.init_sent << " logins_accepted=" << s.logins_accepted
         << " logins_rejected=" << s.logins_rejected << " requests=" << s.requests
         << " watches=" << s.watches << " snapshots=" << s.snapshots << " cancels=" << s.cancels
         << " errors_sent=" << s.errors_sent << " bad_messages=" << s.bad_messages
         << " ka_req_in=" << s.ka_req_in << " ka_resp_in=" << s.ka_resp_in
         << " ka_req_out=" << s.ka_req_out << " updates_sent=" << s.updates_sent
         << " messages_sent=" << s.messages_sent << " bytes_read=" << s.bytes_read
         << " bytes_written=" << s.bytes_written << " replays_done=" << s.replays_done
         << " blasts_done=" << s.blasts_done << " outage_changes=" << s.outage_changes
         << " closed=" << s.closed;
      return os.str();
    }
    case SimCommand::CONNECTIONS: {
      const std::vector<int> in = logged_in();
      os << "OK";
      for (int id : connections())
        os << " " << id << (std::find(in.begin(), in.end(), id) != in.end() ? "*" : "");
      return os.str();
    }
    case SimCommand::PORT:
      os << "OK " << m_port << " " << m_control_port;
      return os.str();
    case SimCommand::HELP:
      os << "OK";
      for (const CommandSpec& s : kCommands) os << " " << s.name;
      return os.str();
    default:
      break;
  }
  std::string why;
  const int r = post(cmd, &why);
  return r < 0 ? "ERR " + why : "OK " + std::to_string(r);
}

}  // namespace kvnfeed
}  // namespace KVN
