#include "nats_session.h"

#include "bus_control.h"
#include "bus_frame.h"
#include "history_options.h"
#include "history_replay.h"
#include "nats_client.h"
#include "nats_handles.h"
#include "nats_subject.h"
#include "record_join.h"

#include <Level2Filter>

#include <tavo/detail/RT_Message>
#include <tavo/private/RT_GlobalState>
#include <tavo/private/RT_Request>
#include <tavo/private/TlsStream>
#include <tavo/private/logging>
#include <tavo/rt_fields>
#include <tavo/utils/string>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace KVN {
namespace natsbus {

namespace {

const char* const DEFAULT_BUCKET = "KVN_IMAGES";
const int DEFAULT_JOIN_TIMEOUT_MS = 3000;
const int MAX_JOIN_TIMEOUT_MS = 3600 * 1000;
const int NATS_CONNECT_TIMEOUT_MS = 5000;
const int NATS_RECONNECT_WAIT_MS = 1000;
// A connection lost and made again (to any server of the list) within this
// keeps its records: each joins again, so that what was missed shows as a
// gap. Longer, the consumer hears "DISCONNECTED" and every record is
// dropped, to be asked for again after "CONNECTED". Long enough for libnats
// to reach another node of a cluster at once or the same server after one
// reconnect wait.
const int64_t RECONNECT_GRACE_MS = 2500;
// The lease a consumer assumes before it hears a heartbeat.
const uint32_t DEFAULT_LEASE_MS = 30000;
// The longest one bucket read may take; libnats gives up then.
const int BUCKET_READ_WAIT_MS = 1000;
// The longest close() waits for libnats to hand back the connection and
// the subscriptions (its callbacks run on its own threads).
const int CLOSE_WAIT_MS = 5000;
// The timer thread looks at least this often.
const int64_t MAX_TIMER_SLEEP_MS = 1000;
// How far before the start time a history replay starts reading, by
// default: two of the bridge's default checkpoint intervals, so that a
// checkpoint lies in the window.
const int DEFAULT_HISTORY_LOOKBACK_MS = 120000;
const int MAX_HISTORY_LOOKBACK_MS = 7 * 24 * 3600 * 1000;
// The longest the making of a history replay's JetStream consumer may take.
const int HISTORY_SUBSCRIBE_WAIT_MS = 2000;

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The control message with key and, unless err is RT_NO_ERROR, an error.
RT_Message control_message(const char* key, rt_errno err, const std::string& text) {
  RT_Message m;
  m.set_tag(0);
  m.set_key(key);
  if (err != RT_NO_ERROR) m.set_error(err, text.c_str());
  return m;
}

// The closing message of a record's stream, with an error when err is not
// RT_NO_ERROR (a feed server's refusal looks the same).
RT_Message close_message(int tag, const std::string& key, rt_errno err, const std::string& text) {
  RT_Message m;
  m.set_tag(tag);
  m.set_key(key.data(), static_cast<int>(key.size()));
  m.set_close(true);
  if (err != RT_NO_ERROR) m.set_response_flag(true).set_error(err, text.c_str());
  return m;
}

class NatsTransport : public ConnectionTransport {
 public:
  NatsTransport(ConsumerConnection* conn, NatsLogin login, NatsReadSettings settings)
      : m_conn(conn),
        m_login(std::move(login)),
        m_set(std::move(settings)),
        m_consumer(draw_bus_id()),
        m_watch(mono_ms()) {}
  ~NatsTransport() override { close(); }

  int open(bool async, RT_Message* login_msg) override;
  void close() override;
  void request(const RT_RequestRep& req) override;
  void cancel(int tag) override;
  std::string connected_host() override;

 private:
  struct Record {
    Record(uint64_t id_, int tag, const std::string& key, bool snapshot, int timeout_ms)
        : id(id_), join(tag, key, snapshot, timeout_ms) {}
    uint64_t id;  // tells a record from a later one with the same tag
    RecordJoin join;
    std::string subject;
    std::string demand;
    std::string bucket_key;
    NatsSubscriptionPtr sub;
  };
  // A history request: its replay and its ordered JetStream consumer.
  struct History {
    History(uint64_t id_, int tag, const std::string& key, const HistoryOptions& opts, bool level2,
            int64_t now)
        : id(id_), options(opts), replay(tag, key, opts, level2, now) {}
    uint64_t id;
    HistoryOptions options;
    HistoryReplay replay;
    std::string subject;
    NatsSubscriptionPtr sub;
  };
  // A history consumer to make (by the timer thread, which may wait for
  // JetStream): from the start time less the lookback, or from the
  // subject's first message.
  struct HistoryStart {
    int tag;
    uint64_t id;
    bool from_first;
  };
  struct BucketRead {
    int tag;
    uint64_t id;
    std::string bucket_key;
  };

