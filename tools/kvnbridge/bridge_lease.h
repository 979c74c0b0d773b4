// Which of several kvnbridge processes for one record set publishes: the
// one holding the set's lease, an entry in a JetStream key-value bucket whose
// max age is the lease time. The holder renews the entry against the
// revision it holds every third of the lease time; the others try to create
// it every few hundred milliseconds, which succeeds once the entry expired
// (the holder died) or was deleted (it stopped cleanly). nats-server 2.9 has
// no time to live per key: the bucket's max age is the lease time.
//
// Two parts: BridgeLease makes the decisions (when to try, when to renew,
// when a holder must stop: fencing) from results and times the caller passes
// in (milliseconds of a steady clock, so tests step them), with no I/O;
// LeaseBucket is the thin layer of key-value calls.
//
// Fencing: a holder counts its lease from the moment it sent its last
// successful renewal (the server stores the entry, and starts its max age,
// after that), and gives it up a safety margin before the lease time ends,
// so it has stopped publishing before the entry can expire and another take
// over.
//
// Threads: both belong to the bridge's main thread (LeaseBucket's calls wait
// for the server, at most the wait given to open()).
#ifndef KVN_TOOLS_KVNBRIDGE_BRIDGE_LEASE_H
#define KVN_TOOLS_KVNBRIDGE_BRIDGE_LEASE_H

#include <nats_handles.h>

#include <cstdint>
#include <string>

namespace KVN {
namespace kvnbridge {

class BridgeLease {
 public:
  using Millis = int64_t;

  // lease_ms: the bucket's max age. The margin is a sixth of it, renewals
  // come every third, a standby tries every retry_ms (and a failed renewal
  // is tried again after it).
  BridgeLease(Millis lease_ms, Millis retry_ms);

  enum class Step {
    WAIT,    // nothing due
    CREATE,  // a standby's try: create the entry
    RENEW,   // the holder's renewal: update against revision()
  };
  // What is due at now.
  Step due(Millis now) const;
  // When the next step is due, or the held lease must be given up.
  Millis next_at() const;

  // The entry was created (sent at sent_at): held, at revision.
  void acquired(Millis sent_at, uint64_t revision);
  // The entry could not be created (another holds it, or no answer).
  void not_acquired(Millis now);
  // The renewal sent at sent_at stored revision.
  void renewed(Millis sent_at, uint64_t revision);
  // The entry no longer holds our revision (another took it, or it
  // expired): the lease is lost at once.
  void lost(Millis now);
  // The renewal got no answer: tried again after retry_ms; fencing decides
  // when the lease is given up.
  void renew_failed(Millis now);
  // Gives the lease up when it was held and is no longer safe at now (no
  // renewal in lease time minus the margin); true when it did so.
  bool fence(Millis now);

  // Whether the lease is held (fence() not yet due, not lost).
  bool held() const { return m_held; }
  // The revision held (0 when none).
  uint64_t revision() const { return m_revision; }
  Millis margin_ms() const { return m_margin_ms; }

 private:
  const Millis m_lease_ms;
  const Millis m_margin_ms;
  const Millis m_renew_ms;
  const Millis m_retry_ms;
  bool m_held = false;
  uint64_t m_revision = 0;
  Millis m_safe_until = 0;  // while held: publishing stops at this time
  Millis m_next = 0;        // the next try or renewal
};

// The key-value calls behind a lease.
class LeaseBucket {
 public:
  enum class Result {
    OK,
    MOVED,   // the entry holds another revision, or none
    FAILED,  // no answer, or another error (logged in *error)
  };

  // Opens the bucket on conn (which must outlive it), or makes it (one
  // value per key, max age lease_ms, replicas copies); every call waits at most
  // wait_ms. *lease_ms becomes the bucket's own max age when it exists
  // with another. false with the reason.
  bool open(natsConnection* conn, const std::string& bucket, int replicas, int64_t* lease_ms,
            int64_t wait_ms, std::string* error);

  // Creates key with value (when missing, expired or deleted); OK with the
  // entry's revision, MOVED when it exists.
  Result create(const std::string& key, const std::string& value, uint64_t* revision,
                std::string* error);
  // Updates key to value if it still holds revision; OK with the new one.
  Result update(const std::string& key, const std::string& value, uint64_t* revision,
                std::string* error);
  // Deletes key if it still holds revision (a delete marker, as the bucket's
  // own delete writes, sent with the expected revision).
  Result release(const std::string& key, uint64_t revision, std::string* error);

 private:
  // Whether the connection is up: while it is not, calls fail at once
  // rather than wait for an answer that cannot come.
  bool connected(std::string* error) const;

  natsConnection* m_conn = nullptr;
  std::string m_bucket;
  natsbus::JsContextPtr m_js;
  natsbus::KvStorePtr m_kv;
};

// The set name's key in the lease bucket: bytes keys cannot hold written as
// in the image bucket (=HH).
std::string lease_key(const std::string& set_name);

// The lease entry's value: the holder's bus id (16 hex digits), its host and
// its process id, for people reading the bucket.
std::string lease_value(uint64_t instance);

}  // namespace kvnbridge
}  // namespace KVN

#endif
