// Encoding and decoding of captures.
#include "capture_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

namespace KVN {
namespace kvnfeed {

namespace {

const char KIND_HEADER = 'H';
const char KIND_RECORD = 'R';
const char KIND_MESSAGE = 'M';
const char KIND_END = 'E';
const size_t MAX_NAME = 255;

// Big-endian, most significant byte first, which is the order SpanReader::number reads back.
void put_u16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

void put_u32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (24 - 8 * i)));
}

void put_u64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (56 - 8 * i)));
}

// zlib's crc32 takes a uInt length, so a long span goes in chunks of at most 2^30 bytes, each
// continuing the running CRC; the result equals one CRC over the whole span.
uint32_t checksum(const unsigned char* p, size_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    const uInt step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = crc32(crc, p, step);
    p += step;
    n -= step;
  }
  return static_cast<uint32_t>(crc);
}

// Appends one entry: kind, length, payload, checksum.
void put_entry(std::string* out, char kind, const std::string& payload) {
  // start is taken before the kind byte, so the checksum covers kind, length and payload, the same
  // span decode_capture recomputes from the entry's offset; a 10-byte payload makes a 19-byte
  // entry (1 + 4 + 10 + 4).
  const size_t start = out->size();
  out->push_back(kind);
  put_u32(out, static_cast<uint32_t>(payload.size()));
  out->append(payload);
  put_u32(out, checksum(reinterpret_cast<const unsigned char*>(out->data() + start),
                        out->size() - start));
}

// Reads numbers and byte runs off a span; every read fails, and leaves the
// position alone, when fewer bytes are left than it needs.
class SpanReader {
 public:
  SpanReader(const unsigned char* p, size_t n) : m_p(p), m_n(n) {}
  // m_at never passes m_n, because every read checks left() before moving it.
  size_t left() const { return m_n - m_at; }
  size_t at() const { return m_at; }
  bool u8(uint8_t* v) {
    if (left() < 1) return false;
    *v = m_p[m_at++];
    return true;
  }
  bool u16(uint16_t* v) { return number(2, v); }
  bool u32(uint32_t* v) { return number(4, v); }
  bool u64(uint64_t* v) { return number(8, v); }
  // The pointer handed back points into the input itself, so it stays valid only as long as the
  // input does.
  bool bytes(size_t n, const unsigned char** v) {
    if (left() < n) return false;
    *v = m_p + m_at;
    m_at += n;
    return true;
  }
  bool text(size_t n, std::string* v) {
    const unsigned char* p = nullptr;
    if (!bytes(n, &p)) return false;
    v->assign(reinterpret_cast<const char*>(p), n);
    return true;
  }

 private:
  template <typename T>
  bool number(size_t n, T* v) {
    if (left() < n) return false;
    T x = 0;
    // Accumulates most significant byte first: bytes 01 02 read as a u16 give ((0 << 8) | 1) << 8
    // | 2 = 258.
    for (size_t i = 0; i < n; ++i) x = static_cast<T>((x << 8) | m_p[m_at + i]);
    m_at += n;
    *v = x;
    return true;
  }

  const unsigned char* m_p;
  size_t m_n;
  size_t m_at = 0;
};

}  // namespace

uint64_t capture_time_from_stamp(uint64_t stamp) {
  // Seconds sit in the high 32 bits and microseconds in the low 32: a stamp of 2 seconds and 500
  // microseconds gives 2,000,500.
  return (stamp >> 32) * 1000000 + (stamp & 0xFFFFFFFFu);
}

// ---- Encoding --------------------------------------------------------------------

CaptureEncoder::CaptureEncoder(uint64_t start_us, const std::string& origin, std::string* out) {
  // Six magic bytes plus the two-byte version make the CAPTURE_PREAMBLE_SIZE bytes ahead of the
  // first entry.
  out->append(CAPTURE_MAGIC, sizeof CAPTURE_MAGIC);
  put_u16(out, CAPTURE_VERSION);
  std::string payload;
  put_u64(&payload, start_us);
  // The origin is cut to 65535 bytes so its length fits the u16 field the decoder reads.
  const std::string text = origin.substr(0, std::numeric_limits<uint16_t>::max());
  put_u16(&payload, static_cast<uint16_t>(text.size()));
  payload += text;
  put_entry(out, KIND_HEADER, payload);
}