  // libnats's callbacks; closure is the transport.
  static void on_frame(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure);
  static void on_heartbeat(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void on_history(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure);
  static void on_connected(natsConnection* nc, void* closure);
  static void on_disconnected(natsConnection* nc, void* closure);
  static void on_closed(natsConnection* nc, void* closure);
  static void on_error(natsConnection* nc, natsSubscription* sub, natsStatus err, void* closure);
  static void on_sub_complete(void* closure);

  // ---- Under m_mu ----
  // NATS is reached: the records may be requested; the login reply is
  // queued when post is set.
  void connected_locked(natsConnection* nc, bool post);
  // A new record for the tag, subscribed and joined (replacing one with
  // the same tag); on failure its stream is closed with an error at once.
  void add_record(int tag, const std::string& service, const std::string& key, bool snapshot,
                  int64_t now);
  // A history replay for the tag (replacing any record with the tag); its
  // consumer is made by the timer thread.
  void add_history(int tag, const std::string& service, const std::string& key,
                   const HistoryOptions& opts, int64_t now);
  // Carries out what a HistoryReplay asked for the replay of tag.
  void apply_history(int tag, ReplayStep& step, QueuedMsgs_t* out);
  // Unsubscribes and forgets the replay of tag.
  void remove_history(int tag);
  // Carries out what a RecordJoin asked for the record of tag; the messages
  // go to *out, in order. The record is gone afterwards when its stream ended.
  void apply(int tag, JoinStep& step, QueuedMsgs_t* out);
  // Unsubscribes and forgets the record of tag, after a "drop" demand.
  void remove(int tag);
  // Drops every record (no message: the consumer hears "DISCONNECTED").
  void drop_all();
  // The connection stayed lost past the grace: drops the records and tells
  // the consumer "DISCONNECTED".
  void lost_locked();
  void publish_demand(const Record& r, DemandVerb verb);
  void push(QueuedMsgs_t& out);
  void push_one(RT_Message m);
  RT_Message login_reply(natsConnection* nc) const;
  std::vector<int> tags() const;
  // Calls (join.*event)(now, &step) on every record and carries out what
  // each asks, its messages to *out.
  void each_record(void (RecordJoin::*event)(int64_t, JoinStep*), int64_t now, QueuedMsgs_t* out);
  // One round of the timer thread: heartbeat watch, join timeouts, keeps;
  // returns when it wants to run next.
  int64_t timer_round(int64_t now, QueuedMsgs_t* out);

  // ---- Timer thread ----
  void timer_loop();
  // Reads the bucket entry (without the lock); *found says whether there
  // was one, false with *error on a failure.
  bool read_bucket(const std::string& key, std::string* value, bool* found, std::string* error);
  // The JetStream context, made on first use; null with *error.
  jsCtx* jetstream(std::string* error);
  // Makes the consumers of starts (without the lock, which is held on entry
  // and exit).
  void start_histories(std::vector<HistoryStart>& starts, std::unique_lock<std::mutex>& lk);

  ConsumerConnection* const m_conn;
  const NatsLogin m_login;
  const NatsReadSettings m_set;
  const uint64_t m_consumer;

  std::mutex m_mu;
  std::condition_variable m_cv;
  natsConnection* m_nc = nullptr;  // owned; destroyed by close
  bool m_opened = false;
  bool m_closing = false;
  bool m_connected = false;
  // When the connection was lost with the records kept (0: it was not, or
  // they were dropped since).
  int64_t m_lost_ms = 0;
  bool m_nc_closed = false;  // libnats said the connection is closed
  int m_live_subs = 0;       // subscriptions libnats has not finished with
  std::map<int, std::unique_ptr<Record>> m_records;
  std::unordered_map<natsSubscription*, int> m_by_sub;
  uint64_t m_next_id = 1;
  NatsSubscriptionPtr m_heartbeat_sub;
  BridgeWatch m_watch;
  uint32_t m_lease_ms = DEFAULT_LEASE_MS;
  int64_t m_next_keep_ms = 0;
  std::vector<BucketRead> m_reads;  // bucket reads asked for, done by the timer thread
  std::map<int, std::unique_ptr<History>> m_histories;
  std::unordered_map<natsSubscription*, int> m_history_by_sub;
  std::vector<HistoryStart> m_history_starts;  // made by the timer thread
  std::thread m_timer;

  // Timer thread only.
  JsContextPtr m_js;
  KvStorePtr m_kv;
};

// ---- Open and close ------------------------------------------------------------

int NatsTransport::open(bool async, RT_Message* login_msg) {
  std::string error;
  NatsOptionsPtr opts = nats_login_options(m_login, &error);
  natsStatus s = opts ? NATS_OK : NATS_ERR;
  natsOptions* o = opts.get();
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(o, NATS_RECONNECT_WAIT_MS);
  // Thousands of records must not make thousands of threads: libnats's
  // shared pool delivers every subscription's messages.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(o, true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, &NatsTransport::on_disconnected, this);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, &NatsTransport::on_connected, this);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(o, &NatsTransport::on_closed, this);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(o, &NatsTransport::on_error, this);
  // Asynchronously libnats keeps trying in the background and says when it
  // got through; a synchronous open fails at once, as a feed server's does.
  if (s == NATS_OK && async)
    s = natsOptions_SetRetryOnFailedConnect(o, true, &NatsTransport::on_connected, this);
  if (s != NATS_OK) {
    if (error.empty()) error = "NATS options: " + nats_error_text(s);
    TAVO_ERROR("RT: NATS: " << error << "\n");
    if (login_msg) *login_msg = control_message("DISCONNECTED", RT_E_INVAL, error);
    return RT_E_INVAL;
  }

  std::unique_lock<std::mutex> lk(m_mu);
  m_opened = true;
  m_closing = false;
  m_nc_closed = false;
  natsConnection* nc = nullptr;
  // libnats may call back (connected) before Connect returns: the callbacks
  // wait on the lock, which is released meanwhile.
  lk.unlock();
  s = natsConnection_Connect(&nc, o);
  lk.lock();
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    error = "cannot connect to NATS: " + nats_error_text(s);
    TAVO_ERROR("RT: " << error << "\n");
    if (login_msg) *login_msg = control_message("DISCONNECTED", RT_E_NO_CONN, error);
    m_opened = false;
    return RT_E_NO_CONN;
  }
  m_nc = nc;
  natsSubscription* hb = nullptr;
  const natsStatus hs = natsConnection_Subscribe(&hb, nc, heartbeat_subject(m_set.prefix).c_str(),
                                                 &NatsTransport::on_heartbeat, this);
  if (hs == NATS_OK) {
    m_heartbeat_sub.reset(hb);
    natsSubscription_SetOnCompleteCB(hb, &NatsTransport::on_sub_complete, this);
    ++m_live_subs;
  } else {
    TAVO_ERROR("RT: NATS: cannot watch the bridge's heartbeat: " << nats_error_text(hs) << "\n");
  }
  m_timer = std::thread(&NatsTransport::timer_loop, this);
  if (s == NATS_OK) {
    // A synchronous open gives the login reply to its caller.
    connected_locked(nc, async);
    if (!async && login_msg) *login_msg = login_reply(nc);
  } else {
    TAVO_ERROR("RT: NATS: no server reached yet, still trying\n");
    push_one(control_message("DISCONNECTED", RT_E_NO_CONN, "No NATS server reached, still trying"));
  }
  return 0;
}

void NatsTransport::close() {
  std::unique_lock<std::mutex> lk(m_mu);
  if (!m_opened) return;
  m_closing = true;
  m_cv.notify_all();
  lk.unlock();
  if (m_timer.joinable()) m_timer.join();
  m_kv.reset();
  m_js.reset();
  lk.lock();
  std::vector<NatsSubscriptionPtr> subs;
  for (auto& r : m_records) subs.push_back(std::move(r.second->sub));
  m_records.clear();
  m_by_sub.clear();
  for (auto& h : m_histories) subs.push_back(std::move(h.second->sub));
  m_histories.clear();
  m_history_by_sub.clear();
  m_history_starts.clear();
  subs.push_back(std::move(m_heartbeat_sub));
  natsConnection* nc = m_nc;
  lk.unlock();
  for (NatsSubscriptionPtr& sub : subs)
    if (sub) natsSubscription_Unsubscribe(sub.get());
  subs.clear();
  if (nc != nullptr) natsConnection_Close(nc);
  lk.lock();
  // libnats's threads still hold the transport as closure until they say
  // they are done with it.
  const bool done = m_cv.wait_for(lk, std::chrono::milliseconds(CLOSE_WAIT_MS), [&] {
    return (nc == nullptr || m_nc_closed) && m_live_subs == 0;
  });
  if (!done) TAVO_ERROR("RT: NATS: libnats did not finish closing in time\n");
  m_nc = nullptr;
  m_opened = false;
  m_connected = false;
  lk.unlock();
  if (nc != nullptr) natsConnection_Destroy(nc);
}

std::string NatsTransport::connected_host() {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_connected || m_nc == nullptr) return std::string();
  char url[256] = {0};
  if (natsConnection_GetConnectedUrl(m_nc, url, sizeof url) != NATS_OK) return std::string();
  return url;
}

RT_Message NatsTransport::login_reply(natsConnection* nc) const {
  RT_Message m = control_message("CONNECTED", RT_NO_ERROR, std::string());
  for (const std::string& s : m_set.services) m.append(FIDS::SERVICE_NAME, s.c_str());
  m.append(FIDS::DEFAULT_SERVICE, m_set.services.front().c_str());
  char url[256] = {0};
  if (natsConnection_GetConnectedUrl(nc, url, sizeof url) == NATS_OK) m.set(FIDS::USER_HOST, url);
  return m;
}

// ---- Connection events ---------------------------------------------------------

void NatsTransport::connected_locked(natsConnection* nc, bool post) {
  if (m_connected) return;
  // libnats may say so before natsConnection_Connect has returned.
  if (m_nc == nullptr) m_nc = nc;
  m_connected = true;
  m_watch = BridgeWatch(mono_ms());
  m_next_keep_ms = mono_ms() + m_lease_ms / 3;
  TAVO_INFO("RT: NATS: connected to " << login_reply(nc).get(FIDS::USER_HOST).to_string() << "\n");
  if (post) push_one(login_reply(nc));
  m_cv.notify_all();
}

void NatsTransport::on_connected(natsConnection* nc, void* closure) {
  NatsTransport* t = static_cast<NatsTransport*>(closure);
  std::lock_guard<std::mutex> lk(t->m_mu);
  if (t->m_closing || !t->m_opened) return;
  if (t->m_lost_ms == 0) {
    t->connected_locked(nc, true);
    return;
  }
  // Back within the grace, maybe on another node: libnats has renewed the
  // subscriptions; frames sent meanwhile are lost, so every record joins
  // again (the image answering it shows any gap).
  t->m_lost_ms = 0;
  t->m_connected = true;
  // Heartbeats missed meanwhile say nothing of the bridge.
  t->m_watch = BridgeWatch(mono_ms());
  TAVO_INFO("RT: NATS: connected again to " << t->login_reply(nc).get(FIDS::USER_HOST).to_string()
                                            << "; every record joins again\n");
  QueuedMsgs_t out;
  t->each_record(&RecordJoin::bridge_restarted, mono_ms(), &out);
  t->push(out);
  t->m_cv.notify_all();
}

void NatsTransport::on_disconnected(natsConnection*, void* closure) {
  NatsTransport* t = static_cast<NatsTransport*>(closure);
  std::lock_guard<std::mutex> lk(t->m_mu);
  if (t->m_closing || !t->m_connected) return;
  t->m_connected = false;
  t->m_lost_ms = mono_ms();
  TAVO_ERROR("RT: NATS: lost the connection to the NATS server, reconnecting\n");
  // The timer thread gives up on the records when the grace has passed.
  t->m_cv.notify_all();
}

void NatsTransport::lost_locked() {
  m_lost_ms = 0;
  drop_all();
  TAVO_ERROR("RT: NATS: no NATS server reached again in time; the records are dropped\n");
  push_one(control_message("DISCONNECTED", RT_E_NO_CONN, "Lost the connection to NATS"));
}

void NatsTransport::on_closed(natsConnection*, void* closure) {
  NatsTransport* t = static_cast<NatsTransport*>(closure);
  std::lock_guard<std::mutex> lk(t->m_mu);
  t->m_nc_closed = true;
  t->m_cv.notify_all();
}

void NatsTransport::on_sub_complete(void* closure) {
  NatsTransport* t = static_cast<NatsTransport*>(closure);
  std::lock_guard<std::mutex> lk(t->m_mu);
  --t->m_live_subs;
  t->m_cv.notify_all();
}

void NatsTransport::on_error(natsConnection* nc, natsSubscription* sub, natsStatus err,
                             void* closure) {
  NatsTransport* t = static_cast<NatsTransport*>(closure);
  // The text names the subject refused. libnats hands it out by pointer into
  // the connection, where its reader thread may write the next error: a
  // second error at the same moment can garble this copy, and the record it
  // names then ends by its join timeout instead (tests/tsan.supp says so).
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  const std::string what = text ? text : natsStatus_GetText(err);
  std::lock_guard<std::mutex> lk(t->m_mu);
  if (t->m_closing) return;
  if (err == NATS_SLOW_CONSUMER) {
    // Frames were dropped for a subscription: its record sees a gap.
    TAVO_ERROR_WINDOWED("nats_slow", "RT: NATS: messages dropped for a slow subscription\n");
    return;
  }
  if (err != NATS_NOT_PERMITTED) {
    TAVO_ERROR_WINDOWED("nats_error", "RT: NATS: " << what << "\n");
    return;
  }
  TAVO_ERROR_WINDOWED("nats_denied", "RT: NATS: " << what << "\n");
  // A subscription or a demand the server refuses: its records end with
  // the refusal, as a feed server refuses a record the user may not see.
  QueuedMsgs_t out;
  for (int tag : t->tags()) {
    Record& r = *t->m_records[tag];
    // The server names the subject refused: the record's own, or its demand
    // subject (a user who may not ask for a record may not have it).
    const bool named = what.find("\"" + r.subject + "\"") != std::string::npos ||
                       what.find("\"" + r.demand + "\"") != std::string::npos;
    if (!(named || (sub != nullptr && r.sub.get() == sub))) continue;
    out.emplace_back(new RT_Message(close_message(tag, r.join.key(), RT_E_ACCESS,
                                                  "Not permitted on NATS: " + r.subject)),
                     clock_type::current());
    t->remove(tag);
  }
  t->push(out);
}

// ---- Records -------------------------------------------------------------------

void NatsTransport::request(const RT_RequestRep& req) {
  std::lock_guard<std::mutex> lk(m_mu);
  // As on a feed server's connection, what is asked while there is no
  // connection is dropped: the consumer asks again after "CONNECTED". Within
  // the grace of a lost connection it is kept: libnats sends the
  // subscription and the demand when it is through again.
  if ((!m_connected && m_lost_ms == 0) || m_closing) return;
  const int64_t now = mono_ms();
  switch (req.type) {
    case RT_Request::REQUEST_TYPE_WATCH:
    case RT_Request::REQUEST_TYPE_SNAP: {
      const bool snap = req.type == RT_Request::REQUEST_TYPE_SNAP;
      const std::string service = req.service.empty() ? m_set.services.front() : req.service;
      HistoryOptions history;
      std::string why;
      switch (parse_history_options(req.options, &history, &why)) {
        case HistoryParse::NONE:
          break;
        case HistoryParse::OK:
          if (!snap && !req.is_extended_req()) {
            add_history(req.tag, service, req.key, history, now);
            return;
          }
          why = "a history request is a watch of one record";
          // fall through
        case HistoryParse::BAD:
          // The consumer refuses these before they get here.
          TAVO_ERROR_WINDOWED("nats_history", "RT: NATS: " << why << "\n");
          push_one(close_message(req.tag, req.key, RT_E_INVAL, why));
          return;
      }
      if (!req.is_extended_req()) {
        add_record(req.tag, service, req.key, snap, now);
        break;
      }
      std::vector<std::string> keys;
      req.decode_key(keys);
      for (size_t i = 0; i < keys.size() && i < req.tags.size(); ++i)
        add_record(req.tags[i], service, keys[i], snap, now);
      break;
    }
    case RT_Request::REQUEST_TYPE_CANCEL: {
      auto h = m_histories.find(req.tag);
      if (h != m_histories.end()) {
        push_one(close_message(req.tag, h->second->replay.key(), RT_NO_ERROR, std::string()));
        remove_history(req.tag);
        break;
      }
      auto it = m_records.find(req.tag);
      if (it == m_records.end()) break;  // nothing open: nothing to confirm
      push_one(close_message(req.tag, it->second->join.key(), RT_NO_ERROR, std::string()));
      remove(req.tag);
      break;
    }
    default:
      break;
  }
}

void NatsTransport::cancel(int tag) {
  RT_RequestRep req;
  req.tag = tag;
  req.type = RT_Request::REQUEST_TYPE_CANCEL;
  request(req);
}

void NatsTransport::add_record(int tag, const std::string& service, const std::string& key,
                               bool snapshot, int64_t now) {
  if (m_records.count(tag)) remove(tag);
  if (m_histories.count(tag)) remove_history(tag);
  std::unique_ptr<Record> r(new Record(m_next_id++, tag, key, snapshot, m_set.join_timeout_ms));
  r->subject = record_subject(m_set.prefix, service, key);
  r->demand = demand_subject(m_set.prefix, service, key);
  r->bucket_key = bucket_key(r->subject);
  natsSubscription* sub = nullptr;
  const natsStatus s =
      natsConnection_Subscribe(&sub, m_nc, r->subject.c_str(), &NatsTransport::on_frame, this);
  if (s != NATS_OK) {
    const std::string why = "Cannot subscribe on NATS: " + nats_error_text(s);
    TAVO_ERROR_WINDOWED("nats_sub", "RT: " << why << " (" << r->subject << ")\n");
    push_one(close_message(tag, key, RT_E_NO_CONN, why));
    return;
  }
  r->sub.reset(sub);
  natsSubscription_SetOnCompleteCB(sub, &NatsTransport::on_sub_complete, this);
  ++m_live_subs;
  m_by_sub[sub] = tag;
  Record& rec = *r;
  m_records[tag] = std::move(r);
  JoinStep step;
  rec.join.start(now, &step);
  QueuedMsgs_t out;
  apply(tag, step, &out);
  push(out);
  m_cv.notify_all();
}

void NatsTransport::add_history(int tag, const std::string& service, const std::string& key,
                                const HistoryOptions& opts, int64_t now) {
  if (m_records.count(tag)) remove(tag);
  if (m_histories.count(tag)) remove_history(tag);
  const bool level2 = kvn::datafeed::is_level2(key.data(), key.size());
  std::unique_ptr<History> h(new History(m_next_id++, tag, key, opts, level2, now));
  h->subject = record_subject(m_set.prefix, service, key);
  m_history_starts.push_back(HistoryStart{tag, h->id, false});
  m_histories[tag] = std::move(h);
  m_cv.notify_all();
}

void NatsTransport::apply_history(int tag, ReplayStep& step, QueuedMsgs_t* out) {
  auto it = m_histories.find(tag);
  if (it == m_histories.end()) return;
  History& h = *it->second;
  for (RT_Message& m : step.deliver)
    out->emplace_back(new RT_Message(std::move(m)), clock_type::current());
  if (step.from_first) {
    m_history_starts.push_back(HistoryStart{tag, h.id, true});
    m_cv.notify_all();
  }
  if (step.done) remove_history(tag);
  step.clear();
}

void NatsTransport::remove_history(int tag) {
  auto it = m_histories.find(tag);
  if (it == m_histories.end()) return;
  History& h = *it->second;
  if (h.sub) {
    m_history_by_sub.erase(h.sub.get());
    natsSubscription_Unsubscribe(h.sub.get());
  }
  m_histories.erase(it);
}

void NatsTransport::apply(int tag, JoinStep& step, QueuedMsgs_t* out) {
  auto it = m_records.find(tag);
  if (it == m_records.end()) return;
  Record& r = *it->second;
  for (RT_Message& m : step.deliver)
    out->emplace_back(new RT_Message(std::move(m)), clock_type::current());
  if (step.join) publish_demand(r, DemandVerb::JOIN);
  if (step.bucket_get) {
    m_reads.push_back(BucketRead{tag, r.id, r.bucket_key});
    m_cv.notify_all();
  }
  if (step.done) remove(tag);
  step.clear();
}

void NatsTransport::remove(int tag) {
  auto it = m_records.find(tag);
  if (it == m_records.end()) return;
  Record& r = *it->second;
  publish_demand(r, DemandVerb::DROP);
  m_by_sub.erase(r.sub.get());
  natsSubscription_Unsubscribe(r.sub.get());
  m_records.erase(it);
}

void NatsTransport::drop_all() {
  for (auto& r : m_records) {
    natsSubscription_Unsubscribe(r.second->sub.get());
  }
  m_records.clear();
  m_by_sub.clear();
  m_reads.clear();
  for (auto& h : m_histories)
    if (h.second->sub) natsSubscription_Unsubscribe(h.second->sub.get());
  m_histories.clear();
  m_history_by_sub.clear();
  m_history_starts.clear();
}

void NatsTransport::publish_demand(const Record& r, DemandVerb verb) {
  Demand d;
  d.verb = verb;
  d.consumer = m_consumer;
  const std::string body = encode_demand(d);
  const natsStatus s =
      natsConnection_Publish(m_nc, r.demand.c_str(), body.data(), static_cast<int>(body.size()));
  if (s != NATS_OK)
    TAVO_ERROR_WINDOWED("nats_pub", "RT: NATS: cannot publish a demand on "
                                        << r.demand << ": " << nats_error_text(s) << "\n");
}

void NatsTransport::push(QueuedMsgs_t& out) {
  const size_t n = out.size();
  if (n != 0) m_conn->push_messages_and_notify(out, n);
}

void NatsTransport::push_one(RT_Message m) {
  QueuedMsgs_t out;
  out.emplace_back(new RT_Message(std::move(m)), clock_type::current());
  push(out);
}

std::vector<int> NatsTransport::tags() const {
  std::vector<int> out;
  out.reserve(m_records.size());
  for (const auto& r : m_records) out.push_back(r.first);
  return out;
}

void NatsTransport::each_record(void (RecordJoin::*event)(int64_t, JoinStep*), int64_t now,
                                QueuedMsgs_t* out) {
  for (int tag : tags()) {
    JoinStep step;
    (m_records[tag]->join.*event)(now, &step);
    apply(tag, step, out);
  }
}

void NatsTransport::on_frame(natsConnection*, natsSubscription* sub, natsMsg* msg, void* closure) {
  NatsMsgPtr owned(msg);
  NatsTransport* t = static_cast<NatsTransport*>(closure);
  BusFrame f;
  std::string error;
  if (!decode_frame(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)), &f,
                    &error)) {
    TAVO_ERROR_WINDOWED("nats_frame", "RT: NATS: undecodable frame on " << natsMsg_GetSubject(msg)
                                                                        << ": " << error << "\n");
    return;
  }
  std::lock_guard<std::mutex> lk(t->m_mu);
  if (t->m_closing) return;
  auto it = t->m_by_sub.find(sub);
  if (it == t->m_by_sub.end()) return;
  const int tag = it->second;
  JoinStep step;
  t->m_records[tag]->join.frame(f, mono_ms(), &step);
  QueuedMsgs_t out;
  t->apply(tag, step, &out);
  t->push(out);
}

