// The feed simulator: a feed server on 127.0.0.1 for tests, the demo and the
// benchmarks. Each connection gets the init message of a real
// Diffie-Hellman group with a fresh key pair and salt (and, when configured,
// the token service in AUTH_SERVICE), has its DH login checked against the
// configured users or its token login against the token service's secret
// (token_check.h), and gets the login reply ("CONNECTED"
// with the services, or "DISCONNECTED" with the error code and description).
// It then answers watch, snapshot and cancel requests (standard and bulk)
// for synthetic instruments (market.h) and Level 2 books (level2_book.h: an
// image, the resting orders, then the order flow), sends their updates at
// the configured rates, sends keepalive requests when the client is silent and answers the
// client's. Everything goes out in blocks of at most 2047 payload bytes,
// compressed with one deflate stream per connection and a synchronising flush
// per block, or uncompressed when asked.
//
// On command it misbehaves: line-control messages ("RECONNECT", "KILL"),
// service changes, silence, not reading, a connection dropped in the middle
// of a block, messages of an unknown type or with an undecodable body, a
// block that fails to inflate, a decompression bomb. It can take a service
// down and up again on a schedule (outages). It can also replay a
// pre-compressed recorded stream (replay.h) as fast as the socket takes it,
// or blast updates for what a client has subscribed (blast()): built and
// compressed ahead, then written at an offered rate or as fast as the socket
// takes them. Or it serves a capture of what a consumer received
// (capture_replay.h) in place of its synthetic records.
//
// Updates may carry their send time (FeedConfig::stamp_fid): nanoseconds of
// CLOCK_MONOTONIC as decimal text, the clock std::chrono::steady_clock reads
// on Linux, shared by every process on the host, so a consumer in another
// process can subtract it from its own reading. A blast at a given rate
// is stamped too: each update is built ahead with the time it is due (the
// blast's start plus its index over the rate) and written at that time, one
// update per block; a blast as fast as the socket takes it has no stamps.
// Such a blast can also carry, in a second field, the time each update was
// actually handed to the socket (FeedConfig::write_stamp_fid, write_stamp.h).
//
// Commands reach it through the methods below, through execute() with one
// text line (the control socket and the program's stdin use the same
// lines; command_help() lists them), or as hooks run on every connection at
// a point of its handshake.
//
// Threads: start() runs one loop thread that owns every socket and
// connection. All public methods may be called from any thread. Commands run
// on the loop thread: a method returns once its command has run there (its
// bytes are handed to the socket or queued behind what is), or after
// COMMAND_WAIT_MS when the loop does not answer. stop() closes every socket
// and joins the thread, from any state, within a bounded time.
#ifndef KVN_TOOLS_KVNFEED_FEED_SIM_H
#define KVN_TOOLS_KVNFEED_FEED_SIM_H

#include "dh_server.h"
#include "market.h"

