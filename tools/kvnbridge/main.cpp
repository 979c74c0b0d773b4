// kvnbridge: logs in to feed servers and publishes onto NATS every message
// of the records consumers on NATS ask for (and of a fixed list carried
// always), keeping each record's whole image in a JetStream key-value bucket.
// See --help.
//
// One thread of its own: the main loop polls the consumer's notify socket
// (the feed's data is read and decoded on this thread: direct delivery),
// the demand inbox (fed by libnats's thread) and a signalfd, and dispatches,
// takes demands, gives up unwanted records and sends heartbeats on this
// thread; every callback, and so every publication, runs here in order. The
// image bucket is written by the ImageStore's thread. The failover lease is
// tried and renewed on this thread too (BridgeLease decides, LeaseBucket
// calls the server): only while it holds the lease does the bridge carry
// records, publish and write the bucket. SIGINT and SIGTERM are
// blocked before any thread starts, so the consumer's and libnats's threads
// inherit the mask and the signals reach only the signalfd.
#include "bridge_lease.h"
#include "bridge_options.h"
#include "demand_book.h"
#include "demand_inbox.h"
#include "history_stream.h"
#include "image_store.h"
#include "nats_sink.h"
#include "record_frames.h"
#include "resting_orders.h"

#include <bus_control.h>
#include <library_setup.h>
#include <nats_subject.h>

#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>
#include <tavo/rt_api>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace KVN;
using namespace KVN::kvnbridge;

namespace {

const char* const kNotCarried = "Not carried by the bridge";
// How often leases and grace times are looked at.
const int kHousekeepingMs = 100;
// A standby's tries for the lease, at most this apart.
const int64_t kLeaseRetryMs = 250;
// At most one log line about ignored demands per this.
const int64_t kBadDemandLogMs = 10000;

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t micros_since_epoch() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A record being carried: its name, its frames, the consumer's request for
// it, what of it was last given to the bucket and, for a Level 2 record,
// its resting orders (which follow the image in a join's answer).
struct Carried {
  std::string service, key;
  RecordFrames frames;
  int tag = 0;
  std::unique_ptr<RestingOrders> orders;
  uint64_t put_sequence = 0;  // the sequence of the frame last put into the bucket
  int64_t put_after_ms = 0;   // no earlier put (steady_ms()): one per --store-ms
};

class Bridge {
 public:
  Bridge(const BridgeOptions& opts, int signal_fd)
      : m_opts(opts),
        m_signal_fd(signal_fd),
        m_book(opts.lease_ms, opts.grace_ms),
        m_checkpoints(opts.history.checkpoint_ms),
        m_lease_key(lease_key(opts.set_name)),
        m_instance(natsbus::draw_bus_id()) {}
  // Runs until a signal arrives on the signalfd; the exit status.
  int run();