int64_t CaptureEncoder::record(const std::string& service, const std::string& key,
                               std::string* out) {
  // An empty service is accepted; once finish() has run no record is added, since nothing may
  // follow the end entry.
  if (key.empty() || key.size() > MAX_NAME || service.size() > MAX_NAME || m_finished) return -1;
  const auto found = m_ids.find({service, key});
  // A pair seen before returns its id without writing a second record entry, which the decoder
  // would refuse as declared twice.
  if (found != m_ids.end()) return found->second;
  // Ids come from the map's size, so they run 0, 1, 2 in first-seen order, the order
  // decode_capture requires.
  const uint32_t id = static_cast<uint32_t>(m_ids.size());
  std::string payload;
  put_u32(&payload, id);
  // One length byte is enough because the check above bounds service and key to 255 bytes.
  payload.push_back(static_cast<char>(service.size()));
  payload += service;
  payload.push_back(static_cast<char>(key.size()));
  payload += key;
  put_entry(out, KIND_RECORD, payload);
  m_ids.emplace(std::make_pair(service, key), id);
  return id;
}

bool CaptureEncoder::message(uint32_t record, uint64_t time_us, const RT_Message& msg,
                             std::string* out) {
  // Ids are dense from 0, so comparing against the count is enough to reject one never handed out.
  if (record >= m_ids.size() || m_finished) return false;
  const size_t body = msg.size();
  // The record id (4 bytes) and time (8 bytes) precede the body; the whole payload must stay
  // within what the decoder accepts.
  if (body + 12 > CAPTURE_MAX_PAYLOAD) return false;
  std::string payload;
  put_u32(&payload, record);
  put_u64(&payload, time_us);
  payload.resize(12 + body);
  unsigned int written = 0;
  // The body is serialized straight into the payload after its 12-byte prefix; *out is touched
  // only after serialize succeeds with exactly msg.size() bytes, so a failure leaves it unchanged.
  if (msg.serialize(&payload[12], &written) != RT_NO_ERROR || written != body) return false;
  put_entry(out, KIND_MESSAGE, payload);
  ++m_messages;
  return true;
}

void CaptureEncoder::finish(std::string* out) {
  // A second call writes nothing, so the end entry appears at most once.
  if (m_finished) return;
  m_finished = true;
  std::string payload;
  // The decoder compares these counts with the record and message entries it actually read.
  put_u32(&payload, static_cast<uint32_t>(m_ids.size()));
  put_u64(&payload, m_messages);
  put_entry(out, KIND_END, payload);
}

// ---- Decoding --------------------------------------------------------------------

