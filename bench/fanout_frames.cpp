// The bridge's frames kept, stored, stamped again and counted for the
// fan-out benchmark (fanout_frames.h).
#include "fanout_frames.h"

#include <bus_frame.h>
#include <feed_sim.h>
#include <write_stamp.h>

#include "bench_report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

using namespace KVN;
using namespace KVN::kvnfeed;
using namespace KVN::natsbus;

namespace kvn_bench {

// The trailing * matches exactly one subject token, so a FrameCounter subscribed to this pattern
// sees every record subject under the KVN1 service at once.
const char kService[] = "KVN1";
const char kSubjects[] = "kvn.KVN1.*";

namespace {
// Frames kept from a bridge run for the bare publisher to send again.
const size_t kKeptFrames = 5000;
}  // namespace

NatsConnectionPtr connect_nats(const std::string& url, bool send_asap) {
  NatsLogin login;
  login.urls.push_back(url);
  login.send_asap = send_asap;
  std::string error;
  NatsConnectionPtr conn = nats_connect(login, &error);
  if (!conn) fprintf(stderr, "fanout: NATS: %s\n", error.c_str());
  return conn;
}

// Lengths and stamp place are written in host byte order, which read_frames expects. The result is
// the stream state, so a failed open or write gives false. For example, a 10-byte subject and a
// 200-byte frame take 4+10+4+200+8+8 = 234 bytes.
bool write_frames(const std::string& path, const std::vector<KeptFrame>& frames) {
  std::ofstream out(path, std::ios::binary);
  auto put = [&out](const void* p, size_t n) { out.write(static_cast<const char*>(p), n); };
  for (const KeptFrame& f : frames) {
    const uint32_t ls = static_cast<uint32_t>(f.subject.size()),
                   lb = static_cast<uint32_t>(f.bytes.size());
    const int64_t at = f.stamp_at, len = static_cast<int64_t>(f.stamp_len);
    put(&ls, 4), put(f.subject.data(), ls), put(&lb, 4), put(f.bytes.data(), lb);
    put(&at, 8), put(&len, 8);
  }
  return static_cast<bool>(out);
}

std::vector<KeptFrame> read_frames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<KeptFrame> frames;
  auto take = [&in](std::string* s) {
    uint32_t n = 0;
    // A length over 1 MiB is treated like a short read, as the end of usable data. A damaged file
    // then yields the frames before it rather than a huge allocation.
    if (!in.read(reinterpret_cast<char*>(&n), 4) || n > (1u << 20)) return false;
    s->resize(n);
    return static_cast<bool>(in.read(&(*s)[0], n));
  };
  // Reading stops at the first frame whose subject, bytes or stamp fields cannot be read whole, so
  // a truncated last frame is dropped.
  for (KeptFrame f; take(&f.subject) && take(&f.bytes);) {
    int64_t at = 0, len = 0;
    if (!in.read(reinterpret_cast<char*>(&at), 8) || !in.read(reinterpret_cast<char*>(&len), 8))
      break;
    // A stamp place that does not lie inside the frame's bytes is cleared, not rejected. For
    // example, at 190 with len 20 on 200 bytes fails (210 > 200), so the frame is kept without a
    // stamp and restamp never writes past its end.
    const bool fits = at >= 0 && len > 0 && static_cast<uint64_t>(at + len) <= f.bytes.size();
    f.stamp_at = fits ? at : -1;
    f.stamp_len = fits ? static_cast<size_t>(len) : 0;
    frames.push_back(f);
  }
  return frames;
}

void restamp(KeptFrame& f) {
  if (f.stamp_at < 0) return;
  char digits[32];
  // The clock is zero-padded to the stamp's own width, so the frame's length never changes.
  const int n =
      snprintf(digits, sizeof digits, "%0*" PRId64, static_cast<int>(f.stamp_len), mono_ns());
  // When the clock needs more digits than the width, n differs from stamp_len and the frame keeps
  // its old stamp.
  if (n == static_cast<int>(f.stamp_len)) memcpy(&f.bytes[f.stamp_at], digits, f.stamp_len);
}