#include <tavo/detail/RT_Message>
#include <tavo/private/RT_Request>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace KVN {
namespace kvnfeed {

class ServedCapture;

// Texts of the simulator's error replies.
extern const char* const SIM_UNKNOWN_SERVICE;   // RT_E_NO_SERV
extern const char* const SIM_SERVICE_DOWN;      // RT_E_NO_SERV
extern const char* const SIM_UNKNOWN_KEY;       // RT_E_NOT_FOUND
extern const char* const SIM_BAD_REQUEST_TYPE;  // RT_E_INVAL
extern const char* const SIM_LOGIN_SCHEME;      // RT_E_VERSION: a scheme not configured
extern const char* const SIM_LOGIN_EXPECTED;    // RT_E_PROTOCOL: not a login request
extern const char* const SIM_LOGIN_FAILED;      // RT_E_PROTOCOL: the check itself failed

// Where a hook runs on a connection: after accepting it (before the init
// message), after checking its login request (before the reply), after the
// login reply.
enum class HookPoint { ACCEPT, LOGIN_REQUEST, LOGIN };

struct FeedHook {
  HookPoint point;
  std::string command;  // a control line; it acts on that connection only
};

// A scripted outage: after_s seconds after start() the service gets
// "SERVICE_DISCONNECT" (its streams end, requests for it are refused), and
// for_s seconds later "SERVICE_ENABLE" (it answers requests again).
struct ServiceOutage {
  std::string service;
  double after_s = 0;
  double for_s = 0;
};

// Parses "SERVICE:AFTER_S:FOR_S" (seconds, fractions allowed); false for
// anything else.
bool parse_outage(const std::string& text, ServiceOutage* out);

// The field the send time goes in when stamping is switched on without a
// field of its own.
extern const int SIM_DEFAULT_STAMP_FID;

// Current CLOCK_MONOTONIC reading in nanoseconds: what a stamp holds.
int64_t stamp_clock_ns();

struct FeedConfig {
  unsigned short port = 0;  // 0: a free port
  // A second listening socket for the text control interface on 127.0.0.1:
  // -1 none, 0 a free port.
  int control_port = -1;
  DhGroup group = DhGroup::MODP_1024;
  std::vector<FeedUser> users{{"demo", "", "demo"}};
  std::vector<ServiceConfig> services{{"KVN1", 100, {}}};
  std::string default_service;  // empty: the first service
  uint64_t seed = 1;            // the market's seed
  // Updates per second of each watched instrument; 0: images only (tick()
  // still moves them).
  double update_rate = 1.0;
  // Level 2 books served on every service (level2_book.h), with their own
  // order message rate.
  Level2Config level2;
  // An image goes out in this many messages, the last one complete.
  int image_parts = 1;
  // A Level 2 image carries its resting orders in parts of its own (one
  // order each, not complete) ahead of the record's fields, instead of as
  // order messages after the complete image.
  bool level2_orders_in_image = false;
  // The first cut_images Level 2 images are cut after cut_image_after of
  // their messages: the connection is then closed (cut_by_service false) or
  // the image's service goes down for every connection (SERVICE_DISCONNECT).
  int cut_images = 0;
  int cut_image_after = 1;
  bool cut_by_service = false;
  bool compress = true;
  int compression_level = -1;  // zlib's levels; -1 its default
  // A keepalive request after this much silence from the client, repeated at
  // that interval; 0 never.
  int keepalive_idle_ms = 15000;
  // The connection is dropped after this much silence; 0 never.
  int idle_timeout_ms = 60000;
  // A connection without a login request this long after the init message is
  // dropped.
  int login_timeout_ms = 60000;
  int login_time_window = DH_LOGIN_TIME_WINDOW;  // seconds
  int clock_offset_s = 0;  // added to the clock the login time stamp is checked against
  // The token service the init message names in AUTH_SERVICE ("host:port");
  // empty: none.
  std::string auth_service;
  // The one-time-password service the init message names in USER_HOST
  // ("host:port"); empty: none.
  std::string user_host;
  // The secret shared with the token service: token logins (tag 3) are
  // accepted with the tokens it issued (token_check.h). Empty: token logins
  // are refused as an unsupported scheme.
  std::string token_secret;
  // 0: fresh random DH keys and salts. Otherwise connection n (from 1) draws
  // them from dh_seed + n - 1, so a test can look for a session it needs.
  uint64_t dh_seed = 0;
  // Misbehaviour from the first connection on.
  bool no_init = false;  // never send the init message
  bool silent = false;   // send nothing at all
  bool no_read = false;  // read nothing
  std::vector<FeedHook> hooks;
  std::vector<ServiceOutage> outages;
  // Non-zero: every timed or ticked update carries its send time
  // (stamp_clock_ns()) in this field, and so does every update of a blast
  // with a rate (its scheduled send time, which is when it is written). The
  // truth image (image()) leaves it out.
  int stamp_fid = 0;
  // Non-zero, with stamp_fid: every update of a blast with a rate also
  // carries the time it is handed to the socket, just before the write, in
  // this field (write_stamp.h).
  int write_stamp_fid = 0;
  // Non-zero: once a logged-in connection has had blast_after_requests
  // requests answered and watches something, it gets
  // blast(blast_messages, blast_rate) for its own watches (other
  // connections watching the same records do not get those updates). A
  // benchmark subscribing N keys in one bulk request sets this to N, so the
  // blast carries exactly its server tags. Not with replay.
  size_t blast_messages = 0;
  double blast_rate = 0;
  int blast_after_requests = 0;
  // A recorded block stream (replay.h). When set, handshakes go out
  // uncompressed, and after the login reply and replay_after_requests
  // answered requests the recording is written as fast as the socket takes
  // it; then the connection is closed, or held (uncompressed) when
  // replay_hold is set.
  std::shared_ptr<const std::string> replay;
  int replay_after_requests = 0;
  bool replay_hold = false;
  // A capture to serve (capture_replay.h) instead of the synthetic
  // records: watch and snapshot requests for its records are answered from
  // it, for any other record with the usual "not found". The services
  // should be the capture's. Its messages go at capture_speed times their
  // recorded pace; 0: as fast as the connection takes them. Not with
  // replay or blast.
  std::shared_ptr<const ServedCapture> capture;
  double capture_speed = 1.0;
  // A client whose unsent output passes this is dropped as too slow.
  size_t max_output_bytes = size_t(64) << 20;
  int max_connections = 64;
  // Receives one line per event worth telling (no trailing newline); null
  // for none. Called on the loop thread.
  std::function<void(const std::string&)> log;
};

struct SimStats {
  uint64_t accepted = 0;
  uint64_t open_connections = 0;
  uint64_t init_sent = 0;
  uint64_t logins_accepted = 0;
  uint64_t logins_rejected = 0;
  uint64_t requests = 0;  // every decoded request after the login, bulk keys counted singly
  uint64_t watches = 0;
  uint64_t snapshots = 0;
  uint64_t cancels = 0;
  uint64_t errors_sent = 0;    // error replies
  uint64_t bad_messages = 0;   // undecodable or unexpected messages from clients
  uint64_t ka_req_in = 0;      // keepalive requests from clients
  uint64_t ka_resp_in = 0;     // keepalive responses from clients
  uint64_t ka_req_out = 0;     // keepalive requests sent
  uint64_t updates_sent = 0;   // update messages, one per watching tag
  uint64_t messages_sent = 0;  // every message the simulator encoded
  uint64_t bytes_read = 0;
  uint64_t bytes_written = 0;
  uint64_t replays_done = 0;
  uint64_t blasts_done = 0;     // blasts written out in full
  uint64_t outage_changes = 0;  // scripted service changes made
  uint64_t closed = 0;
};

struct SimEvent {
  enum Kind {
    ACCEPTED,
    INIT_SENT,
    LOGIN_ACCEPTED,
    LOGIN_REJECTED,
    REQUEST,      // request, frame, ext_version
    CONTROL_IN,   // text: the key of a 'C' message from the client
    BAD_MESSAGE,  // text: what was wrong
    COMMAND,      // text: a command that acted on this connection
    CLOSED,       // text: why
  };
  Kind kind = ACCEPTED;
  int conn = 0;
  RT_RequestRep request;  // REQUEST and LOGIN_*: the decoded request
  char frame = 0;         // 'Q' or 'V'
  unsigned ext_version = 0;
  std::string text;
  int error = 0;
  DhLoginResult login;  // LOGIN_*
};

// One parsed control line.
struct SimCommand {
  enum Op {
    RECONNECT,           // number: delay in seconds
    KILL,                // number: code, text: reason
    TERMINATE,           // number: code, text: reason
    SERVICE_ENABLE,      // text: service
    SERVICE_DISABLE,     // text: service
    SERVICE_DISCONNECT,  // text: service
    SILENT,              // flag
    READING,             // flag
    NO_INIT,             // flag
    DROP_MID_BLOCK,
    UNKNOWN_TYPE,
    BAD_BODY,
    BAD_BLOCK,
    // number: bytes to inflate to, flag: dense (one block over 1 MiB), text
    // "empty": zeros alone, read as empty messages of kind 0
    BOMB,
    KEEPALIVE,  // a keepalive request now
    // A keepalive request whose message header is cut after two bytes: one
    // block now, the rest in another block SPLIT_DELAY_MS later, so a client
    // reads them apart.
    SPLIT_HEADER,
    DROP,    // close the connection
    TICK,    // number: rounds
    RATE,    // text: updates per second
    BLAST,   // number: updates, text: offered rate per second ("0": unlimited)
    IMAGE,   // text: service, text2: key
    ORDERS,  // text: service, text2: key
    STATS,
    CONNECTIONS,
    PORT,
    HELP,
  };
  Op op = HELP;
  int conn = -1;  // "@N" ahead of the command: that connection only
  long long number = 0;
  bool flag = false;
  std::string text;
  std::string text2;
};

// Parses one control line; false with the reason in *error.
bool parse_command(const std::string& line, SimCommand* cmd, std::string* error);
// One line per command: its syntax and what it does.
std::string command_help();

class FeedSimulator {
 public:
  static constexpr int ALL = -1;  // every logged-in connection
  static constexpr int COMMAND_WAIT_MS = 10000;
  static constexpr int SPLIT_DELAY_MS = 50;

