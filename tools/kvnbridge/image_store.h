// Writing the records' images into the key-value bucket off the publishing
// thread. put() and remove() only note what the bucket is to hold under a
// key; a writer thread of this class's own writes it. A record's image is
// written at most once per store_ms: an image not yet written is replaced by
// a later one (so the last image is always the one written in the end), and
// a removal replaces a write not yet made. A write the bucket refuses (a
// server restarting, a cluster choosing a new leader for the bucket) is
// tried again every retry interval until it succeeds or a newer one takes
// its place. Publishing frames never waits for the bucket.
//
// Threads: put(), remove(), discard() and close() from one thread (the one that
// dispatches the consumer); the writer thread is the store's own.
#ifndef KVN_TOOLS_KVNBRIDGE_IMAGE_STORE_H
#define KVN_TOOLS_KVNBRIDGE_IMAGE_STORE_H

#include <nats_handles.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace KVN {
namespace kvnbridge {

class ImageStore {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the writer on kv, which must outlive the store.
  ImageStore(kvStore* kv, int store_ms);
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;
  ~ImageStore() { close(0); }

  // The bucket is to hold frame under key.
  void put(const std::string& key, std::string frame);
  // The bucket is to hold nothing under key.
  void remove(const std::string& key);
  // Forgets every write not yet made (a bridge that lost its lease writes
  // no more; a write under way ends).
  void discard();

  // Writes everything not yet written, whatever its time, for at most
  // timeout_ms, then stops the writer. false when writes were left undone
  // (the last try of one failed, or the time ran out).
  bool close(int timeout_ms);

 private:
  struct Pending {
    std::string frame;
    bool remove = false;
    bool retry = false;  // failed before: waits its time even while closing
  };

  void run();
  // Notes what key is to hold, due no earlier than store_ms after its last
  // write. Under m_mutex.
  void note(const std::string& key, Pending p);
  // One write to the bucket; false with the reason when it failed. Without
  // m_mutex.
  bool write(const std::string& key, const Pending& p, std::string* why);
  // A failed write of key, to be tried again unless a newer one is pending;
  // logged at most once per retry interval. Under m_mutex.
  void failed(const std::string& key, Pending p, const std::string& why);

  kvStore* const m_kv;
  const Clock::duration m_interval;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::unordered_map<std::string, Pending> m_pending;            // by key
  std::multimap<Clock::time_point, std::string> m_due;           // keys of m_pending by due time
  std::unordered_map<std::string, Clock::time_point> m_written;  // last write of each key
  bool m_closing = false;
  Clock::time_point m_close_by;
  unsigned m_discards = 0;     // discard() calls so far
  bool m_failed = false;       // a write was left undone
  Clock::time_point m_logged;  // when a failed write was last logged
  unsigned m_unlogged = 0;     // failed writes since
  std::thread m_writer;
};

}  // namespace kvnbridge
}  // namespace KVN

#endif