double average_bytes(const std::vector<KeptFrame>& frames) {
  double sum = 0;
  for (const KeptFrame& f : frames) sum += f.bytes.size();
  return frames.empty() ? 0.0 : sum / frames.size();
}

FrameCounter::FrameCounter(const std::string& url) : m_conn(connect_nats(url)) {
  natsSubscription* raw = nullptr;
  if (m_conn && natsConnection_Subscribe(&raw, m_conn.get(), kSubjects, on_msg, this) == NATS_OK)
    m_sub.reset(raw);
  // The -1 limits lift libnats's pending caps, so a fast blast is queued rather than dropped as a
  // slow consumer.
  if (m_sub) natsSubscription_SetPendingLimits(m_sub.get(), -1, -1);
  // The subscription is on the server before anything is published.
  if (m_sub) natsConnection_FlushTimeout(m_conn.get(), 5000);
}

uint64_t FrameCounter::wait(uint64_t count, int64_t silence_ns, int64_t give_up_ns) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lk(m_mutex);
    const int64_t now = mono_ns();
    // Silence only ends the wait once a frame has come, so a bridge that is slow to start is
    // waited for until give_up_ns.
    if (m_updates >= count || now >= give_up_ns || (m_updates > 0 && now - m_last_ns >= silence_ns))
      return m_updates;
  }
}

uint64_t FrameCounter::count() {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_updates;
}

double FrameCounter::rate() {
  std::lock_guard<std::mutex> lk(m_mutex);
  // Counts the intervals between arrivals: 1001 frames arriving over 0.5 s give 1000 / 0.5 = 2000
  // frames/s. Fewer than two frames give 0.
  return m_updates > 1 && m_last_ns > m_first_ns ? static_cast<double>(m_updates - 1) * 1e9 /
                                                       static_cast<double>(m_last_ns - m_first_ns)
                                                 : 0;
}

std::vector<KeptFrame> FrameCounter::kept() {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_kept;
}

void FrameCounter::on_msg(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  NatsMsgPtr msg(m);
  static_cast<FrameCounter*>(closure)->take(m);
}

void FrameCounter::take(natsMsg* m) {
  const char* data = natsMsg_GetData(m);
  const size_t len = static_cast<size_t>(natsMsg_GetDataLength(m));
  // Byte 1 of the frame header holds its kind. Only update frames at least a header long are
  // counted or kept.
  if (len < BUS_FRAME_HEADER_SIZE || data[1] != static_cast<char>(FrameKind::UPDATE)) return;
  const int64_t now = mono_ns();
  std::lock_guard<std::mutex> lk(m_mutex);
  if (m_updates++ == 0) m_first_ns = now;
  m_last_ns = now;
  // Counting continues after the first kKeptFrames are kept.
  if (m_kept.size() < kKeptFrames) keep(natsMsg_GetSubject(m), data, len);
}

void FrameCounter::keep(const char* subject, const char* data, size_t len) {
  KeptFrame f;
  f.subject = subject;
  f.bytes.assign(data, len);
  BusFrame frame;
  std::string why;
  if (decode_frame(data, len, &frame, &why)) {
    const RT_Field stamp = frame.message.get(SIM_DEFAULT_WRITE_STAMP_FID);
    if (stamp.size > 0) {
      // The stamp is found by searching the raw bytes for the decoded field's text, taking the
      // last match. Frames that do not decode, or have no stamp, are kept with stamp_at -1.
      const size_t at = f.bytes.rfind(std::string(stamp.ptr, static_cast<size_t>(stamp.size)));
      if (at != std::string::npos) {
        f.stamp_at = static_cast<long>(at);
        f.stamp_len = static_cast<size_t>(stamp.size);
      }
    }
  }
  m_kept.push_back(std::move(f));
}

}  // namespace kvn_bench
