// The feed simulator's private parts, shared by the files that make up its
// loop (feed_sim.cpp, sim_blast.cpp, sim_commands.cpp, sim_capture.cpp) and
// its public methods (feed_simulator.cpp): the loop-thread state
// (FeedSimulator::Impl), its connections and control clients, and the small
// helpers and constants more than one of those files uses.
//
// Threads: this is the simulator's loop-thread state; everything here runs on
// the loop thread, except where noted.
#ifndef KVN_TOOLS_KVNFEED_FEED_SIM_IMPL_H
#define KVN_TOOLS_KVNFEED_FEED_SIM_IMPL_H

#include "capture_replay.h"
#include "feed_sim.h"

#include <tavo/private/DHLogin>
#include <tavo/private/StreamCodec>
#include <tavo/sys/networking>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace KVN {
namespace kvnfeed {

// Replay bytes handed to the socket buffer at a time.
const size_t kReplayChunk = 256 * 1024;

// The simulator whose loop runs on this thread: its commands run directly.
// Set by the loop thread; post() reads it on any thread.
inline thread_local const FeedSimulator* t_loop_owner = nullptr;

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Adds a loop's counts to the published ones; the caller holds owner.m_mutex.
inline void add_stats(SimStats& to, const SimStats& d) {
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

inline RT_Message keepalive_request() {
  RT_Message ka;
  ka.set_key("KA_REQ");
  ka.set_permissions("kvnfeed:127.0.0.1");
  return ka;
}

// A message of the server itself (tag 0) with a key and an optional error.
inline RT_Message control_message(const char* key, int code, const std::string& text) {
  RT_Message m;
  m.set_key(key);
  if (code != 0) m.set_error(static_cast<rt_errno>(code), text.c_str());
  return m;
}

struct FeedSimulator::Pending {
  SimCommand cmd;
  int result = -1;
  std::string why;
  bool done = false;
};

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

struct FeedSimulator::Impl {
  Impl(FeedSimulator& o, const FeedConfig& cfg)
      : owner(o), config(cfg), market(cfg.services, cfg.seed) {
    for (const ServiceConfig& s : cfg.services) services.emplace_back(s.name, true);
    default_service = cfg.default_service.empty() && !cfg.services.empty()
                          ? cfg.services.front().name
                          : cfg.default_service;
    no_init = cfg.no_init;
    images_to_cut = cfg.cut_images;
    silent = cfg.silent;
    no_read = cfg.no_read;
    updates.rate = cfg.update_rate;
    book_steps.rate = cfg.level2.rate;
    market.set_level2(cfg.level2);
    if (cfg.capture) capture.reset(new CaptureReplay(cfg.capture, cfg.capture_speed));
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
  // false when the image was cut (FeedConfig::cut_images): the stream is
  // not opened.
  bool send_image(Conn& c, int tag, const Instrument& ins, bool snapshot);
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
  // Serving a capture (sim_capture.cpp): a watch or snapshot answered from
  // it (or "not found"), a cancel of one of its streams (false when the tag
  // has none), the messages due on every connection, and when the next is.
  void answer_from_capture(Conn& c, int tag, const std::string& service, const std::string& key,
                           bool snapshot);
  bool cancel_capture(Conn& c, int tag);
  void pump_capture(int64_t now);
  int64_t capture_next_at(int64_t now) const;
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

  int images_to_cut = 0;  // Level 2 images still to cut (FeedConfig::cut_images)
  bool no_init, silent, no_read;
  RoundClock updates;                      // quote and trade rounds
  RoundClock book_steps;                   // Level 2 order message rounds
  std::unique_ptr<CaptureReplay> capture;  // null unless serving a capture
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

}  // namespace kvnfeed
}  // namespace KVN

#endif  // KVN_TOOLS_KVNFEED_FEED_SIM_IMPL_H