  explicit FeedSimulator(FeedConfig config = FeedConfig());
  ~FeedSimulator();
  FeedSimulator(const FeedSimulator&) = delete;
  FeedSimulator& operator=(const FeedSimulator&) = delete;

  // Listens and starts the loop thread. 0, or the socket error; RT_E_INVAL
  // with a log line for a hook that does not parse. A running simulator
  // returns 0 at once.
  int start();
  // Closes every connection and socket and joins the loop thread. Bounded
  // from every state; a stopped simulator can be started again (on the same
  // port when it had one) with a fresh market.
  void stop();
  bool running() const;

  unsigned short port() const { return m_port; }
  unsigned short control_port() const { return m_control_port; }
  std::string address() const;  // "127.0.0.1:port"
  const FeedConfig& config() const { return m_config; }

  // Truth for end-to-end checks. The record keys of a service, and the
  // current image of a record (key looked up without regard to case, as
  // requests are): msg gets the key, the fields and nothing else. false for
  // an unknown record.
  std::vector<std::string> keys(const std::string& service) const;
  bool image(const std::string& service, const std::string& key, RT_Message* msg) const;
  // The resting orders of a Level 2 record requested at least once; false
  // for any other.
  bool level2_orders(const std::string& service, const std::string& key,
                     std::map<std::string, Level2Order>* orders) const;

