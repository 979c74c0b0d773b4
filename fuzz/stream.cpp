// A peer's byte stream through the block and message reader, from memory:
// the first input byte picks how the rest is cut into reads, every complete
// message is taken and its body decoded as the connection would ('R' and
// 'C' as messages, 'Q' and 'V' as requests). The reader must never hold
// more than its limits, must make progress on every message it reports, and
// must keep an error once it reported one.
#include <tavo/Logger>
#include <tavo/detail/RT_Message>
#include <tavo/private/RT_Request>
#include <tavo/private/StreamCodec>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Small limits keep each run fast while every limit stays reachable.
KVN::StreamLimits fuzz_limits() {
  KVN::StreamLimits l;
  l.max_body = 70000;
  l.max_block_output = 256 * 1024;
  l.max_buffered = l.max_body + KVN::RT_MSG_HEADER_SIZE + 2 * l.max_block_output;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (KVN::Logger::log_level(KVN::TAVO_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  // Read sizes of 1 .. 2049 bytes, as one socket read gives at most; the
  // low bit reads the stream as a server reads a client's (with 'V' frames
  // carrying their version word) or as the library reads a server's.
  const size_t read_size = 1 + (static_cast<size_t>(data[0]) * 2049) / 256;
  KVN::StreamLimits limits = fuzz_limits();
  limits.requests = (data[0] & 1) != 0;
  ++data;
  --size;

  KVN::StreamReader reader(limits);
  reader.begin_stream();
  int kept = 0;
  for (size_t pos = 0; pos < size; pos += read_size) {
    const size_t n = size - pos < read_size ? size - pos : read_size;
    std::memcpy(reader.input_space(n), data + pos, n);
    reader.commit_input(n);
    const int rc = reader.unpack_blocks();
    check(reader.message_stream().size() <= limits.max_buffered);
    if (kept != 0) {
      // The failure is kept: nothing more is read.
      check(rc == kept);
      break;
    }
    kept = rc;
    if (rc == 0) check(reader.raw_input().size() < KVN::STREAM_MAX_BLOCK_SIZE);

    KVN::StreamMessage m;
    for (;;) {
      const size_t before = reader.message_stream().size();
      const int f = reader.front_message(&m);
      if (f != 1) {
        check(f == 0 || f == KVN::RT_E_LIMIT);
        break;
      }
      check(m.length <= limits.max_body);
      if (m.type == KVN::RT_RESP_MSG || m.type == KVN::RT_CTRL_MSG) {
        KVN::RT_Message msg;
        msg.deserialize(m.body, static_cast<unsigned>(m.length));
      } else if (m.type == KVN::RT_REQ_MSG) {
        KVN::RT_RequestRep req;
        req.deserialize(m.body, static_cast<unsigned>(m.length));
      } else if (m.type == KVN::RT_REQ_EXT_MSG) {
        KVN::RT_RequestRep req;
        req.deserialize_ext(m.body, static_cast<unsigned>(m.length), m.ext_version);
      }
      reader.pop_message();
      check(reader.message_stream().size() < before);
    }
  }
  reader.end_stream();
  return 0;
}