void NatsTransport::on_history(natsConnection*, natsSubscription* sub, natsMsg* msg,
                               void* closure) {
  NatsMsgPtr owned(msg);
  NatsTransport* t = static_cast<NatsTransport*>(closure);
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) return;  // not a stream's message
  const int64_t stamp = meta->Timestamp;
  const uint64_t pending = meta->NumPending;
  jsMsgMetaData_Destroy(meta);
  BusFrame f;
  std::string error;
  if (!decode_frame(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)), &f,
                    &error)) {
    TAVO_ERROR_WINDOWED("nats_frame", "RT: NATS: undecodable frame in the history of "
                                          << natsMsg_GetSubject(msg) << ": " << error << "\n");
    return;
  }
  std::lock_guard<std::mutex> lk(t->m_mu);
  if (t->m_closing) return;
  auto it = t->m_history_by_sub.find(sub);
  if (it == t->m_history_by_sub.end()) return;
  const int tag = it->second;
  ReplayStep step;
  t->m_histories[tag]->replay.frame(f, stamp, pending, mono_ms(), &step);
  QueuedMsgs_t out;
  t->apply_history(tag, step, &out);
  t->push(out);
  t->m_cv.notify_all();
}

void NatsTransport::on_heartbeat(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  NatsMsgPtr owned(msg);
  NatsTransport* t = static_cast<NatsTransport*>(closure);
  Heartbeat hb;
  std::string error;
  if (!decode_heartbeat(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)), &hb,
                        &error)) {
    TAVO_ERROR_WINDOWED("nats_heartbeat", "RT: NATS: undecodable heartbeat: " << error << "\n");
    return;
  }
  std::lock_guard<std::mutex> lk(t->m_mu);
  if (t->m_closing || !t->m_connected) return;
  if (hb.lease_ms != 0) t->m_lease_ms = hb.lease_ms;
  const int64_t now = mono_ms();
  const BridgeWatch::Event event = t->m_watch.heard(hb.instance, hb.interval_ms, now);
  if (event == BridgeWatch::NONE) return;
  // Another instance (a restart, or a standby taking over) has begun every
  // record's stream anew: every record joins it, live or not. The same one
  // back after a silence: the records that lost it join again.
  TAVO_INFO("RT: NATS: bridge " << std::hex << hb.instance << std::dec
                                << (event == BridgeWatch::RESTARTED ? " is new" : " is back")
                                << ", joining again\n");
  QueuedMsgs_t out;
  t->each_record(
      event == BridgeWatch::RESTARTED ? &RecordJoin::bridge_restarted : &RecordJoin::bridge_back,
      now, &out);
  t->push(out);
  t->m_cv.notify_all();
}

