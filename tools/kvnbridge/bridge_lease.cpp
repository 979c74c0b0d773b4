/*
 * Implements the lease logic in two layers that share no state. BridgeLease is a clock-driven
 * state machine with no I/O: the caller asks due() what to do at a time, performs the matching
 * create or update through LeaseBucket, and reports the outcome back through acquired,
 * not_acquired, renewed, lost or renew_failed. fence() is checked on its own to drop a held lease
 * whose last renewal is too old. open() sets the connection, JetStream context and store that
 * create, update and release then use, and each of those calls first checks that the connection is
 * up.
 */
#include "bridge_lease.h"

#include "nats_sink.h"

#include <nats_subject.h>

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace KVN {
namespace kvnbridge {

using namespace natsbus;

namespace {
const int64_t kNanosPerMilli = 1000000;
}  // namespace

// Worked example: lease_ms 3000 gives a margin of 500 and a renewal every 1000. lease_ms 2 gives a
// margin of 0 and a renewal every max(1, 0) = 1, so renewals never come every 0 ms.
BridgeLease::BridgeLease(Millis lease_ms, Millis retry_ms)
    : m_lease_ms(lease_ms),
      m_margin_ms(lease_ms / 6),
      m_renew_ms(std::max<Millis>(1, lease_ms / 3)),
      m_retry_ms(retry_ms) {}

// m_next starts at 0, so a fresh object reports CREATE at once for any now of 0 or more.
BridgeLease::Step BridgeLease::due(Millis now) const {
  if (now < m_next) return Step::WAIT;
  return m_held ? Step::RENEW : Step::CREATE;
}

BridgeLease::Millis BridgeLease::next_at() const {
  // While held, this is the earlier of the next renewal and the fence time. A caller sleeping
  // until next_at() therefore wakes in time to fence even when failed renewals keep pushing m_next
  // by retry_ms. Example: lease 3000, renewal sent at 0: next 1000, safe until 2500, so 1000 is
  // returned.
  return m_held ? std::min(m_next, m_safe_until) : m_next;
}

void BridgeLease::acquired(Millis sent_at, uint64_t revision) {
  m_held = true;
  // m_held is set first because renewed() ignores calls while the lease is not held.
  renewed(sent_at, revision);
}

void BridgeLease::not_acquired(Millis now) {
  m_next = now + m_retry_ms;
}

void BridgeLease::renewed(Millis sent_at, uint64_t revision) {
  // A renewal answer arriving after fence() or lost() has no effect, so it cannot revive a lease
  // that was given up.
  if (!m_held) return;
  m_revision = revision;
  // Worked example: sent_at 10000, lease 3000, margin 500 gives a safe time until 12500 and the
  // next renewal at 11000. Counting from the send time, not from the answer, keeps the holder's
  // deadline no later than the server's expiry.
  m_safe_until = sent_at + m_lease_ms - m_margin_ms;
  m_next = sent_at + m_renew_ms;
}

void BridgeLease::lost(Millis now) {
  m_held = false;
  m_revision = 0;
  m_next = now + m_retry_ms;
}

void BridgeLease::renew_failed(Millis now) {
  // m_safe_until is left unchanged, so repeated failures still reach fence() at the time set by
  // the last successful renewal.
  m_next = now + m_retry_ms;
}

bool BridgeLease::fence(Millis now) {
  // At now == m_safe_until the lease is already given up; the comparison is strict only below it.
  if (!m_held || now < m_safe_until) return false;
  lost(now);
  return true;
}

bool LeaseBucket::open(natsConnection* conn, const std::string& bucket, int replicas,
                       int64_t* lease_ms, int64_t wait_ms, std::string* error) {
  m_bucket = bucket;
  m_conn = conn;
  jsOptions opts;
  jsOptions_Init(&opts);
  opts.Wait = wait_ms;
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, conn, &opts);
  if (s != NATS_OK) {
    *error = "no JetStream: " + nats_error_text(s);
    return false;
  }
  m_js.reset(js);
  // One value per key, which lives for the lease time unless renewed.
  s = open_bucket(m_js.get(), bucket, replicas, *lease_ms * kNanosPerMilli, &m_kv);
  if (s != NATS_OK) {
    *error = "cannot open the lease bucket " + bucket + ": " + nats_error_text(s);
    return false;
  }
  kvStatus* status = nullptr;
  if (kvStore_Status(&status, m_kv.get()) == NATS_OK) {
    // JetStream reports the bucket's max age in nanoseconds; dividing by kNanosPerMilli drops any
    // sub-millisecond part.
    const int64_t ttl = kvStatus_TTL(status) / kNanosPerMilli;
    kvStatus_Destroy(status);
    // The existing bucket's max age wins. Example: a bucket that keeps entries 5000 ms, opened
    // with *lease_ms 3000, prints a warning and sets *lease_ms to 5000. A max age of 0 or less
    // means entries never expire, so no lease could ever lapse.
    if (ttl > 0 && ttl != *lease_ms) {
      fprintf(stderr,
              "kvnbridge: the lease bucket %s keeps entries %" PRId64
              " ms: the lease time is that, not %" PRId64 " ms\n",
              bucket.c_str(), ttl, *lease_ms);
      *lease_ms = ttl;
    } else if (ttl <= 0) {
      *error = "the lease bucket " + bucket + " keeps its entries for ever: it cannot hold leases";
      return false;
    }
  }
  return true;
}

LeaseBucket::Result LeaseBucket::create(const std::string& key, const std::string& value,
                                        uint64_t* revision, std::string* error) {
  if (!connected(error)) return Result::FAILED;
  const natsStatus s = kvStore_CreateString(revision, m_kv.get(), key.c_str(), value.c_str());
  if (s == NATS_OK) return Result::OK;
  kvEntry* raw = nullptr;
  // The entry is read back to tell the two failures apart. If it can be read, another process
  // holds it (MOVED). If not, create's own status is reported as FAILED and the caller retries
  // later.
  const natsStatus g = kvStore_Get(&raw, m_kv.get(), key.c_str());
  KvEntryPtr entry(raw);
  if (g == NATS_OK) return Result::MOVED;
  *error = "cannot create the lease " + key + ": " + nats_error_text(s);
  return Result::FAILED;
}

LeaseBucket::Result LeaseBucket::update(const std::string& key, const std::string& value,
                                        uint64_t* revision, std::string* error) {
  if (!connected(error)) return Result::FAILED;
  uint64_t next = 0;
  const natsStatus s =
      kvStore_UpdateString(&next, m_kv.get(), key.c_str(), value.c_str(), *revision);
  if (s == NATS_OK) {
    *revision = next;
    return Result::OK;
  }
  // Refused or unanswered: what the entry holds now tells which.
  kvEntry* raw = nullptr;
  // Example: we hold revision 7 and our update is lost in transit. A read showing revision 8 with
  // our own value means the server stored our update, so 8 is adopted and OK is returned. Revision
  // 8 with another value means the lease was taken (MOVED). A missing key means it expired or was
  // deleted (MOVED). Still 7, or a failed read, gives FAILED.
  const natsStatus g = kvStore_Get(&raw, m_kv.get(), key.c_str());
  KvEntryPtr entry(raw);
  if (g == NATS_NOT_FOUND) return Result::MOVED;
  if (g == NATS_OK) {
    const uint64_t now_rev = kvEntry_Revision(entry.get());
    // Our own renewal, stored though its answer was lost.
    if (now_rev != *revision && value == kvEntry_ValueString(entry.get())) {
      *revision = now_rev;
      return Result::OK;
    }
    if (now_rev != *revision) return Result::MOVED;
  }
  *error = "cannot renew the lease " + key + ": " + nats_error_text(s);
  return Result::FAILED;
}

LeaseBucket::Result LeaseBucket::release(const std::string& key, uint64_t revision,
                                         std::string* error) {
  if (!connected(error)) return Result::FAILED;
  // The key's subject in the stream behind the bucket. ExpectLastSubjectSeq makes the server
  // refuse the delete marker unless the key's last message is still at revision, so a late release
  // cannot delete a new holder's entry.
  const std::string subject = "$KV." + m_bucket + "." + key;
  natsMsg* raw = nullptr;
  natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, nullptr, 0);
  if (s != NATS_OK) {
    *error = "cannot release the lease " + key + ": " + nats_error_text(s);
    return Result::FAILED;
  }
  NatsMsgPtr msg(raw);
  s = natsMsgHeader_Set(msg.get(), "KV-Operation", "DEL");
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.ExpectLastSubjectSeq = revision;
  jsPubAck* ack = nullptr;
  // The publish is attempted only when setting the header succeeded; otherwise that header status
  // is the one reported.
  if (s == NATS_OK) s = js_PublishMsg(&ack, m_js.get(), msg.get(), &opts, nullptr);
  jsPubAck_Destroy(ack);
  if (s == NATS_OK) return Result::OK;
  *error = "cannot release the lease " + key + ": " + nats_error_text(s);
  return Result::FAILED;
}

bool LeaseBucket::connected(std::string* error) const {
  // Only a connection that is fully up counts; reconnecting and other states fail the call at
  // once.
  if (natsConnection_Status(m_conn) == NATS_CONN_STATUS_CONNECTED) return true;
  *error = "not connected to NATS";
  return false;
}

std::string lease_key(const std::string& set_name) {
  return bucket_key(set_name);
}

std::string lease_value(uint64_t instance) {
  char host[256] = {0};
  // One byte is held back so the name stays NUL-terminated even if gethostname truncates it. On
  // failure the name is emptied and written as "-".
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  char text[320];
  // The instance is written zero-padded to 16 hex digits, then the host and the process id.
  // Example: instance 0x1a on host h with pid 42 gives "000000000000001a h 42". This value is what
  // update() compares to recognise its own stored renewal.
  snprintf(text, sizeof text, "%016" PRIx64 " %s %ld", instance, host[0] ? host : "-",
           static_cast<long>(getpid()));
  return text;
}

}  // namespace kvnbridge
}  // namespace KVN
