// Block and message framing of the feed stream: unpacking and inflating what
// a server sends, cutting (and for a server, compressing) what is written.
#include <tavo/detail/RT_Message>
#include <tavo/detail/rt_errno>
#include <tavo/private/RT_Request>
#include <tavo/private/StreamCodec>
#include <tavo/private/logging>
#include <tavo/utils/numeric>
#include <tavo/utils/ostream>

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <sstream>

namespace KVN {

namespace {

// One mebibyte, 1 << 20 = 1048576 bytes, the unit of the client's stream limits.
const size_t kMiB = size_t(1) << 20;

// Input bytes the compressing writer hands deflate per synchronising flush:
// it starts here, halves when a flush overflows its block and doubles while
// blocks stay well short of full.
const size_t kInitialChunk = 8192;
// Halving from 8192 goes 4096, 2048, 1024 and then stops at 512.
const size_t kMinChunk = 512;
// Doubling from 8192 goes 16384, 32768 and then stops at 65536.
const size_t kMaxChunk = 65536;
// What one deflate call may take (its input count is 32 bits).
const size_t kMaxCutChunk = size_t(1) << 30;
// What the writer's buffers keep once drained: a burst of requests (a large
// bulk request encodes megabytes at once) would otherwise hold its peak for
// the connection's life.
const size_t kWriterKeepBytes = size_t(64) << 10;

}  // namespace

// Each message body and each inflated block may be at most 1 MiB. The inflated stream may buffer
// one full body, its header and 4 MiB more, that is 1048576 + RT_MSG_HEADER_SIZE + 4194304 bytes.
StreamLimits client_stream_limits() {
  StreamLimits l;
  l.max_body = kMiB;
  l.max_block_output = kMiB;
  l.max_buffered = l.max_body + RT_MSG_HEADER_SIZE + 4 * kMiB;
  return l;
}

// These are the client limits, except that message_prefix_size is asked with requests set, so
// extended request messages are read with their 4-byte version prefix.
StreamLimits request_stream_limits() {
  StreamLimits l = client_stream_limits();
  l.requests = true;
  return l;
}

// Inflates size bytes onto out in rounds of output room. It returns 0 on success, RT_E_LIMIT once
// more than max_output bytes came out, or zlib's code. Bytes already committed stay in out on
// failure. A size of 0 returns 0 without touching strm.
int zlib_inflate(z_stream_s* strm, const void* data, unsigned size, DynBuffer& out,
                 size_t max_output) {
  if (size == 0) return 0;
  strm->next_in = static_cast<Bytef*>(const_cast<void*>(data));
  strm->avail_in = size;
  // Room per round is 8 output bytes per input byte, so a 100-byte block gets 800 bytes of room
  // each round.
  const size_t step = size_t(8) * size;
  size_t produced = 0;
  for (;;) {
    // One byte of room past the limit tells "exactly at the limit" from
    // "would pass it".
    const size_t left = max_output - produced;
    // Example: max_output 1000, produced 900 and step 800 give left 100 and room 101. If inflate
    // fills all 101 bytes, produced becomes 1001 and the limit check fires.
    const size_t room = left < step ? left + 1 : step;
    strm->next_out = out.reserve_write(room);
    strm->avail_out = static_cast<uInt>(room);
    const int rc = inflate(strm, Z_SYNC_FLUSH);
    const size_t got = room - strm->avail_out;
    out.commit_write(got);
    produced += got;
    if (produced > max_output) {
      TAVO_ERROR("inflate failed; e: " << RT_E_LIMIT << ", desc: inflated block over " << max_output
                                       << " bytes\n");
      return RT_E_LIMIT;
    }
    // All input is used and inflate made no progress. This happens after a round that exactly
    // filled its room, and it is success.
    if (rc == Z_BUF_ERROR && strm->avail_in == 0 && got == 0) break;
    // Z_STREAM_END is nonzero too, so a stream that ends is returned as an error here.
    if (rc != Z_OK) {
      TAVO_ERROR("inflate failed; e: " << rc << ", desc: " << (strm->msg ? strm->msg : "") << "\n");
      return rc;
    }
    // inflate stops short of filling the output only when it has used all
    // its input.
    if (strm->avail_out != 0) break;
  }
  return 0;
}

// ---- StreamReader -------------------------------------------------------------

StreamReader::StreamReader(const StreamLimits& limits) : m_limits(limits), m_zs(new z_stream_s()) {}

// The inflate state is only released when begin_stream set it up.
StreamReader::~StreamReader() {
  if (m_z_active) inflateEnd(m_zs.get());
}

// Drops buffered raw and inflated bytes, clears the sticky error and starts a fresh inflater. It
// must be called before feeding a new connection. It returns inflateInit's code.
int StreamReader::begin_stream() {
  clear();
  m_error = 0;
  if (m_z_active) inflateEnd(m_zs.get());
  *m_zs = z_stream_s();
  const int rc = inflateInit(m_zs.get());
  m_z_active = rc == Z_OK;
  // The stream lasts as long as the connection, so its check value (a sum
  // over every inflated byte, compared only at the end of the stream) would
  // be computed for nothing; a stream that does end is an error either way.
  if (m_z_active) inflateValidate(m_zs.get(), 0);
  return rc;
}

// Returns Z_STREAM_ERROR when no inflater is active, otherwise inflateEnd's code.
int StreamReader::end_stream() {
  clear();
  if (!m_z_active) return Z_STREAM_ERROR;
  m_z_active = false;
  return inflateEnd(m_zs.get());
}

// Lets a caller receive straight into the raw buffer. The bytes count only after commit_input and
// are unpacked only by the next unpack_blocks.
unsigned char* StreamReader::input_space(size_t n) {
  return m_raw.reserve_write(n);
}

void StreamReader::commit_input(size_t n) {
  m_raw.commit_write(n);
}

// Moves every complete block from the raw buffer into the message stream, inflating compressed
// payloads, and leaves a partial trailing block for later input. The first error sticks: later
// calls return it at once until begin_stream.
int StreamReader::unpack_blocks() {
  if (m_error != 0) return m_error;
  const unsigned char* p = m_raw.data();
  size_t left = m_raw.size();
  size_t consumed = 0;
  while (left >= STREAM_BLOCK_HEADER_SIZE) {
    const BlockHeader h = get_block_header(p);
    // Written as a subtraction so that a large header length cannot overflow a sum. A block whose
    // payload has not fully arrived waits.
    if (left - STREAM_BLOCK_HEADER_SIZE < h.length) break;
    const unsigned char* payload = p + STREAM_BLOCK_HEADER_SIZE;
    // How much the message stream may still grow before max_buffered; 0 once it is at or over the
    // limit.
    const size_t room =
        m_limits.max_buffered > m_stream.size() ? m_limits.max_buffered - m_stream.size() : 0;
    int rc = 0;
    if (h.compressed) {
      // The limit is the tighter of the two, so with 300 KiB of room left a compressed block may
      // inflate to at most 300 KiB.
      rc = zlib_inflate(m_zs.get(), payload, h.length, m_stream,
                        std::min(room, m_limits.max_block_output));
    } else if (h.length > room) {
      TAVO_ERROR("message stream over " << m_limits.max_buffered << " bytes\n");
      rc = RT_E_LIMIT;
    } else {
      m_stream.append(payload, h.length);
    }
    if (rc != 0) {
      m_error = rc;
      break;
    }
    p += STREAM_BLOCK_HEADER_SIZE + h.length;
    left -= STREAM_BLOCK_HEADER_SIZE + h.length;
    consumed += STREAM_BLOCK_HEADER_SIZE + h.length;
  }
  // Only whole blocks that were handled are dropped; a block that failed stays in the raw buffer.
  m_raw.erase(consumed);
  return m_error;
}

// Copies n bytes in and unpacks at once; n of 0 only retries unpacking.
int StreamReader::feed(const void* data, size_t n) {
  if (n > 0) {
    std::memcpy(input_space(n), data, n);
    commit_input(n);
  }
  return unpack_blocks();
}

// Returns 0 while the front message is incomplete, 1 with msg filled, or RT_E_LIMIT. The body
// limit is checked from the header alone, so an oversized message is refused before its body
// arrives. msg->body points into the stream buffer.
int StreamReader::front_message(StreamMessage* msg) const {
  if (m_stream.size() < RT_MSG_HEADER_SIZE) return 0;
  const MessageHeader h = get_message_header(m_stream.data());
  if (h.length > m_limits.max_body) {
    TAVO_ERROR("message body of " << h.length << " bytes over the limit of " << m_limits.max_body
                                  << "\n");
    return RT_E_LIMIT;
  }
  const size_t prefix = message_prefix_size(h.type, m_limits.requests);
  // length counts only the body, so the wait is for the header, the prefix and the body. The
  // subtraction form avoids overflow.
  if (m_stream.size() - RT_MSG_HEADER_SIZE < prefix + h.length) return 0;
  const unsigned char* p = m_stream.data() + RT_MSG_HEADER_SIZE;
  msg->type = h.type;
  msg->ext_version = prefix != 0 ? getuint32be(p) : 0;
  msg->body = p + prefix;
  msg->length = h.length;
  return 1;
}

// Must follow a front_message that returned 1. The size checks are asserts only, so in release
// builds a wrong call erases whatever is there.
void StreamReader::pop_message() {
  assert(m_stream.size() >= RT_MSG_HEADER_SIZE);
  const MessageHeader h = get_message_header(m_stream.data());
  const size_t total =
      RT_MSG_HEADER_SIZE + message_prefix_size(h.type, m_limits.requests) + h.length;
  assert(m_stream.size() >= total);
  m_stream.erase(total);
}

// Leaves the inflater and the sticky error as they are; begin_stream handles those.
void StreamReader::clear() {
  m_raw.clear();
  m_stream.clear();
}

// ---- StreamWriter -------------------------------------------------------------

StreamWriter::StreamWriter() : m_zs(new z_stream_s()), m_chunk(kInitialChunk) {}

StreamWriter::~StreamWriter() {
  if (m_z_active) deflateEnd(m_zs.get());
}

// Takes effect at the next cut_blocks. The level is only read when deflate is first set up, so a
// new level on an active stream waits until reset.
void StreamWriter::set_compression(bool on, int level, FlushMode mode) {
  m_compress = on;
  m_level = level;
  m_mode = mode;
}

// Reserves the largest size, lets serialize write behind the header, then writes the header with
// the count actually written. On a serialize failure nothing is committed.
int StreamWriter::append_message(unsigned char type, const RT_Message& msg) {
  const size_t size = msg.size();
  if (size > RT_MAX_MSG_BODY) return RT_E_INVAL;
  unsigned char* dst = m_pending.reserve_write(size + RT_MSG_HEADER_SIZE);
  unsigned written = 0;
  const int rc = msg.serialize(dst + RT_MSG_HEADER_SIZE, &written);
  if (rc != 0) return rc;
  put_message_header(dst, type, written);
  m_pending.commit_write(RT_MSG_HEADER_SIZE + written);
  return 0;
}

// Extended requests carry a 4-byte big-endian version between header and body. The auth token's
// byte range in the pending buffer is recorded so that dumps can mask it.
int StreamWriter::append_request(const RT_RequestRep& req) {
  const bool extended = req.is_extended_req();
  const size_t head = RT_MSG_HEADER_SIZE + (extended ? 4 : 0);
  const size_t size = req.size();
  if (size > RT_MAX_MSG_BODY) return RT_E_INVAL;
  unsigned char* dst = m_pending.reserve_write(size + head);
  unsigned written = 0;
  const int rc = req.serialize(dst + head, &written);
  if (rc != 0) return rc;
  put_message_header(dst, extended ? RT_REQ_EXT_MSG : RT_REQ_MSG, written);
  if (extended) setint32be(dst + RT_MSG_HEADER_SIZE, static_cast<int>(RT_REQ_EXT_VERSION));
  // The token is the last text of the body.
  if (!req.auth_token.empty()) {
    // end is where the body will stop once committed. Example: 100 pending bytes and head +
    // written of 60 give end 160, and a 12-byte token gives [148, 160).
    const size_t end = m_pending.size() + head + written;
    m_pending_secrets.emplace_back(end - req.auth_token.size(), end);
  }
  m_pending.commit_write(head + written);
  return 0;
}

// A zero-length body writes the header alone.
int StreamWriter::append_raw(unsigned char type, const void* body, size_t length) {
  if (length > RT_MAX_MSG_BODY) return RT_E_INVAL;
  unsigned char* dst = m_pending.reserve_write(length + RT_MSG_HEADER_SIZE);
  put_message_header(dst, type, static_cast<unsigned>(length));
  if (length > 0) std::memcpy(dst + RT_MSG_HEADER_SIZE, body, length);
  m_pending.commit_write(length + RT_MSG_HEADER_SIZE);
  return 0;
}

void StreamWriter::append_block(const void* payload, unsigned length, bool compressed) {
  assert(length <= STREAM_MAX_BLOCK_PAYLOAD);
  unsigned char* dst = m_output.reserve_write(STREAM_BLOCK_HEADER_SIZE + length);
  put_block_header(dst, length, compressed);
  if (length > 0) std::memcpy(dst + STREAM_BLOCK_HEADER_SIZE, payload, length);
  m_output.commit_write(STREAM_BLOCK_HEADER_SIZE + length);
}

// Without compression, splits the pending messages into blocks of at most
// STREAM_MAX_BLOCK_PAYLOAD. Secret ranges are first mapped to their output offsets, then the
// pending buffer is emptied.
int StreamWriter::cut_blocks() {
  if (m_compress) return cut_compressed();
  const unsigned char* p = m_pending.data();
  size_t left = m_pending.size();
  // Pending offset 0 lands at out_base + the block headers before it.
  const size_t out_base = m_output.size();
  for (const auto& r : m_pending_secrets) {
    const auto out_pos = [out_base](size_t pending_pos, bool end) {
      // An end on a block boundary belongs to the block before it.
      const size_t blocks = (end ? pending_pos - 1 : pending_pos) / STREAM_MAX_BLOCK_PAYLOAD + 1;
      return out_base + pending_pos + blocks * STREAM_BLOCK_HEADER_SIZE;
    };
    m_output_secrets.emplace_back(out_pos(r.first, false), out_pos(r.second, true));
  }
  m_pending_secrets.clear();
  while (left > 0) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(left, STREAM_MAX_BLOCK_PAYLOAD));
    append_block(p, n, false);
    p += n;
    left -= n;
  }
  m_pending.clear();
  m_pending.release_excess(kWriterKeepBytes);
  return 0;
}