bool decode_capture(const void* data, size_t len, Capture* out, std::string* error) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // A null buffer is read as empty, which then fails the magic check.
  if (bytes == nullptr) len = 0;
  SpanReader in(bytes, len);
  const unsigned char* magic = nullptr;
  uint16_t version = 0;
  if (!in.bytes(sizeof CAPTURE_MAGIC, &magic) ||
      memcmp(magic, CAPTURE_MAGIC, sizeof CAPTURE_MAGIC) != 0) {
    *error = "not a capture: it does not start with \"KVNCAP\"";
    return false;
  }
  if (!in.u16(&version)) {
    *error = "cut short in the version";
    return false;
  }
  if (version != CAPTURE_VERSION) {
    *error = "capture version " + std::to_string(version) + ", this program reads version " +
             std::to_string(CAPTURE_VERSION);
    return false;
  }

  Capture cap;
  std::set<std::pair<std::string, std::string>> names;
  bool have_header = false;
  bool ended = false;
  RT_Message scratch;
  for (size_t index = 0; in.left() > 0; ++index) {
    const size_t offset = in.at();
    const std::string where =
        "entry " + std::to_string(index) + " at offset " + std::to_string(offset) + ": ";
    // Anything after the end entry, even a single byte, is refused on the pass after it.
    if (ended) {
      *error = where + std::to_string(in.left()) + " bytes after the end entry";
      return false;
    }
    uint8_t kind = 0;
    uint32_t length = 0;
    const unsigned char* payload = nullptr;
    uint32_t stated = 0;
    if (!in.u8(&kind) || !in.u32(&length)) {
      *error = where + "cut short in its kind and length";
      return false;
    }
    // The length is bounded before the payload is read, so a damaged length is reported as too
    // large rather than as cut short.
    if (length > CAPTURE_MAX_PAYLOAD) {
      *error = where + "states " + std::to_string(length) + " bytes, more than an entry holds";
      return false;
    }
    if (!in.bytes(length, &payload) || !in.u32(&stated)) {
      *error = where + "cut short (" + std::to_string(length) + " bytes stated, " +
               std::to_string(len - offset) + " left with its kind, length and checksum)";
      return false;
    }
    // 5 is the kind byte plus the four length bytes; the checksum is recomputed over the raw input
    // from the entry's offset, the same span put_entry covered.
    if (checksum(bytes + offset, 5 + static_cast<size_t>(length)) != stated) {
      *error = where + "checksum does not match (damaged)";
      return false;
    }
    // This comes after the checksum, so a damaged first entry is reported as damage rather than as
    // out of order.
    if (!have_header && kind != KIND_HEADER) {
      *error = where + "the header entry must come first";
      return false;
    }
    SpanReader p(payload, length);
    const std::string name = std::string("'") + static_cast<char>(kind) + "' entry ";
    switch (kind) {
      case KIND_HEADER: {
        uint16_t n = 0;
        if (have_header) {
          *error = where + "a second header entry";
          return false;
        }
        // Fixed-layout payloads must be used up exactly: bytes left over count as the wrong size.
        if (!p.u64(&cap.start_us) || !p.u16(&n) || !p.text(n, &cap.origin) || p.left() != 0) {
          *error = where + name + "of the wrong size";
          return false;
        }
        have_header = true;
        break;
      }
      case KIND_RECORD: {
        uint32_t id = 0;
        uint8_t sn = 0, kn = 0;
        CaptureRecord r;
        if (!p.u32(&id) || !p.u8(&sn) || !p.text(sn, &r.service) || !p.u8(&kn) ||
            !p.text(kn, &r.key) || p.left() != 0) {
          *error = where + name + "of the wrong size";
          return false;
        }
        // Requiring ids 0, 1, 2 in order makes each id its index in cap.records, which message
        // entries and CaptureMessage::record rely on.
        if (id != cap.records.size()) {
          *error = where + "record " + std::to_string(id) + " out of order (expected " +
                   std::to_string(cap.records.size()) + ")";
          return false;
        }
        if (r.key.empty()) {
          *error = where + "record " + std::to_string(id) + " has an empty key";
          return false;
        }
        if (!names.insert({r.service, r.key}).second) {
          *error = where + "record " + r.service + " " + r.key + " declared twice";
          return false;
        }
        cap.records.push_back(std::move(r));
        break;
      }
      case KIND_MESSAGE: {
        CaptureMessage m;
        const unsigned char* body = nullptr;
        if (!p.u32(&m.record) || !p.u64(&m.time_us)) {
          *error = where + name + "of the wrong size";
          return false;
        }
        if (m.record >= cap.records.size()) {
          *error = where + "message of record " + std::to_string(m.record) +
                   ", which was not declared before";
          return false;
        }
        // The body is the rest of the payload; it is decoded into scratch only to check it, and is
        // kept as the raw bytes.
        const size_t n = p.left();
        p.bytes(n, &body);
        if (n == 0 || scratch.deserialize(body, static_cast<unsigned int>(n)) != RT_NO_ERROR) {
          *error = where + "message body of " + std::to_string(n) + " bytes does not decode";
          return false;
        }
        m.body.assign(reinterpret_cast<const char*>(body), n);
        cap.messages.push_back(std::move(m));
        break;
      }
      case KIND_END: {
        uint32_t records = 0;
        uint64_t messages = 0;
        if (!p.u32(&records) || !p.u64(&messages) || p.left() != 0) {
          *error = where + name + "of the wrong size";
          return false;
        }
        if (records != cap.records.size() || messages != cap.messages.size()) {
          *error = where + "the end states " + std::to_string(records) + " records and " +
                   std::to_string(messages) + " messages, the capture holds " +
                   std::to_string(cap.records.size()) + " and " +
                   std::to_string(cap.messages.size());
          return false;
        }
        ended = true;
        break;
      }
      default:
        *error = where + "unknown kind " + std::to_string(kind);
        return false;
    }
  }
  // Only input that ends right after the version gets here without a header, because any other
  // first entry fails inside the loop.
  if (!have_header) {
    *error = "cut short: no header entry";
    return false;
  }
  if (!ended) {
    *error = "cut short: no end entry after " + std::to_string(cap.messages.size()) +
             " messages (was the writer stopped before it finished?)";
    return false;
  }
  *out = std::move(cap);
  return true;
}

}  // namespace kvnfeed
}  // namespace KVN
