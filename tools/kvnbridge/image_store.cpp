#include "image_store.h"

#include <cstdio>

namespace KVN {
namespace kvnbridge {

using natsbus::nats_error_text;

namespace {
// Between two tries of a write the bucket refused.
const std::chrono::milliseconds kRetry(250);
}  // namespace

ImageStore::ImageStore(kvStore* kv, int store_ms)
    : m_kv(kv), m_interval(std::chrono::milliseconds(store_ms)), m_writer([this] { run(); }) {}

void ImageStore::note(const std::string& key, Pending p) {
  const auto it = m_pending.find(key);
  if (it != m_pending.end()) {
    // Already waiting for its turn: the newer content takes its place.
    it->second = std::move(p);
    return;
  }
  Clock::time_point due = Clock::now();
  const auto last = m_written.find(key);
  if (last != m_written.end()) {
    if (last->second + m_interval > due)
      due = last->second + m_interval;
    else
      m_written.erase(last);  // long ago: no longer holds anything back
  }
  m_pending.emplace(key, std::move(p));
  m_due.emplace(due, key);
  if (m_due.begin()->second == key) m_wake.notify_one();
}

void ImageStore::put(const std::string& key, std::string frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  note(key, Pending{std::move(frame), false});
}

void ImageStore::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  note(key, Pending{std::string(), true});
}

void ImageStore::discard() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pending.clear();
  m_due.clear();
  ++m_discards;
}

bool ImageStore::write(const std::string& key, const Pending& p, std::string* why) {
  natsStatus s = NATS_OK;
  if (p.remove) {
    s = kvStore_Delete(m_kv, key.c_str());
  } else {
    uint64_t revision = 0;
    s = kvStore_Put(&revision, m_kv, key.c_str(), p.frame.data(), static_cast<int>(p.frame.size()));
  }
  if (s == NATS_OK) return true;
  *why = nats_error_text(s);
  return false;
}

void ImageStore::failed(const std::string& key, Pending p, const std::string& why) {
  const Clock::time_point now = Clock::now();
  if (now - m_logged >= kRetry) {
    const std::string more =
        m_unlogged == 0 ? std::string() : " (and " + std::to_string(m_unlogged) + " more failed)";
    fprintf(stderr, "kvnbridge: cannot %s the image of %s: %s%s; trying again\n",
            p.remove ? "delete" : "store", key.c_str(), why.c_str(), more.c_str());
    m_logged = now;
    m_unlogged = 0;
  } else {
    ++m_unlogged;
  }
  if (m_pending.count(key) != 0) return;  // a newer one waits already
  p.retry = true;
  m_pending.emplace(key, std::move(p));
  m_due.emplace(now + kRetry, key);
}

void ImageStore::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_closing && (m_due.empty() || Clock::now() >= m_close_by)) break;
    if (m_due.empty()) {
      m_wake.wait(lock);
      continue;
    }
    const Clock::time_point due = m_due.begin()->first;
    const std::string key = m_due.begin()->second;
    // Closing writes what is pending at once, but a failed write still
    // waits its retry interval (no storm against a bucket that refuses).
    if ((!m_closing || m_pending.at(key).retry) && due > Clock::now()) {
      m_wake.wait_until(lock, m_closing ? std::min(due, m_close_by) : due);
      continue;
    }
    m_due.erase(m_due.begin());
    const auto it = m_pending.find(key);
    Pending p = std::move(it->second);
    m_pending.erase(it);
    // Counted from the start of the write: an image put while this one is
    // being written waits its turn like any other.
    m_written[key] = Clock::now();
    lock.unlock();
    const unsigned discards = m_discards;
    std::string why;
    const bool ok = write(key, p, &why);
    lock.lock();
    // A write discarded while it was under way is not tried again.
    if (!ok && discards == m_discards) failed(key, std::move(p), why);
  }
  if (!m_pending.empty()) {
    fprintf(stderr, "kvnbridge: %zu images not written to the bucket in time\n", m_pending.size());
    m_failed = true;
  }
}

bool ImageStore::close(int timeout_ms) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_writer.joinable()) return !m_failed;
    m_closing = true;
    m_close_by = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  m_wake.notify_one();
  m_writer.join();
  return !m_failed;
}

}  // namespace kvnbridge
}  // namespace KVN