// Continues one deflate stream across cuts until reset. Each call sync-flushes, so every byte
// written so far can be inflated by the reader, and each call's output goes into a block of its
// own.
int StreamWriter::cut_compressed() {
  z_stream_s* zs = m_zs.get();
  if (!m_z_active) {
    *zs = z_stream_s();
    const int rc = deflateInit(zs, m_level);
    if (rc != Z_OK) return rc;
    m_z_active = true;
  }
  const size_t out_base = m_output.size();
  // Compressed output has no byte mapping to the input, so a cut holding any secret masks all
  // output it produces.
  const bool secret = !m_pending_secrets.empty();
  m_pending_secrets.clear();
  const unsigned char* in = m_pending.data();
  size_t left = m_pending.size();
  bool flushing = false;  // the last flush did not fit its block
  while (left > 0 || flushing) {
    if (!flushing) {
      // FLUSH_PER_CUT feeds up to 1 GiB per call, usually all pending bytes with one flush. Other
      // modes feed the adaptive chunk.
      const size_t take = std::min(left, m_mode == FLUSH_PER_CUT ? kMaxCutChunk : m_chunk);
      zs->next_in = const_cast<Bytef*>(in);
      zs->avail_in = static_cast<uInt>(take);
      in += take;
      left -= take;
    }
    // A full block is reserved, but only the header and produced bytes are committed.
    unsigned char* block = m_output.reserve_write(STREAM_MAX_BLOCK_SIZE);
    zs->next_out = block + STREAM_BLOCK_HEADER_SIZE;
    zs->avail_out = STREAM_MAX_BLOCK_PAYLOAD;
    const int rc = deflate(zs, Z_SYNC_FLUSH);
    // Z_BUF_ERROR: nothing was left to flush, which is no failure.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // Pending input is dropped. Blocks already committed by this cut stay in the output.
      m_pending.clear();
      return rc;
    }
    const unsigned produced = STREAM_MAX_BLOCK_PAYLOAD - zs->avail_out;
    if (produced > 0) {
      put_block_header(block, produced, true);
      m_output.commit_write(STREAM_BLOCK_HEADER_SIZE + produced);
    }
    // A full block means the flush may be unfinished, so the next round takes no new input and
    // collects the rest into another block. Example: a chunk of 8192 halves to 4096 on overflow
    // and doubles to 16384 when a block is under half full.
    flushing = zs->avail_out == 0;
    if (flushing)
      m_chunk = std::max(kMinChunk, m_chunk / 2);
    else if (produced < STREAM_MAX_BLOCK_PAYLOAD / 2)
      m_chunk = std::min(kMaxChunk, m_chunk * 2);
  }
  m_pending.clear();
  m_pending.release_excess(kWriterKeepBytes);
  // The range covers every byte this cut appended.
  if (secret) m_output_secrets.emplace_back(out_base, m_output.size());
  return 0;
}