// ---- Timer thread --------------------------------------------------------------

int64_t NatsTransport::timer_round(int64_t now, QueuedMsgs_t* out) {
  if (m_watch.check(now) == BridgeWatch::LOST) {
    TAVO_ERROR("RT: NATS: no heartbeat from the bridge; records are stale\n");
    each_record(&RecordJoin::bridge_lost, now, out);
  }
  int64_t next = now + MAX_TIMER_SLEEP_MS;
  each_record(&RecordJoin::tick, now, out);
  for (const auto& r : m_records) next = std::min(next, r.second->join.next_due_ms());
  if (now >= m_next_keep_ms) {
    for (const auto& r : m_records) publish_demand(*r.second, DemandVerb::KEEP);
    m_next_keep_ms = now + std::max<uint32_t>(m_lease_ms / 3, 1);
  }
  next = std::min(next, m_next_keep_ms);
  const int64_t wall = wall_ns();
  std::vector<int> replays;
  for (const auto& h : m_histories) replays.push_back(h.first);
  for (int tag : replays) {
    ReplayStep step;
    m_histories[tag]->replay.tick(now, wall, &step);
    apply_history(tag, step, out);
  }
  for (const auto& h : m_histories) next = std::min(next, h.second->replay.next_due_ms());
  if (m_watch.alive()) next = std::min(next, m_watch.deadline_ms());
  return next;
}

