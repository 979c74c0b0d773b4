// The feed simulator's loop: listener, connections, handshake, requests,
// images, writing, updates, keepalives, outages and replay, all on one thread.
// The blast is in sim_blast.cpp, the commands in sim_commands.cpp, the
// serving of a capture in sim_capture.cpp.
#include "feed_sim_impl.h"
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
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

namespace KVN {
namespace kvnfeed {

// Descriptions for the error replies and login rejections this file sends.
const char* const SIM_UNKNOWN_SERVICE = "Unknown service";
const char* const SIM_SERVICE_DOWN = "Service not available";
const char* const SIM_UNKNOWN_KEY = "Unknown key";
const char* const SIM_BAD_REQUEST_TYPE = "Unsupported request type";
const char* const SIM_LOGIN_SCHEME = "Unsupported login scheme";
const char* const SIM_LOGIN_EXPECTED = "Login request expected";
const char* const SIM_LOGIN_FAILED = "Login check failed";
// Default field for the nanosecond stamp that make_rounds adds to each update when stamp_fid is
// positive.
const int SIM_DEFAULT_STAMP_FID = FIDS::GEN_VAL_1;

// Monotonic nanoseconds, unaffected by wall-clock changes. Example: 3 s and 5 ns give 3000000005.
int64_t stamp_clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Parses "service:after:for" by searching for the colons from the right, so the service name may
// itself contain colons. Example: "quotes:10:2.5" goes down 10 s after start and comes back 2.5 s
// later. *out is written only when the whole text parses.
bool parse_outage(const std::string& text, ServiceOutage* out) {
  const size_t b = text.rfind(':');
  // b == 0 or a == 0 means an empty service name (or an empty after part) and is refused.
  if (b == std::string::npos || b == 0) return false;
  const size_t a = text.rfind(':', b - 1);
  if (a == std::string::npos || a == 0) return false;
  auto seconds = [](const std::string& t, double* v) {
    if (t.empty()) return false;
    char* end = nullptr;
    *v = strtod(t.c_str(), &end);
    // The *end test rejects trailing text, and NaN fails both range comparisons, so only numbers
    // from 0 to 1e7 seconds pass.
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

// Bytes asked for per read. A shorter read ends read_conn's loop, because the socket has then been
// drained.
const size_t kReadSize = 65536;
// How long a closing connection may take to hand over what is queued.
const int64_t kLingerMs = 2000;
// Longest poll wait, so that a missed wake-up can never stall the loop.
const int64_t kMaxPollMs = 500;
// Update rounds made in one pass at most; a loop further behind skips ahead.
const uint64_t kMaxRoundsPerPass = 1000;

}  // namespace

// ---- The loop ---------------------------------------------------------------------

void FeedSimulator::Impl::publish() {
  // Folds this pass's counters into the owner's stats under its mutex, then wakes any thread
  // waiting on the condition variable for a count to change.
  std::lock_guard<std::mutex> lk(owner.m_mutex);
  add_stats(owner.m_stats, delta);
  delta = SimStats();
  owner.m_stats.open_connections = owner.m_open.size();
  owner.m_cv.notify_all();
}

void FeedSimulator::Impl::close_all() {
  // close_now records a CLOSED event for each live connection; control clients and both listeners
  // are simply closed.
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
  // Starts from the kMaxPollMs cap and lowers it to the nearest deadline among connections,
  // outages, update clocks and the capture.
  int64_t next = now + kMaxPollMs;
  bool watching = false;
  for (const auto& c : conns) {
    if (c->sock == SYS_INVALID_SOCKET) continue;
    if (!c->watches.empty()) watching = true;
    if (c->closing) {
      // A closing connection only waits for its linger deadline; its other timers no longer apply.
      next = std::min(next, c->close_deadline);
      continue;
    }
    // Example: keepalive_idle_ms 5000, last read at 1000 and last keepalive at 3000 give a
    // deadline of 8000.
    if (config.keepalive_idle_ms > 0 && c->logged_in)
      next = std::min(next, std::max(c->last_read, c->last_ka_sent) + config.keepalive_idle_ms);
    if (config.idle_timeout_ms > 0) next = std::min(next, c->last_read + config.idle_timeout_ms);
    if (!c->logged_in) next = std::min(next, c->accepted_at + config.login_timeout_ms);
    if (c->split_at != 0) next = std::min(next, c->split_at);
    if (c->blasting && c->blast_rate > 0) next = std::min(next, blast_next_at(*c));
  }
  // Outage state 0 waits for down_at, 1 waits for up_at, and 2 is finished.
  for (const OutageRun& o : outages)
    if (o.state < 2) next = std::min(next, o.state == 0 ? o.down_at : o.up_at);
  // Update clocks only bound the wait while some connection watches a record, since make_rounds
  // sends nothing otherwise.
  if (watching && updates.rate > 0) next = std::min(next, updates.next_at());
  if (watching && book_steps.rate > 0) next = std::min(next, book_steps.next_at());
  if (capture) next = std::min(next, capture_next_at(now));
  // A deadline already past yields 0, so the poll returns at once. Example: now 1000 and a close
  // deadline of 1200 give 200 ms.
  return std::max<int64_t>(0, next - now);
}

void FeedSimulator::Impl::run() {
  // Set here because this thread is the loop that owns the simulator from now on.
  t_loop_owner = &owner;
  const int64_t tick_origin = now_ms();
  // Both update clocks and every outage count from the same origin. Example: after_s 1.5 and for_s
  // 2 put down_at at origin + 1500 and up_at at origin + 3500.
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
    // The poll set is the wake pipe, the listener, the control listener if any, the control
    // clients, then the connections. The start indexes are kept because the control listener is
    // optional.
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
      // A closing connection is always read, even when reading is switched off, so the client's
      // end of the stream is seen.
      if (!(no_read || c->no_read) || c->closing) ev |= SYS_POLL_READ;
      // Write interest also covers a replay that still has bytes to feed and a blast that has
      // updates already due.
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

    // Drains every wake-up byte so the pipe does not stay readable and spin the next poll.
    if (ps[0].events_ready) {
      char sink[256];
      int n = 0;
      while (sys_read(wake_r, sink, sizeof sink, &n) == 0 && n > 0) {
      }
    }
    // Commands queued by other threads are applied before any socket is handled.
    take_pending();
    if (ps[1].events_ready) accept_all(now);
    if (control_listener != SYS_INVALID_SOCKET && ps[control_at].events_ready) accept_control();
    // The bound on clients_at + i skips control clients accepted earlier in this pass, which have
    // no poll entry yet.
    for (size_t i = 0; i < controls.size() && clients_at + i < conns_at; ++i)
      if (ps[clients_at + i].events_ready)
        serve_control(*controls[i], ps[clients_at + i].events_ready);

    // polled is the snapshot the poll set was built from, because accept_all may have appended
    // connections since.
    for (size_t i = 0; i < polled.size(); ++i) {
      Conn& c = *polled[i];
      const short ev = ps[conns_at + i].events_ready;
      if (c.sock == SYS_INVALID_SOCKET) continue;
      if (ev & (SYS_POLL_READ | SYS_POLL_ERROR | SYS_POLL_HANGUP)) read_conn(c, now);
    }
    // Timed work follows the reads, so anything it queues is written by the flushes below in this
    // same pass.
    update_rounds(now);
    if (capture) pump_capture(now);
    run_outages(now);
    for (auto& c : conns)
      if (c->sock != SYS_INVALID_SOCKET) timers(*c, now);
    // Counts first, so that a client never sees the effect before them.
    publish();
    for (auto& c : conns)
      if (c->sock != SYS_INVALID_SOCKET) flush(*c, now);
    // Closed connections are dropped only after every step of the pass is done with them.
    conns.erase(std::remove_if(
                    conns.begin(), conns.end(),
                    [](const std::unique_ptr<Conn>& c) { return c->sock == SYS_INVALID_SOCKET; }),
                conns.end());
    // A closing control client is closed only once its queued output has gone.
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
  // After the loop, every socket is closed and every command still pending is finished with the
  // reason "simulator stopped", under the owner's mutex, so no waiting thread blocks forever.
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
  // Accepts until sys_tcp_accept fails, which ends each burst of arrivals.
  for (;;) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    unsigned ip = 0;
    unsigned short port = 0;
    if (sys_tcp_accept(listener, &s, &ip, &port) != 0) return;
    size_t open = 0;
    for (const auto& c : conns) open += c->sock != SYS_INVALID_SOCKET;
    // Only live sockets count toward the limit. A connection over it is closed at once and never
    // gets a Conn.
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
      // Ids come from the owner's counter under its mutex; the first connection gets 1 when the
      // counter starts at 0.
      c->id = ++owner.m_next_conn;
    }
    c->sock = s;
    c->peer = sys_ip_port_to_string(ip, port);
    // All three clocks start at acceptance, so the login, idle and keepalive timers count from
    // here.
    c->accepted_at = c->last_read = c->last_ka_sent = now;
    // A replayed recording carries its own deflate stream: the handshake
    // ahead of it must not start one.
    c->writer.set_compression(config.compress && !config.replay, config.compression_level);
    c->reader.begin_stream();
    conns.push_back(std::move(c));
    // on_accept sends the init message, unless a hook or no_init prevents it.
    on_accept(*conns.back(), now);
  }
}

void FeedSimulator::Impl::on_accept(Conn& c, int64_t) {
  ++delta.accepted;
  log_conn(c, "accepted from " + c.peer);
  event(c, SimEvent::ACCEPTED, c.peer);
  run_hooks(c, HookPoint::ACCEPT);
  // An ACCEPT hook may already have closed the connection or begun closing it.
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
  // Each connection gets its own seed. Example: dh_seed 100 gives connection 1 seed 100 and
  // connection 3 seed 102. A seed of 0 means fresh random keys.
  if (config.dh_seed != 0) seed = config.dh_seed + static_cast<uint64_t>(c.id) - 1;
  try {
    const DhGroup g = config.group;
    // A failure to make keys closes the connection, because no login could be checked without
    // them.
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
  // The counter and the INIT_SENT event, whose text is the prime's bit count (e.g. "2048"), follow
  // only if the init message was queued.
  if (!send(c, RT_RESP_MSG, init)) return;
  ++delta.init_sent;
  event(c, SimEvent::INIT_SENT, std::to_string(dh_prime_bits(config.group)));
}

void FeedSimulator::Impl::run_hooks(Conn& c, HookPoint point) {
  // hook_commands is indexed in step with hooks, so each matching hook runs its own pre-parsed
  // command aimed at this connection. Hooks stop once one of them has closed the socket.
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
    // Would-block ends the read; a closed or failed socket is closed at once.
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
    // For a closing connection, input is discarded while the loop keeps reading until the client's
    // end arrives.
    if (c.closing) {
      // Only waiting for the client's end; what it still says is dropped.
      c.reader.clear();
      continue;
    }
    // A short read means the socket has nothing more for now.
    if (static_cast<size_t>(n) < kReadSize) break;
  }
  if (c.closing || c.sock == SYS_INVALID_SOCKET) return;
  // Messages unpacked before a bad block are still handled, and only then is the connection
  // closed.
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
    // front_message returns 0 when no whole message is buffered and a negative value for one over
    // the length limit.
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
  // Control frames carry keepalives and are handled whether or not the client has logged in.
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
    // Before login, any frame that is not a request ends the connection with a linger close; after
    // login it is only counted.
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
  // Every decoded request is recorded, including login requests that are later rejected.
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
  // A second login request is counted as bad but leaves the session as it is.
  if (req.type == RT_Request::REQUEST_TYPE_LOGIN) {
    ++delta.bad_messages;
    event(c, SimEvent::BAD_MESSAGE, "second login request");
    return;
  }
  // A plain request names one tag and key. An extended request packs several keys that pair with
  // its tags by position.
  if (type == RT_REQ_MSG) {
    handle_request(c, req.tag, req, req.key);
    return;
  }
  std::vector<std::string> keys;
  // On a mismatch, pairs up to the shorter count are still served. Example: 3 tags and 2 keys
  // serve the first two.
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
  // clock_offset_s shifts the server's clock, which lets a run exercise the time-window check.
  sys_time_t now = sys_time(nullptr) + config.clock_offset_s;
  // A token login is considered only when a token secret is configured. Without one, a request
  // with that tag falls to the scheme rejection below.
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
  // LOGIN_REQUEST hooks run before logged_in is set, so a hook that closes the connection leaves
  // it never logged in.
  run_hooks(c, HookPoint::LOGIN_REQUEST);
  if (c.sock == SYS_INVALID_SOCKET || c.closing) return;
  c.logged_in = true;
  {
    // The owner's list of logged-in ids is shared with other threads, hence the mutex.
    std::lock_guard<std::mutex> lk(owner.m_mutex);
    owner.m_logged_in.push_back(c.id);
  }
  RT_Message reply;
  reply.set_key("CONNECTED");
  // Only services whose flag is set appear in the CONNECTED reply.
  for (const auto& s : services)
    if (s.second) reply.append(FIDS::SERVICE_NAME, s.first.c_str());
  if (!default_service.empty()) reply.append(FIDS::DEFAULT_SERVICE, default_service.c_str());
  send(c, RT_RESP_MSG, reply);
  // A replay takes precedence, so a blast is armed only when no replay is configured.
  c.replay_wait = config.replay != nullptr;
  c.blast_wait = config.blast_messages > 0 && !config.replay;
  run_hooks(c, HookPoint::LOGIN);
  // Called at once, so a replay or blast needing zero answered requests starts right after the
  // reply.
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
  // A hook may close the connection, in which case no reply is sent.
  if (c.sock == SYS_INVALID_SOCKET || c.closing) return;
  // "DISCONNECTED": the client hands the reply on as its failure, and a
  // consumer reading the key must not take itself for connected.
  send(c, RT_RESP_MSG, control_message("DISCONNECTED", code, text));
  // The linger close lets the DISCONNECTED reply reach the client before the socket goes.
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
    // The keepalive reply echoes the request's permissions text, so the client can match the two.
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
  // The error carries the request's tag and key, so the client can match it to what it asked for.
  m.set_response_flag(true);
  m.set_error(static_cast<rt_errno>(code), text);
  if (send(c, RT_RESP_MSG, m)) ++delta.errors_sent;
}

bool FeedSimulator::Impl::send_image(Conn& c, int tag, const Instrument& ins, bool snapshot) {
  // Every message of the image in order, then sent one by one, so that the
  // image can be cut after any of them.
  std::vector<RT_Message> out;
  // A snapshot never carries the order book.
  const bool book = ins.book && !snapshot;
  // With level2_orders_in_image, the orders go first and are flagged as responses; otherwise they
  // follow the image unflagged.
  if (book && config.level2_orders_in_image) {
    for (RT_Message& order : ins.book->snapshot()) {
      order.set_response_flag(true);
      out.push_back(std::move(order));
    }
  }
  RT_Message whole;
  Market::fill_image(ins, whole);
  const int n = whole.count();
  // Fields are split into up to image_parts messages, at least one even when the image has no
  // fields. Example: 10 fields in 3 parts give fields 0–2, 3–5 and 6–9.
  const int parts = std::max(1, std::min(config.image_parts, n));
  for (int part = 0; part < parts; ++part) {
    out.emplace_back();
    RT_Message& m = out.back();
    m.set_response_flag(true);
    for (int i = part * n / parts; i < (part + 1) * n / parts; ++i) m.append(whole.get_by_idx(i));
    // Only the last part is marked complete, and for a snapshot also closed.
    if (part == parts - 1) {
      m.set_complete(true);
      if (snapshot) m.set_close(true);
    }
  }
  if (book && !config.level2_orders_in_image)
    for (RT_Message& order : ins.book->snapshot()) out.push_back(std::move(order));
  // Cutting applies only to records with a book, while images_to_cut is positive. A negative
  // cut_image_after becomes 0, which sends none of the image.
  const size_t cut_after = ins.book && images_to_cut > 0
                               ? static_cast<size_t>(std::max(0, config.cut_image_after))
                               : out.size();
  for (size_t i = 0; i < out.size(); ++i) {
    if (i == cut_after) {
      --images_to_cut;
      log_conn(c, "image of " + ins.key + " cut after " + std::to_string(i) + " messages");
      // Either the whole service is disconnected or just this connection is closed.
      if (config.cut_by_service) {
        SimCommand down;
        down.op = SimCommand::SERVICE_DISCONNECT;
        down.text = ins.service;
        std::string why;
        service_command(down, &why);
      } else {
        begin_close(c, "image cut", now_ms());
      }
      // false tells handle_request not to register the watch or count the request.
      return false;
    }
    out[i].set_tag(tag);
    out[i].set_key(ins.key.c_str());
    send(c, RT_RESP_MSG, out[i]);
  }
  return true;
}

void FeedSimulator::Impl::handle_request(Conn& c, int tag, const RT_RequestRep& req,
                                         const std::string& key) {
  ++delta.requests;
  // c.answered is what maybe_start_replay compares against replay_after_requests.
  ++c.answered;
  switch (req.type) {
    case RT_Request::REQUEST_TYPE_WATCH:
    case RT_Request::REQUEST_TYPE_SNAP: {
      const bool snap = req.type == RT_Request::REQUEST_TYPE_SNAP;
      // A request without a service uses the default one.
      const std::string service = req.service.empty() ? default_service : req.service;
      if (!market.has_service(service)) {
        send_error(c, tag, key, RT_E_NO_SERV, SIM_UNKNOWN_SERVICE);
        break;
      }
      if (!service_up(service)) {
        send_error(c, tag, key, RT_E_NO_SERV, SIM_SERVICE_DOWN);
        break;
      }
      // When serving a capture, the capture answers instead of the market.
      if (capture) {
        answer_from_capture(c, tag, service, key, snap);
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
      if (!send_image(c, tag, *ins, snap)) break;
      if (snap) {
        ++delta.snapshots;
        // A snapshot on a tag that was watched ends that watch, so the tag gets no further
        // updates.
        c.watches.erase(tag);
      } else {
        ++delta.watches;
        // A watch on a tag already in use replaces the record it watched.
        c.watches[tag] = ins;
      }
      break;
    }
    case RT_Request::REQUEST_TYPE_CANCEL: {
      ++delta.cancels;
      if (capture && cancel_capture(c, tag)) break;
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
  // The replay waits until enough requests have been answered, and never starts on a closing
  // connection.
  if (!c.replay_wait || c.answered < config.replay_after_requests || c.closing) return;
  c.replay_wait = false;
  c.replaying = true;
  c.replay_pos = 0;
  // The recording carries its own deflate stream, so the connection counts as having started one.
  c.deflate_started = true;
  // Queued answers are encoded into blocks now, so they precede the recording's bytes in the
  // output.
  cut(c);  // what was answered goes ahead of the recording
  log_conn(c, "replaying " + std::to_string(config.replay->size()) + " bytes");
}

void FeedSimulator::Impl::run_outages(int64_t now) {
  for (OutageRun& o : outages) {
    // A pass late enough for both steps performs them together. Example: for_s 0 takes the service
    // down and back up in one pass.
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
  // Once the linger deadline passes, a closing connection is closed hard, whether or not the
  // client has ended its side.
  if (c.closing) {
    if (now >= c.close_deadline) close_now(c, c.close_reason);
    return;
  }
  if (c.split_at != 0 && now >= c.split_at) {
    // The rest of the split message goes ahead of what was sent meanwhile.
    DynBuffer& p = c.writer.pending_messages();
    const std::string later(reinterpret_cast<const char*>(p.data()), p.size());
    // The held-back tail of the split message is put in front of the messages queued while it
    // waited.
    p.assign(c.split_rest.data(), c.split_rest.size());
    p.append(later.data(), later.size());
    c.split_rest.clear();
    c.split_at = 0;
  }
  // The login timeout counts from acceptance.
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
  // A keepalive goes out only when both the last read and the last keepalive are at least
  // keepalive_idle_ms old, so at most one is sent per idle period.
  if (config.keepalive_idle_ms > 0 && c.logged_in &&
      now - c.last_read >= config.keepalive_idle_ms &&
      now - c.last_ka_sent >= config.keepalive_idle_ms) {
    c.last_ka_sent = now;
    if (send(c, RT_CTRL_MSG, keepalive_request())) ++delta.ka_req_out;
  }
}

bool FeedSimulator::Impl::send(Conn& c, unsigned char type, const RT_Message& m) {
  // can_send gates every message to the client. A message that fails to encode is logged and
  // reported as not sent.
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
  // Once the writer compresses, the client has seen a deflate stream begin.
  if (c.writer.compressing()) c.deflate_started = true;
  // The connection is closed only after deflate_started is updated.
  if (rc != 0) close_now(c, "deflate failed " + std::to_string(rc));
}

void FeedSimulator::Impl::inject_block(Conn& c, const void* payload, unsigned length,
                                       bool compressed) {
  // Messages queued so far go ahead of the raw block.
  cut(c);
  if (c.sock == SYS_INVALID_SOCKET) return;
  c.writer.append_block(payload, length, compressed);
  if (compressed) c.deflate_started = true;
}

void FeedSimulator::Impl::flush(Conn& c, int64_t now) {
  cut(c);
  if (c.sock == SYS_INVALID_SOCKET) return;
  // A silent connection writes nothing until it is closing, and then it drains.
  if (is_silent(c) && !c.closing) return;
  DynBuffer& out = c.writer.output();
  if (c.blasting) release_blast(c, now, false);
  // The recording is fed one chunk at a time, and only when less than a chunk is waiting, so
  // output never grows by the whole recording at once.
  if (c.replaying && out.size() < kReplayChunk) {
    const std::string& rec = *config.replay;
    const size_t n = std::min(kReplayChunk, rec.size() - c.replay_pos);
    out.append(rec.data() + c.replay_pos, n);
    c.replay_pos += n;
    if (c.replay_pos == rec.size()) {
      c.replaying = false;
      ++delta.replays_done;
      log_conn(c, "replay done");
      // Without replay_hold, the end of the recording starts a linger close.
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
    // Writing stops at would-block and resumes on a later pass when the poll reports the socket
    // writable.
    if (rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR) break;
    if (rc != 0) {
      close_now(c, "write error " + std::to_string(rc));
      return;
    }
  }
  // Output still over max_output_bytes after writing means the client is not reading fast enough,
  // so the connection is closed.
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
  // A second call keeps the first reason and deadline.
  if (c.closing || c.sock == SYS_INVALID_SOCKET) return;
  // The rest of a blast goes ahead of what queued behind it.
  if (c.blasting) release_blast(c, now, true);
  cut(c);
  c.closing = true;
  c.replaying = false;
  c.close_reason = why;
  // The connection lingers for up to kLingerMs so queued output can drain before timers closes it.
  c.close_deadline = now + kLingerMs;
  log_conn(c, "closing: " + why);
}

void FeedSimulator::Impl::close_now(Conn& c, const std::string& why) {
  if (c.sock == SYS_INVALID_SOCKET) return;
  // The average lateness is the summed nanoseconds over the updates sent, in microseconds.
  // Example: 3000000 ns over 1000 updates gives 3 us.
  if (c.blasting && c.blast_stamped && c.blast_next > 0)
    log_conn(c,
             "blast cut after " + std::to_string(c.blast_next) + " updates, handed over late by " +
                 std::to_string(c.blast_late_sum_ns / static_cast<int64_t>(c.blast_next) / 1000) +
                 " us on average, " + std::to_string(c.blast_late_max_ns / 1000) + " us at most");
  sys_close_socket(c.sock);
  c.sock = SYS_INVALID_SOCKET;
  c.watches.clear();
  if (capture) capture->forget(c.id);
  c.blasting = c.blast_wait = false;
  c.blast_bytes.clear();
  c.blast_batches.clear();
  // Any output not yet written is dropped with the writer.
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
  // Only logged-in, open connections count. Each record is grouped with every tag that watches it,
  // across connections.
  for (auto& c : conns) {
    if (!c->logged_in || c->sock == SYS_INVALID_SOCKET) continue;
    for (const auto& w : c->watches)
      if (kinds & (w.second->book ? ROUNDS_BOOKS : ROUNDS_QUOTES))
        watchers[w.second].emplace_back(c.get(), w.first);
  }
  // With no watchers the clock's rounds are consumed without any update being sent.
  if (watchers.empty()) return 0;
  for (uint64_t r = 0; r < rounds; ++r) {
    for (auto& w : watchers) {
      RT_Message update;
      {
        std::lock_guard<std::mutex> lk(owner.m_mutex);
        // Each record advances once per round however many watchers it has, under the mutex that
        // other threads use to read the market.
        Market::advance(*w.first, update);
      }
      update.set_key(w.first->key.c_str());
      // The stamp is taken once per record, so every watcher of the record gets the same value.
      if (config.stamp_fid > 0) {
        char ns[24];
        const int n = snprintf(ns, sizeof ns, "%lld", static_cast<long long>(stamp_clock_ns()));
        update.set(config.stamp_fid, ns, n);
      }
      // Only the tag changes between the copies sent to each watcher.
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
  // Book records advance on their own clock and rate, apart from quotes.
  if (const uint64_t rounds = book_steps.take(now, kMaxRoundsPerPass))
    make_rounds(rounds, ROUNDS_BOOKS);
}

}  // namespace kvnfeed
}  // namespace KVN