// Drops n sent bytes and shifts secret ranges down by n. Ranges sent in full are dropped and
// ranges sent in part are clipped, so [10, 30) with n 20 becomes [0, 10).
void StreamWriter::consume_output(size_t n) {
  m_output.erase(n);
  m_output.release_excess(kWriterKeepBytes);
  Ranges kept;
  for (const auto& r : m_output_secrets)
    if (r.second > n) kept.emplace_back(r.first > n ? r.first - n : 0, r.second - n);
  m_output_secrets.swap(kept);
}

// Hex dump of the first min(n, max, output size) bytes, with each byte inside a secret range shown
// as '*'.
std::string StreamWriter::dump_output(size_t n, size_t max) const {
  const size_t shown = std::min({n, max, m_output.size()});
  std::string bytes(reinterpret_cast<const char*>(m_output.data()), shown);
  for (const auto& r : m_output_secrets)
    for (size_t i = r.first; i < r.second && i < shown; ++i) bytes[i] = '*';
  std::ostringstream os;
  os << hex_dump(bytes.data(), bytes.size(), 0, max);
  return os.str();
}

// Empties every buffer and range and ends deflate, so the next compressed cut starts a new stream
// at chunk 8192. The compression settings are kept.
void StreamWriter::reset() {
  m_pending_secrets.clear();
  m_output_secrets.clear();
  m_pending.clear();
  m_output.clear();
  if (m_z_active) deflateEnd(m_zs.get());
  m_z_active = false;
  m_chunk = kInitialChunk;
}

}  // namespace KVN
