// The communication thread's read path over a pre-compressed stream of a
// million typical update messages, fed from memory in socket-sized reads
// (2049 bytes): block splitting, inflating, framing, decoding each body into
// an RT_Message and queuing it, beside bare zlib inflate of the same block
// payloads in the same run. Prints messages per second for both, the ratio,
// and where the read path's time goes (inflate and framing alone, then the
// decoding, then the queue).
//
// The anchor calls zlib directly: the same zlib the library links.
#include <tavo/detail/RT_Message>
#include <tavo/private/MessageQueue>
#include <tavo/private/StreamCodec>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace KVN;

namespace {

const int kMessages = 1000000;
const int kRuns = 5;  // the best of these is reported

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Updates as a feed sends them: a server tag, no key, 3 to 7 changed fields
// of prices, sizes and times.
std::string make_stream(size_t* plain_size) {
  std::mt19937 gen(42);
  auto rng = [&gen] { return static_cast<unsigned>(gen()); };
  StreamWriter w;
  w.set_compression(true);
  std::string out;
  const int fids[] = {22, 25, 6, 30, 31, 32, 1025, 3855};
  for (int i = 0; i < kMessages; ++i) {
    RT_Message m;
    m.set_tag(1 + static_cast<int>(rng() % 500));
    const int n = 3 + static_cast<int>(rng() % 5);
    for (int f = 0; f < n; ++f) {
      char v[32];
      const int fid = fids[f];
      if (fid == 1025)
        std::snprintf(v, sizeof v, "%02u:%02u:%02u", rng() % 24, rng() % 60, rng() % 60);
      else if (fid == 30 || fid == 31 || fid == 32)
        std::snprintf(v, sizeof v, "%u", rng() % 100000);
      else
        std::snprintf(v, sizeof v, "%u.%02u", 10 + rng() % 200, rng() % 100);
      m.append(fid, v);
    }
    w.append_message(RT_RESP_MSG, m);
    // A server writes what it has every few messages.
    if (i % 16 == 15) {
      *plain_size += w.pending_messages().size();
      w.cut_blocks();
    }
  }
  *plain_size += w.pending_messages().size();
  w.cut_blocks();
  return std::string(w.output().begin(), w.output().end());
}

// Bare inflate of every payload with a synchronising flush into one reused
// buffer: the least any reader must do. Returns the bytes produced.
size_t bare_inflate(const std::string& stream) {
  z_stream zs = z_stream();
  if (inflateInit(&zs) != Z_OK) std::abort();
  static unsigned char out[1 << 16];
  size_t total = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(stream.data());
  const unsigned char* e = p + stream.size();
  while (p < e) {
    const BlockHeader h = get_block_header(p);
    zs.next_in = const_cast<unsigned char*>(p + 2);
    zs.avail_in = h.length;
    do {
      zs.next_out = out;
      zs.avail_out = sizeof out;
      inflate(&zs, Z_SYNC_FLUSH);
      total += sizeof out - zs.avail_out;
    } while (zs.avail_out == 0);
    p += 2 + h.length;
  }
  inflateEnd(&zs);
  return total;
}

enum Stage { FRAMING, DECODE, QUEUE };

// The read path up to stage; returns the messages taken. Each body is
// decoded into a spare entry, as the connection does; messages handed to the
// queue are taken out and handed back as spares between reads, outside the
// timed part, as the application's dispatch does on its own thread.
size_t read_path(const std::string& stream, Stage stage, double* seconds) {
  StreamReader reader(client_stream_limits());
  reader.begin_stream();
  MessageQueue queue;
  QueuedMsgs_t spares;
  size_t count = 0;
  double timed = 0;
  for (size_t pos = 0; pos < stream.size(); pos += STREAM_MAX_BLOCK_SIZE) {
    const size_t n = std::min<size_t>(STREAM_MAX_BLOCK_SIZE, stream.size() - pos);
    const double t0 = now_s();
    std::memcpy(reader.input_space(n), stream.data() + pos, n);  // what the socket read does
    reader.commit_input(n);
    if (reader.unpack_blocks() != 0) std::abort();
    const clock_type arrival = clock_type::current();  // one stamp per read, as the connection does
    StreamMessage m;
    QueuedMsgs_t batch;  // queued together, as the connection does with one read's messages
    while (reader.front_message(&m) == 1) {
      if (stage != FRAMING) {
        QueuedMsg& entry = queue.next_spare(spares);
        if (entry->deserialize(m.body, static_cast<unsigned>(m.length)) != RT_NO_ERROR)
          std::abort();
        entry.set_enqueue_time(arrival);
        if (stage == QUEUE) batch.splice(batch.end(), spares, spares.begin());
      }
      reader.pop_message();
      ++count;
    }
    if (!batch.empty()) queue.push_all(batch, batch.size());
    timed += now_s() - t0;
    QueuedMsgs_t taken;
    queue.pop_all(taken);
    queue.recycle(taken);
  }
  *seconds = timed;
  return count;
}

}  // namespace

int main() {
  size_t plain = 0;
  const std::string stream = make_stream(&plain);
  std::printf("stream: %d messages, %zu bytes of messages, %zu bytes compressed (%.2fx)\n",
              kMessages, plain, stream.size(), double(plain) / stream.size());

  double best_bare = 1e9, best[3] = {1e9, 1e9, 1e9};
  for (int run = 0; run < kRuns; ++run) {
    const double t0 = now_s();
    const size_t out = bare_inflate(stream);
    best_bare = std::min(best_bare, now_s() - t0);
    if (out != plain) {
      std::fprintf(stderr, "bare inflate gave %zu bytes, expected %zu\n", out, plain);
      return 1;
    }
    for (Stage s : {FRAMING, DECODE, QUEUE}) {
      double secs = 0;
      if (read_path(stream, s, &secs) != static_cast<size_t>(kMessages)) {
        std::fprintf(stderr, "read path lost messages\n");
        return 1;
      }
      best[s] = std::min(best[s], secs);
    }
  }
  const double rate = kMessages / best[QUEUE];
  std::printf("bare zlib inflate          %8.1f ms  %12.0f msgs/s\n", best_bare * 1e3,
              kMessages / best_bare);
  std::printf("read path: inflate+framing %8.1f ms  %12.0f msgs/s\n", best[FRAMING] * 1e3,
              kMessages / best[FRAMING]);
  std::printf("read path: + decode        %8.1f ms  %12.0f msgs/s\n", best[DECODE] * 1e3,
              kMessages / best[DECODE]);
  std::printf("read path: + queue (whole) %8.1f ms  %12.0f msgs/s\n", best[QUEUE] * 1e3, rate);
  std::printf("ratio whole read path / bare inflate: %.2f (aim <= 1.5)\n", best[QUEUE] / best_bare);
  std::printf("ratio inflate+framing / bare inflate: %.2f\n", best[FRAMING] / best_bare);
  return 0;
}