  // What happened so far. wait_for and wait_event return as soon as the
  // condition holds, or after timeout_ms; wait_event gives the index of the
  // first matching event at or after from, or -1.
  SimStats stats() const;
  std::vector<SimEvent> events() const;
  bool wait_for(const std::function<bool(const SimStats&)>& pred, int timeout_ms) const;
  int wait_event(const std::function<bool(const SimEvent&)>& pred, int timeout_ms,
                 size_t from = 0) const;
  // Ids of the open connections, and of the logged-in ones.
  std::vector<int> connections() const;
  std::vector<int> logged_in() const;

  // Commands. conn is a connection id, or ALL for every logged-in connection
  // (for the modes silent, reading and no-init: every connection, now and
  // later). Each returns the number of connections it acted on, or -1 when
  // the simulator is not running, the connection does not exist or an
  // argument is wrong.
  int send_reconnect(int delay_s, int conn = ALL);
  int send_kill(int code = 0, const std::string& reason = std::string(), int conn = ALL);
  int send_terminate(int code = 0, const std::string& reason = std::string(), int conn = ALL);
  // Change a service for every connection and tell the logged-in ones:
  // disable refuses new requests, disconnect also ends its streams, enable
  // brings it back.
  int service_enable(const std::string& service);
  int service_disable(const std::string& service);
  int service_disconnect(const std::string& service);
  int set_silent(bool on, int conn = ALL);
  int set_reading(bool on, int conn = ALL);
  int set_no_init(bool on);
  int drop_mid_block(int conn = ALL);
  int send_unknown_type(int conn = ALL);
  int send_bad_body(int conn = ALL);
  int send_bad_block(int conn = ALL);
  // A message header stating the largest body, then zeros up to
  // inflated_bytes in all (at most 1 GiB), through the connection's deflate
  // stream (each block inflating to at most the writer's chunk; compressed
  // connections only). dense: a stream of its own whose first block
  // inflates to more than 1 MiB; possible only on a connection that has not
  // started a deflate stream (an uncompressed one).
  int send_bomb(size_t inflated_bytes = size_t(16) << 20, bool dense = false, int conn = ALL);
  int send_keepalive(int conn = ALL);
  int send_split_header(int conn = ALL);
  int drop(int conn = ALL);
  // Moves every watched instrument rounds steps now and sends the updates.
  // Returns the number of instruments moved.
  int tick(int rounds = 1);
  int set_update_rate(double per_second);
  // Builds count updates ahead, cycling over every instrument the targets
  // watch (in key order within a service), each going to every target tag
  // watching it as the timed updates do, compresses them into the targets'
  // streams and then writes them at rate updates per second (0: as fast as
  // the sockets take them). The market moves with them, so image() stays
  // the truth. What the targets are sent meanwhile queues behind the blast.
  // Returns the number of connections blasted at (0 when none watches
  // anything), -1 on a bad argument or a connection already blasting.
  int blast(size_t count, double rate = 0, int conn = ALL);
  static constexpr size_t MAX_BLAST = size_t(50) * 1000 * 1000;

  // One control line; the reply is one line, "OK" with any result, or
  // "ERR " and the reason.
  std::string execute(const std::string& line);
  // Runs a parsed command; the same results as the methods.
  int run(const SimCommand& cmd);

 private:
  struct Impl;
  struct Pending;

  // Runs cmd on the loop thread (directly when called there); why gets the
  // reason of a failure.
  int post(const SimCommand& cmd, std::string* why);
  int post(const SimCommand& cmd);
  // Adds an event (and the loop's pending counts); loop thread only.
  void record(SimEvent&& ev);

  FeedConfig m_config;
  unsigned short m_port = 0;
  unsigned short m_control_port = 0;
  std::unique_ptr<Impl> m_impl;  // replaced only under m_mutex
  std::thread m_thread;          // started and joined by start() and stop()
  std::atomic<bool> m_running{false};

  // Guards the market (for image()), the stats, the events and the
  // connection lists; waiters sleep on m_cv.
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  SimStats m_stats;
  std::vector<SimEvent> m_events;
  std::vector<int> m_open;
  std::vector<int> m_logged_in;
  int m_next_conn = 0;  // ids go on across restarts
};

}  // namespace kvnfeed
}  // namespace KVN

#endif
