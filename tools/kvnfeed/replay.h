// Recorded streams for the benchmarks: a server's block stream made once
// and replayed as fast as a socket (or a reader in memory) takes it. A
// recording is the raw bytes of compressed blocks (2-byte headers and
// payloads) forming one zlib stream that starts with its own header, so it
// can follow an uncompressed handshake on a fresh connection. It holds
// `messages` update messages ('R') of the synthetic market, for the
// instruments of one service in turn, instrument i carrying server tag
// i + 1, and ends on a message boundary.
//
// Threads: the functions keep no state; any thread.
#ifndef KVN_TOOLS_KVNFEED_REPLAY_H
#define KVN_TOOLS_KVNFEED_REPLAY_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace KVN {
namespace kvnfeed {

struct RecordingSpec {
  std::string service = "KVN1";
  int instruments = 100;
  uint64_t seed = 1;
  size_t messages = 1000000;
  int level = -1;  // zlib's compression level
  // Messages per synchronising flush: what a live server, writing in
  // bursts, would put in one write.
  size_t messages_per_flush = 32;
};

// The recording, or "" when the recording asked for is unusable (no instruments, no
// messages) or deflate fails.
std::string make_recording(const RecordingSpec& spec);

// Whole-file reading and writing; false with the reason in *error.
bool read_recording(const std::string& path, std::string* bytes, std::string* error);
bool write_recording(const std::string& path, const std::string& bytes, std::string* error);

}  // namespace kvnfeed
}  // namespace KVN

#endif