void NatsTransport::timer_loop() {
  std::unique_lock<std::mutex> lk(m_mu);
  while (!m_closing) {
    const int64_t now = mono_ms();
    int64_t next = now + MAX_TIMER_SLEEP_MS;
    if (m_connected) {
      QueuedMsgs_t out;
      next = timer_round(now, &out);
      push(out);
    } else if (m_lost_ms != 0) {
      if (now - m_lost_ms >= RECONNECT_GRACE_MS)
        lost_locked();
      else
        next = m_lost_ms + RECONNECT_GRACE_MS;
    }
    if (!m_history_starts.empty()) {
      std::vector<HistoryStart> starts;
      starts.swap(m_history_starts);
      start_histories(starts, lk);
      if (m_closing) return;
      continue;
    }
    if (!m_reads.empty()) {
      std::vector<BucketRead> reads;
      reads.swap(m_reads);
      for (const BucketRead& r : reads) {
        std::string value, error;
        bool found = false;
        lk.unlock();
        const bool ok = read_bucket(r.bucket_key, &value, &found, &error);
        lk.lock();
        if (m_closing) return;
        auto it = m_records.find(r.tag);
        if (it == m_records.end() || it->second->id != r.id) continue;
        // A bucket that cannot be read holds nothing for the record.
        if (!ok)
          TAVO_ERROR_WINDOWED("nats_bucket", "RT: NATS: cannot read the image bucket "
                                                 << m_set.bucket << ": " << error << "\n");
        BusFrame f;
        const bool have = found && decode_frame(value.data(), value.size(), &f, &error);
        if (found && !have)
          TAVO_ERROR_WINDOWED("nats_bucket_frame", "RT: NATS: undecodable bucket entry "
                                                       << r.bucket_key << ": " << error << "\n");
        JoinStep step;
        it->second->join.bucket_image(have ? &f : nullptr, mono_ms(), &step);
        QueuedMsgs_t out;
        apply(r.tag, step, &out);
        push(out);
      }
      continue;
    }
    m_cv.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(1, next - mono_ms())));
  }
}

