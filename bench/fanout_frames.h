// The bridge's frames for the fan-out benchmark: the subjects they go on,
// a NATS connection made as the bridge makes its own, frames kept from a
// bridge run (in a file, for the bare libnats publisher to send again, with
// the place of their write stamp so that each can be stamped anew), and the
// subscriber that counts the update frames of a blast and keeps the first.
//
// Threads: the free functions on any thread. A FrameCounter is made and
// read on one thread; its libnats delivery thread feeds it under its mutex.
#ifndef KVN_BENCH_FANOUT_FRAMES_H
#define KVN_BENCH_FANOUT_FRAMES_H

#include <nats_client.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kvn_bench {

extern const char kService[];
// The bridge's record subjects under its default prefix.
extern const char kSubjects[];

// A connection to url; send_asap: each publication written at once
// (NatsLogin::send_asap), as kvnbridge's --nats-send asap does. Null with a
// message on stderr.
KVN::natsbus::NatsConnectionPtr connect_nats(const std::string& url, bool send_asap = false);

// A frame the bridge published, with where its stamp's digits are (none:
// stamp_at < 0).
struct KeptFrame {
  std::string subject, bytes;
  long stamp_at = -1;
  size_t stamp_len = 0;
};

// The kept frames as a file: per frame its subject, bytes and stamp place,
// each string with a 32-bit length before it.
bool write_frames(const std::string& path, const std::vector<KeptFrame>& frames);
std::vector<KeptFrame> read_frames(const std::string& path);
// Writes the clock into a frame's stamp digits, zero-padded to their width.
void restamp(KeptFrame& f);
// Their average size in bytes, 0 when there are none.
double average_bytes(const std::vector<KeptFrame>& frames);

// Counts the update frames arriving on the record subjects at one server
// (on libnats's delivery thread) and keeps the first ones.
class FrameCounter {
 public:
  explicit FrameCounter(const std::string& url);
  bool ok() const { return m_sub != nullptr; }

  // Waits until count update frames came, or for silence_ns after the last
  // one, or until give_up_ns; the number that came.
  uint64_t wait(uint64_t count, int64_t silence_ns, int64_t give_up_ns);
  uint64_t count();
  // Update frames per second from the first to the last.
  double rate();
  std::vector<KeptFrame> kept();

 private:
  static void on_msg(natsConnection*, natsSubscription*, natsMsg* m, void* closure);
  void take(natsMsg* m);
  // Keeps a frame, with the place of its stamp's digits when it has one.
  // Runs under m_mutex.
  void keep(const char* subject, const char* data, size_t len);

  KVN::natsbus::NatsConnectionPtr m_conn;
  KVN::natsbus::NatsSubscriptionPtr m_sub;
  std::mutex m_mutex;
  uint64_t m_updates = 0;
  int64_t m_first_ns = 0, m_last_ns = 0;
  std::vector<KeptFrame> m_kept;
};

}  // namespace kvn_bench

#endif
