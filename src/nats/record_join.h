// The consumer's side of the fan-out for one record, apart from any I/O: a
// RecordJoin is fed what arrives for the record (frames on its subject, the
// answer of a bucket read), the passing of time and the coming and going of
// the bridge, and says what to deliver to the application (messages tagged
// with the client's server tag, in the order a feed server would send them)
// and what to ask of NATS (a "join" demand, a bucket read, the end of the
// subscription).
//
// The rules, per record: while waiting for an image, frames are kept; the
// first image frame is delivered as the image and the kept frames after it
// follow in order. Live at sequence n, frame n+1 is delivered, older ones
// are dropped (duplicates, other consumers' join images), a newer one is a
// gap: a stale status, then waiting again with a new join, and the next
// image newer than n freshens the record. A consumer that waits longer than
// its join timeout reads the record's bucket entry and delivers it as a stale
// image ("No answer from the bridge"), joining again at that interval. A
// bridge gone silent marks the record stale ("No bridge on NATS"); its
// return makes every record that is not live join again. A closed frame is
// delivered and ends the record; a snapshot ends with its complete image,
// flagged closed as a feed server's snapshot is.
//
// Threads: a RecordJoin belongs to whoever holds its session's lock; plain
// state, no locks of its own.
#ifndef KVN_NATS_RECORD_JOIN_H
#define KVN_NATS_RECORD_JOIN_H

#include "bus_frame.h"

#include <tavo/detail/RT_Message>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace KVN {
namespace natsbus {

// Stale reasons of the records a consumer reads from NATS.
extern const char* const STALE_NO_BRIDGE;  // "No bridge on NATS"
extern const char* const STALE_NO_ANSWER;  // "No answer from the bridge"
extern const char* const STALE_GAP;        // "Updates lost on NATS"

// The most frames kept while waiting for an image; older ones are dropped
// past it (the image then comes after them, or their loss is a gap).
const size_t MAX_KEPT_FRAMES = 4096;

// What one call asks of the session. Accumulates over calls until cleared.
struct JoinStep {
  std::vector<RT_Message> deliver;  // to the application, in order
  bool join = false;                // publish "join" on the record's demand subject
  bool bucket_get = false;          // read the bucket entry; hand it to bucket_image()
  bool done = false;                // the stream ended: unsubscribe, forget the record

  void clear() {
    deliver.clear();
    join = bucket_get = done = false;
  }
};

class RecordJoin {
 public:
  // tag: the server tag of the client's request; key: the record's key, set
  // on what is delivered; snapshot: one image and done.
  RecordJoin(int tag, std::string key, bool snapshot, int join_timeout_ms);

  // The subscription is in place: join.
  void start(int64_t now_ms, JoinStep* out);
  // A frame from the record's subject.
  void frame(const BusFrame& f, int64_t now_ms, JoinStep* out);
  // The answer of a bucket read: the entry's frame, or null for none.
  void bucket_image(const BusFrame* f, int64_t now_ms, JoinStep* out);
  // Time passed: a join timeout that is due asks for a bucket read and a
  // new join.
  void tick(int64_t now_ms, JoinStep* out);
  // The bridge fell silent / is heard again.
  void bridge_lost(int64_t now_ms, JoinStep* out);
  void bridge_back(int64_t now_ms, JoinStep* out);

  int tag() const { return m_tag; }
  const std::string& key() const { return m_key; }
  bool snapshot() const { return m_snapshot; }
  // Live: holding an image that is up to date with the bus.
  bool live() const { return m_state == LIVE; }
  bool ended() const { return m_state == ENDED; }
  // The sequence of the last frame delivered (0 before any).
  uint64_t sequence() const { return m_seq; }
  // When tick() next has something to do (INT64_MAX: never).
  int64_t next_due_ms() const;

 private:
  enum State { WAITING, LIVE, ENDED };

  // The message of f tagged and keyed for the application.
  RT_Message tagged(const RT_Message& m) const;
  // A stale status of the record with reason text.
  RT_Message stale_status(const char* reason) const;
  // Delivers an image of sequence seq (flagged stale with stale_reason when
  // not null), then, when live, the kept frames after it.
  void deliver_image(const RT_Message& image, uint64_t seq, const char* stale_reason,
                     int64_t now_ms, JoinStep* out);
  // The live rules for one frame.
  void live_frame(const BusFrame& f, int64_t now_ms, JoinStep* out);
  // Marks the record stale (an empty stale image when none was delivered),
  // goes back to waiting and joins again.
  void lose(const char* reason, uint64_t min_image, int64_t now_ms, JoinStep* out);
  void join(int64_t now_ms, JoinStep* out);
  void end(JoinStep* out);

  int m_tag;
  std::string m_key;
  bool m_snapshot;
  int m_join_timeout_ms;
  State m_state = WAITING;
  bool m_has_image = false;  // an image (or a stale empty one) was delivered
  bool m_stale = false;      // the last word delivered marks the record stale
  uint64_t m_seq = 0;        // the sequence of the last frame delivered
  uint64_t m_min_image = 0;  // while waiting: the oldest image frame that freshens
  int64_t m_next_join_ms = 0;
  std::deque<BusFrame> m_kept;  // frames kept while waiting
};

// The silence of the bridge as a consumer sees it: heartbeats heard, and
// when their absence means the bridge is gone (3 intervals, 5 s before the
// first heartbeat).
class BridgeWatch {
 public:
  enum Event { NONE, LOST, BACK };

  explicit BridgeWatch(int64_t start_ms) : m_last_ms(start_ms) {}
  // A heartbeat (instance, interval_ms) at now_ms: BACK when the bridge was
  // lost or this is a new instance, else NONE.
  Event heard(uint64_t instance, uint32_t interval_ms, int64_t now_ms);
  // LOST once when the silence has lasted too long, else NONE.
  Event check(int64_t now_ms);
  bool alive() const { return m_alive; }
  // When check() could next report a loss.
  int64_t deadline_ms() const;

 private:
  int64_t m_last_ms;
  uint32_t m_interval_ms = 0;  // 0 before the first heartbeat
  uint64_t m_instance = 0;
  bool m_alive = true;  // presumed until the first deadline passes
};

}  // namespace natsbus
}  // namespace KVN

#endif