jsCtx* NatsTransport::jetstream(std::string* error) {
  if (m_js) return m_js.get();
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = BUCKET_READ_WAIT_MS;
  jsCtx* js = nullptr;
  const natsStatus s = natsConnection_JetStream(&js, m_nc, &jo);
  if (s != NATS_OK) {
    *error = nats_error_text(s);
    return nullptr;
  }
  m_js.reset(js);
  return js;
}

void NatsTransport::start_histories(std::vector<HistoryStart>& starts,
                                    std::unique_lock<std::mutex>& lk) {
  for (const HistoryStart& st : starts) {
    auto it = m_histories.find(st.tag);
    if (it == m_histories.end() || it->second->id != st.id) continue;
    History& h = *it->second;
    const std::string subject = h.subject;
    const int64_t lookback_ns = static_cast<int64_t>(m_set.history_lookback_ms) * 1000000;
    const int64_t start_ns = h.options.from_ns - lookback_ns;
    NatsSubscriptionPtr old = std::move(h.sub);
    if (old) m_history_by_sub.erase(old.get());
    lk.unlock();
    if (old) natsSubscription_Unsubscribe(old.get());
    old.reset();
    std::string error;
    natsSubscription* sub = nullptr;
    natsStatus s = NATS_ERR;
    jsCtx* js = jetstream(&error);
    if (js != nullptr) {
      jsOptions jo;
      jsOptions_Init(&jo);
      jo.Wait = HISTORY_SUBSCRIBE_WAIT_MS;
      jsSubOptions so;
      jsSubOptions_Init(&so);
      so.Ordered = true;
      if (st.from_first || start_ns <= 0) {
        so.Config.DeliverPolicy = js_DeliverAll;
      } else {
        so.Config.DeliverPolicy = js_DeliverByStartTime;
        so.Config.OptStartTime = start_ns;
      }
      jsErrCode jerr = static_cast<jsErrCode>(0);
      // The lock is held from here until the consumer is entered: its
      // first frames wait for it in on_history rather than go unclaimed.
      lk.lock();
      it = m_histories.find(st.tag);
      if (m_closing || it == m_histories.end() || it->second->id != st.id) continue;
      s = js_Subscribe(&sub, js, subject.c_str(), &NatsTransport::on_history, this, &jo, &so,
                       &jerr);
      if (s != NATS_OK) error = nats_error_text(s);
    } else {
      lk.lock();
      it = m_histories.find(st.tag);
      if (m_closing || it == m_histories.end() || it->second->id != st.id) continue;
    }
    if (s != NATS_OK) {
      // No stream keeps the subject, or JetStream is not reachable.
      const std::string why = "No history on NATS: " + error;
      TAVO_ERROR_WINDOWED("nats_history", "RT: " << why << " (" << subject << ")\n");
      push_one(close_message(st.tag, it->second->replay.key(), RT_E_NOT_FOUND, why));
      m_histories.erase(it);
      continue;
    }
    it->second->sub.reset(sub);
    natsSubscription_SetOnCompleteCB(sub, &NatsTransport::on_sub_complete, this);
    ++m_live_subs;
    m_history_by_sub[sub] = st.tag;
    // How many frames the stream holds for the replay: delivered already
    // (waiting for the lock in on_history) and still to come.
    int64_t held = -1;
    jsConsumerInfo* ci = nullptr;
    if (natsSubscription_GetConsumerInfo(&ci, sub, nullptr, nullptr) == NATS_OK) {
      held = static_cast<int64_t>(ci->Delivered.Consumer + ci->NumPending);
      jsConsumerInfo_Destroy(ci);
    }
    it->second->replay.subscribed(mono_ms(), st.from_first, held);
  }
}