 private:
  static void on_data(int tag, const RT_Message* msg, const RT_Record* rec, void* closure) {
    static_cast<Bridge*>(closure)->data(tag, *msg, rec);
  }
  static void on_ctrl(bool is_connected, const RT_Message* msg, void* closure) {
    printf("CTRL %s connected=%d\n", msg->get_key(), is_connected ? 1 : 0);
    fflush(stdout);
    static_cast<Bridge*>(closure)->upstream(is_connected);
  }
  void data(int tag, const RT_Message& msg, const RT_Record* rec);
  void upstream(bool up);
  // Whether a stop signal is waiting on the signalfd (it stays there).
  bool stop_signalled() const {
    pollfd p = {m_signal_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }
  bool connect_feed();
  // Starts carrying a record: numbers its frames on from its stored
  // sequence (or the time now, if larger) and requests it upstream. false
  // when the request was refused.
  bool carry(const std::string& service, const std::string& key, const std::string& subject);
  // Cancels a record upstream, tells its receivers it is no longer carried
  // and removes its image from the bucket.
  void give_up(const std::string& subject);
  // The record's stream ended: nothing more is carried for it.
  // (By value: it may be the subject of the record it erases.)
  void ended(std::string subject);
  void take_demands();
  // Takes one demand; a record whose image answers it goes into *answers
  // (once).
  void demand(const DemandMessage& m, int64_t now, std::unordered_set<std::string>* answers);
  // Logs an ignored demand, at most once per kBadDemandLogMs.
  void ignored(const DemandMessage& m, const std::string& why, int64_t now);
  void heartbeat();
  // Opens the lease bucket; false (logged) when it cannot be used.
  bool open_lease();
  // Tries or renews the lease when due, fences, and takes over or stands
  // down as the outcome says.
  void lease_step();
  // The lease was taken: carries every record the demands want and every
  // pinned one, and beats at once.
  void take_over();
  // The lease is no longer held: publishes nothing more, cancels every
  // record upstream, drops the bucket writes not made, keeps the demands.
  void stand_down();
  // The frame to answer a join with: the image, with the resting orders
  // after it for a Level 2 record. false when there is none.
  bool answer(Carried& c, std::string* out);
  // The consumer's record of c now (null when it has none).
  const RT_Record* live_record(const Carried& c) const {
    const RT_Record* rec = nullptr;
    return m_consumer.get_record(c.tag, &rec) == RT_NO_ERROR ? rec : nullptr;
  }
  // Hands the bucket writer what c's entry is to hold, if that changed
  // since the last put and the next put is due (or forced: the last image
  // before a stop). The image is built only here and for join answers.
  void store(Carried& c, int64_t now, bool force);
  // Publishes the image frame of every record whose sequence moved since
  // its last one (history_stream.h).
  void checkpoint() {
    for (auto& c : m_carried)
      if (c.second.frames.holds_image() &&
          m_checkpoints.moved(c.first, c.second.frames.sequence()) && answer(c.second, &m_frame)) {
        publish(c.first, m_frame);
        m_checkpoints.imaged(c.first, c.second.frames.sequence());
      }
  }
  // Publishes a frame while the lease is held.
  void publish(const std::string& subject, const std::string& frame) {
    if (!m_active) return;
    std::string error;
    if (!m_sink.publish(subject, frame, &error)) fprintf(stderr, "kvnbridge: %s\n", error.c_str());
  }

  const BridgeOptions& m_opts;
  const int m_signal_fd;
  bool m_stopping = false;     // a stop signal came in the middle of a batch
  unsigned m_since_check = 0;  // messages since the signalfd was last looked at
  int64_t m_now_ms = 0;        // steady_ms() at the last look (or the last wake-up)
  DemandInbox m_inbox;         // outlives the sink's subscription that feeds it
  NatsSink m_sink;
  std::unique_ptr<ImageStore> m_store;  // closed before the sink goes
  RT_Consumer m_consumer;
  DemandBook m_book;
  Checkpoints m_checkpoints;
  bool m_history = false;  // the history stream is there: checkpoints go out
  std::unordered_map<std::string, Carried> m_carried;  // by subject
  std::unordered_map<int, Carried*> m_tag_record;      // client tag -> m_carried's element
  std::string m_frame;                                 // the frame being published (reused)
  // The last sequence of each record given up or ended in this run: a
  // record carried again continues after it even when its bucket entry is
  // gone and the clock is behind.
  std::unordered_map<std::string, uint64_t> m_retired;
  LeaseBucket m_lease_bucket;
  std::unique_ptr<BridgeLease> m_lease;  // made once the bucket tells the lease time
  const std::string m_lease_key;
  bool m_active = false;         // holds the lease: carries and publishes
  bool m_lease_failing = false;  // the last lease call failed (logged once)
  // Drawn at start, kept across holdings: another bridge taking over is
  // another instance to consumers, and this one's frames after it holds
  // the lease again continue from a larger sequence, which consumers take
  // for a gap (a stale notice, then the image).
  const uint64_t m_instance;
  bool m_upstream_up = false;
  int64_t m_ignored_logged_at = -kBadDemandLogMs;
  unsigned m_ignored_unlogged = 0;  // ignored since the last line
  bool m_failed = false;
};

void Bridge::data(int tag, const RT_Message& msg, const RT_Record* rec) {
  // One dispatch hands over everything queued, which is a long batch when
  // the feed sends faster than NATS takes it: a stop signal is looked for
  // every 256 messages, and ends the publishing at once (the rest of the
  // batch is dropped).
  if (++m_since_check % 256 == 0) {
    if (stop_signalled()) m_stopping = true;
    // The time bucket puts go by: read every 256 messages rather than for
    // each, which would cost as much as the rest of a small update.
    m_now_ms = steady_ms();
    // A lease run out stops the publishing here, in the middle of a batch;
    // the main loop cancels the records after it.
    if (m_active && m_lease->fence(m_now_ms)) m_active = false;
  }
  if (m_stopping || !m_active) return;
  const auto t = m_tag_record.find(tag);
  if (t == m_tag_record.end()) return;
  Carried& c = *t->second;
  if (!c.frames.next(msg, rec, &m_frame)) {
    fprintf(stderr, "kvnbridge: a message of %s cannot be encoded; not published\n",
            c.frames.subject().c_str());
    return;
  }
  const natsbus::FrameKind kind = frame_kind(msg);
  if (c.orders) {
    c.orders->take(msg);
    // An image empties the book: its frame leaves out the order fields the
    // record may still hold from before (kept should that fail: the frame
    // is numbered already).
    std::string stripped;
    if (kind == natsbus::FrameKind::IMAGE && image_with_orders(m_frame, *c.orders, &stripped))
      m_frame.swap(stripped);
  }
  publish(c.frames.subject(), m_frame);
  if (kind == natsbus::FrameKind::IMAGE)
    m_checkpoints.imaged(c.frames.subject(), c.frames.sequence());
  if (kind == natsbus::FrameKind::CLOSED) {
    // The end of the stream goes to the bucket whatever its time.
    store(c, 0, true);
    ended(c.frames.subject());
  } else if (c.frames.stored_sequence() != c.put_sequence) {
    store(c, m_now_ms, false);
  }
}

void Bridge::store(Carried& c, int64_t now, bool force) {
  if (c.frames.stored_sequence() == c.put_sequence || (!force && now < c.put_after_ms)) return;
  const std::string* frame = c.frames.stored(live_record(c));
  if (frame == nullptr) return;
  m_store->put(c.frames.bucket_key(), *frame);
  c.put_sequence = c.frames.stored_sequence();
  c.put_after_ms = now + m_opts.store_ms;
}

bool Bridge::answer(Carried& c, std::string* out) {
  const std::string* image = c.frames.stored(live_record(c));
  if (image == nullptr) return false;
  if (c.orders && image_with_orders(*image, *c.orders, out)) return true;
  if (c.orders)
    fprintf(stderr, "kvnbridge: the book of %s cannot be encoded; its image goes alone\n",
            c.frames.subject().c_str());
  *out = *image;
  return true;
}

void Bridge::upstream(bool up) {
  if (up == m_upstream_up) return;
  m_upstream_up = up;
  // Told at once rather than at the next beat: consumers learn of a lost
  // feed as soon as the bridge does.
  heartbeat();
}

bool Bridge::connect_feed() {
  rt_errno rc = kvnwatch::set_feed_servers(m_opts.feed, &m_consumer);
  if (rc != RT_NO_ERROR) {
    fprintf(stderr, "kvnbridge: bad server setting (error %d)\n", static_cast<int>(rc));
    return false;
  }
  m_consumer.set_connection_ctrl_cb(on_ctrl, this);
  rc = m_consumer.connect(true);
  if (rc != RT_NO_ERROR) {
    fprintf(stderr, "kvnbridge: connect failed: error %d\n", static_cast<int>(rc));
    return false;
  }
  return true;
}

bool Bridge::carry(const std::string& service, const std::string& key, const std::string& subject) {
  const std::string bucket_key = natsbus::bucket_key(subject);
  uint64_t start = std::max(m_sink.stored_sequence(bucket_key), micros_since_epoch());
  const auto retired = m_retired.find(subject);
  if (retired != m_retired.end()) start = std::max(start, retired->second);
  RT_Request req(service.c_str(), key.c_str(), false);
  int tag = 0;
  const rt_errno rc = m_consumer.request(req, on_data, this, &tag);
  // Held until the login or the service comes: sent then.
  if (rc != RT_NO_ERROR && rc != RT_E_NO_CONN && rc != RT_E_NO_SERV) {
    fprintf(stderr, "kvnbridge: request for %s %s failed: error %d\n", service.c_str(), key.c_str(),
            static_cast<int>(rc));
    return false;
  }
  std::unique_ptr<RestingOrders> orders;
  if (is_level2_key(key)) orders.reset(new RestingOrders);
  const auto it = m_carried
                      .emplace(subject, Carried{service, key, RecordFrames(subject, start), tag,
                                                std::move(orders)})
                      .first;
  m_tag_record[tag] = &it->second;
  printf("carrying %s\n", subject.c_str());
  fflush(stdout);
  return true;
}

void Bridge::ended(std::string subject) {
  const auto it = m_carried.find(subject);
  m_retired[subject] = it->second.frames.sequence();
  m_tag_record.erase(it->second.tag);
  m_carried.erase(it);
  m_book.forget(subject);
  m_checkpoints.forget(subject);
}

void Bridge::give_up(const std::string& subject) {
  const auto it = m_carried.find(subject);
  if (it == m_carried.end()) return;
  Carried& c = it->second;
  m_consumer.cancel(c.tag);
  RT_Message status;
  status.set_key(c.key.c_str(), static_cast<int>(c.key.size())).set_stale(true, kNotCarried);
  if (c.frames.next(status, nullptr, &m_frame)) publish(subject, m_frame);
  m_store->remove(c.frames.bucket_key());
  m_retired[subject] = c.frames.sequence();
  m_tag_record.erase(c.tag);
  m_carried.erase(it);
  m_checkpoints.forget(subject);
  printf("gave up %s\n", subject.c_str());
  fflush(stdout);
}

void Bridge::ignored(const DemandMessage& m, const std::string& why, int64_t now) {
  if (now - m_ignored_logged_at < kBadDemandLogMs) {
    ++m_ignored_unlogged;
    return;
  }
  const std::string since = m_ignored_unlogged == 0 ? std::string()
                                                    : " (" + std::to_string(m_ignored_unlogged) +
                                                          " more ignored since the last report)";
  fprintf(stderr, "kvnbridge: ignored a demand on %s: %s%s\n", m.subject.c_str(), why.c_str(),
          since.c_str());
  m_ignored_logged_at = now;
  m_ignored_unlogged = 0;
}

void Bridge::demand(const DemandMessage& m, int64_t now, std::unordered_set<std::string>* answers) {
  std::string service, key, why;
  natsbus::Demand d;
  if (!natsbus::parse_demand_subject(m_opts.subject_prefix, m.subject, &service, &key, &why) ||
      !natsbus::decode_demand(m.body.data(), m.body.size(), &d, &why)) {
    ignored(m, why, now);
    return;
  }
  const std::string subject = natsbus::record_subject(m_opts.subject_prefix, service, key);
  switch (m_book.demand(subject, d, now)) {
    case DemandBook::Answer::CARRY:
      // A standby only notes the demand: it carries the record on taking
      // over.
      if (m_active && !carry(service, key, subject)) m_book.forget(subject);
      break;
    case DemandBook::Answer::IMAGE:
      if (m_active) answers->insert(subject);
      break;
    case DemandBook::Answer::NONE:
      break;
  }
}

void Bridge::take_demands() {
  const int64_t now = steady_ms();
  // Joins of one record that arrived together get one answer: every
  // receiver of the record's subject sees it.
  std::unordered_set<std::string> answers;
  for (const DemandMessage& m : m_inbox.take()) demand(m, now, &answers);
  for (const std::string& subject : answers) {
    // The image as of the current sequence: receivers that hold it already
    // drop it, the ones joining start from it.
    const auto it = m_carried.find(subject);
    if (it != m_carried.end() && it->second.frames.holds_image() && answer(it->second, &m_frame)) {
      publish(subject, m_frame);
      m_checkpoints.imaged(subject, it->second.frames.sequence());
    }
  }
}

void Bridge::heartbeat() {
  if (!m_active) return;
  natsbus::Heartbeat h;
  h.instance = m_instance;
  h.interval_ms = static_cast<uint32_t>(m_opts.heartbeat_ms);
  h.lease_ms = static_cast<uint32_t>(m_opts.lease_ms);
  h.upstream_up = m_upstream_up;
  publish(natsbus::heartbeat_subject(m_opts.subject_prefix), natsbus::encode_heartbeat(h));
}

bool Bridge::open_lease() {
  int64_t lease_ms = m_opts.takeover_ms;
  std::string error;
  // A call waits at most a third of the lease: a renewal that takes longer
  // is tried again, and fencing is what ends the lease.
  if (!m_lease_bucket.open(m_sink.connection(), m_opts.lease_bucket, m_opts.replicas, &lease_ms,
                           std::min<int64_t>(2000, lease_ms / 3), &error)) {
    fprintf(stderr, "kvnbridge: %s\n", error.c_str());
    return false;
  }
  m_lease.reset(new BridgeLease(lease_ms, std::min<int64_t>(kLeaseRetryMs, lease_ms / 4)));
  return true;
}

void Bridge::lease_step() {
  std::string error;
  LeaseBucket::Result result = LeaseBucket::Result::OK;
  const int64_t sent = steady_ms();
  switch (m_lease->due(sent)) {
    case BridgeLease::Step::WAIT:
      break;
    case BridgeLease::Step::CREATE: {
      uint64_t revision = 0;
      result = m_lease_bucket.create(m_lease_key, lease_value(m_instance), &revision, &error);
      if (result == LeaseBucket::Result::OK)
        m_lease->acquired(sent, revision);
      else
        m_lease->not_acquired(steady_ms());
      break;
    }
    case BridgeLease::Step::RENEW: {
      uint64_t revision = m_lease->revision();
      result = m_lease_bucket.update(m_lease_key, lease_value(m_instance), &revision, &error);
      if (result == LeaseBucket::Result::OK)
        m_lease->renewed(sent, revision);
      else if (result == LeaseBucket::Result::MOVED)
        m_lease->lost(steady_ms());
      else
        m_lease->renew_failed(steady_ms());
      break;
    }
  }
  if (result == LeaseBucket::Result::FAILED && !m_lease_failing)
    fprintf(stderr, "kvnbridge: %s\n", error.c_str());
  m_lease_failing = result == LeaseBucket::Result::FAILED;
  m_lease->fence(steady_ms());
  if (!m_lease->held() && (m_active || !m_carried.empty())) stand_down();
  if (!m_active && m_lease->held()) take_over();
}

void Bridge::take_over() {
  m_active = true;
  printf("kvnbridge holds the lease of set %s\n", m_opts.set_name.c_str());
  for (const std::string& subject : m_book.records()) {
    std::string service, key, why;
    if (!natsbus::parse_record_subject(m_opts.subject_prefix, subject, &service, &key, &why) ||
        !carry(service, key, subject))
      m_book.forget(subject);
  }
  // Consumers that see another instance than the last holder's join every
  // record again and so get this bridge's images.
  heartbeat();
}

void Bridge::stand_down() {
  m_active = false;
  for (auto& carried : m_carried) {
    m_consumer.cancel(carried.second.tag);
    m_retired[carried.first] = carried.second.frames.sequence();
  }
  m_carried.clear();
  m_tag_record.clear();
  m_store->discard();
  printf("kvnbridge lost the lease of set %s: standing by\n", m_opts.set_name.c_str());
  fflush(stdout);
}

int Bridge::run() {
  std::string error;
  if (!m_inbox.ok()) {
    perror("kvnbridge: eventfd");
    return 1;
  }
  if (!m_sink.open(m_opts.nats, m_opts.bucket, m_opts.replicas, &error) ||
      !m_sink.subscribe(natsbus::demand_wildcard(m_opts.subject_prefix), DemandInbox::on_msg,
                        &m_inbox, &error)) {
    fprintf(stderr, "kvnbridge: %s\n", error.c_str());
    return 1;
  }
  // The fan-out works without its history: a server that cannot keep the
  // stream costs the replays only.
  m_history = m_opts.history.enabled &&
              ensure_history_stream(m_sink.jetstream(), m_opts.history, m_opts.subject_prefix,
                                    m_opts.replicas, &error);
  if (m_opts.history.enabled && !m_history)
    fprintf(stderr, "kvnbridge: %s; going on without history\n", error.c_str());
  m_store.reset(new ImageStore(m_sink.bucket(), m_opts.store_ms));
  if (!open_lease() || !connect_feed()) return 1;
  for (const RecordName& r : m_opts.records)
    m_book.pin(natsbus::record_subject(m_opts.subject_prefix, r.service, r.key));
  // The first try: a bridge alone takes the lease at once and carries its
  // records from the start.
  lease_step();
  // The demands sent before the subscription reached the server are lost:
  // consumers repeat theirs (keeps, joins again while they wait).
  if (!m_sink.flush(5000)) fprintf(stderr, "kvnbridge: NATS did not confirm the subscription\n");
  if (m_active)
    printf("kvnbridge carrying %zu records\n", m_carried.size());
  else
    printf("kvnbridge standing by for set %s\n", m_opts.set_name.c_str());
  fflush(stdout);

  int notify_fd = -1;
  const bool have_fd = m_consumer.get_notify_socket(&notify_fd) == RT_NO_ERROR && notify_fd >= 0;
  int64_t next_beat = steady_ms();
  int64_t next_housekeeping = next_beat + kHousekeepingMs;
  for (;;) {
    int64_t now = steady_ms();
    const int64_t wait =
        std::max<int64_t>(0, std::min({next_beat - now, next_housekeeping - now,
                                       m_lease->next_at() - now, int64_t(have_fd ? 1000 : 50)}));
    pollfd fds[3] = {
        {m_signal_fd, POLLIN, 0}, {m_inbox.fd(), POLLIN, 0}, {have_fd ? notify_fd : -1, POLLIN, 0}};
    const int n = poll(fds, 3, static_cast<int>(wait));
    if (m_stopping || (n > 0 && (fds[0].revents & POLLIN))) break;
    if (n > 0 && (fds[1].revents & POLLIN)) take_demands();
    if (!have_fd || (n > 0 && (fds[2].revents & (POLLIN | POLLERR | POLLHUP)))) {
      m_now_ms = steady_ms();
      if (m_consumer.dispatch(0) == RT_E_SHUTDOWN) {
        fprintf(stderr, "kvnbridge: the consumer shut down\n");
        m_failed = true;
        break;
      }
    }
    // Also when a batch was cut short by fencing: its records are
    // cancelled now.
    if (steady_ms() >= m_lease->next_at() || (!m_active && !m_carried.empty())) {
      const bool was_active = m_active;
      lease_step();
      if (m_active && !was_active) {
        printf("kvnbridge carrying %zu records\n", m_carried.size());
        fflush(stdout);
        next_beat = steady_ms() + m_opts.heartbeat_ms;
      }
    }
    now = steady_ms();
    if (now >= next_beat) {
      heartbeat();
      next_beat = now + m_opts.heartbeat_ms;
    }
    if (now >= next_housekeeping) {
      for (const std::string& subject : m_book.expire(now)) give_up(subject);
      // Images the feed has gone quiet on since their last put.
      for (auto& carried : m_carried) store(carried.second, now, false);
      if (m_history && m_checkpoints.due(now)) checkpoint();
      next_housekeeping = now + kHousekeepingMs;
    }
  }
  // The last image of every record reaches the bucket, due or not.
  for (auto& carried : m_carried) store(carried.second, steady_ms(), true);
  m_consumer.disconnect(false);
  if (!m_store->close(5000)) fprintf(stderr, "kvnbridge: the bucket did not take every image\n");
  if (!m_sink.flush(5000)) fprintf(stderr, "kvnbridge: NATS did not confirm the last frames\n");
  // Once the last images are in: a standby takes over at once rather than
  // after the lease time. Only our own revision is deleted, and only while
  // the lease is still ours by our clock.
  m_lease->fence(steady_ms());
  error.clear();
  if (m_lease->held() &&
      m_lease_bucket.release(m_lease_key, m_lease->revision(), &error) != LeaseBucket::Result::OK)
    fprintf(stderr, "kvnbridge: %s\n", error.c_str());
  return m_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  BridgeOptions opts;
  std::string error;
  switch (parse_bridge_options(std::vector<std::string>(argv + 1, argv + argc), &opts, &error)) {
    case ParseResult::HELP:
      fputs(bridge_usage().c_str(), stdout);
      return 0;
    case ParseResult::ERROR:
      fprintf(stderr, "kvnbridge: %s\nTry 'kvnbridge --help'.\n", error.c_str());
      return 2;
    case ParseResult::RUN:
      break;
  }

  // Before the log is opened: its post office reader is a thread too.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    perror("kvnbridge: signalfd");
    return 1;
  }

  if (!kvnwatch::apply_library_settings("kvnbridge", opts.feed, &error)) {
    fprintf(stderr, "kvnbridge: %s\n", error.c_str());
    close(signal_fd);
    return 2;
  }
  // The bridge reads the feed on the thread that publishes (direct
  // delivery): no hand-off between threads per message, which is most of
  // what a message costs between the feed and NATS. Properties that set
  // RT_DIRECT_DELIVERY themselves keep their choice.
  char direct[Pylon::MAX_PROPERTY_SIZE];
  if (Pylon::get_property("RT_DIRECT_DELIVERY", direct, nullptr) == 0)
    Pylon::set_property("RT_DIRECT_DELIVERY", "1");
  const int status = Bridge(opts, signal_fd).run();
  nats_Close();
  close(signal_fd);
  return status;
}