bool NatsTransport::read_bucket(const std::string& key, std::string* value, bool* found,
                                std::string* error) {
  *found = false;
  natsStatus s = NATS_OK;
  if (!m_kv) {
    jsCtx* js = jetstream(error);
    if (js == nullptr) return false;
    kvStore* kv = nullptr;
    s = js_KeyValue(&kv, js, m_set.bucket.c_str());
    if (s != NATS_OK) {
      *error = nats_error_text(s);
      return false;
    }
    m_kv.reset(kv);
  }
  kvEntry* e = nullptr;
  s = kvStore_Get(&e, m_kv.get(), key.c_str());
  KvEntryPtr entry(e);
  if (s == NATS_NOT_FOUND) return true;
  if (s != NATS_OK) {
    *error = nats_error_text(s);
    return false;
  }
  const void* data = kvEntry_Value(e);
  const int len = kvEntry_ValueLen(e);
  if (data == nullptr || len <= 0) return true;  // a deleted entry
  value->assign(static_cast<const char*>(data), static_cast<size_t>(len));
  *found = true;
  return true;
}

}  // namespace

// ---- Settings and the factory --------------------------------------------------

bool NatsReadSettings::from_properties(NatsReadSettings* out, std::string* error) {
  NatsReadSettings s;
  s.prefix = DEFAULT_SUBJECT_PREFIX;
  s.bucket = DEFAULT_BUCKET;
  get_global_property("RT_NATS_PREFIX", &s.prefix);
  get_global_property("RT_NATS_BUCKET", &s.bucket);
  get_global_property("RT_NATS_INBOX_PREFIX", &s.inbox_prefix);
  if (!valid_subject_prefix(s.prefix)) {
    *error = "RT_NATS_PREFIX is not a subject prefix: " + s.prefix;
    return false;
  }
  if (!s.inbox_prefix.empty() && !valid_subject_prefix(s.inbox_prefix)) {
    *error = "RT_NATS_INBOX_PREFIX is not a subject prefix: " + s.inbox_prefix;
    return false;
  }
  const size_t timeout = decimal_global_property("RT_NATS_JOIN_TIMEOUT", MAX_JOIN_TIMEOUT_MS,
                                                 "not a number of milliseconds");
  s.join_timeout_ms = timeout == 0 ? DEFAULT_JOIN_TIMEOUT_MS : static_cast<int>(timeout);
  const size_t lookback = decimal_global_property(
      "RT_NATS_HISTORY_LOOKBACK", MAX_HISTORY_LOOKBACK_MS, "not a number of milliseconds");
  s.history_lookback_ms = lookback == 0 ? DEFAULT_HISTORY_LOOKBACK_MS : static_cast<int>(lookback);
  std::string services;
  get_global_property("RT_NATS_SERVICES", &services);
  std::vector<std::string> names;
  split(&names, services.c_str(), ',', false, false);
  for (std::string& n : names) {
    const size_t b = n.find_first_not_of(' ');
    const size_t e = n.find_last_not_of(' ');
    if (b != std::string::npos) s.services.push_back(n.substr(b, e - b + 1));
  }
  if (s.services.empty()) {
    *error = "RT_NATS_SERVICES names no service to read from NATS";
    return false;
  }
  *out = std::move(s);
  return true;
}

std::unique_ptr<ConnectionTransport> make_nats_transport(ConsumerConnection* conn,
                                                         const std::vector<ConnectionInfo>& servers,
                                                         std::string* error) {
  NatsReadSettings settings;
  if (!NatsReadSettings::from_properties(&settings, error)) return nullptr;
  NatsLogin login;
  login.connect_timeout_ms = NATS_CONNECT_TIMEOUT_MS;
  login.inbox_prefix = settings.inbox_prefix;
  // libnats takes one TLS setting for all its servers, and checks them all
  // against one name: the first server's.
  login.tls = servers.front().tls;
  if (login.tls) {
    const TlsClientSettings tls = tls_client_settings(servers.front().host);
    login.verify = tls.verify;
    login.ca_file = tls.ca_file;
    login.expected_host = tls.host;
  }
  for (const ConnectionInfo& info : servers) {
    if (info.tls != login.tls) {
      *error = "nats:// servers must all use TLS (tls://nats://) or none";
      return nullptr;
    }
    login.urls.push_back("nats://" + info.host);
    // libnats takes one login for all its servers: the first one given.
    if (login.user.empty() && login.token.empty()) {
      login.user = info.user;
      login.password = info.passwd;
      login.token = info.token;
    }
  }
  return std::unique_ptr<ConnectionTransport>(
      new NatsTransport(conn, std::move(login), std::move(settings)));
}

}  // namespace natsbus
}  // namespace KVN
