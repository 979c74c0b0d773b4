// Captures: what a consumer received from a feed, kept for a later replay to
// any client (kvnwatch --export writes one, kvnfeed --capture serves one).
// A capture names its records and holds every message the consumer got for
// them, in the order it got them, each with its recorded time and in the
// library's own message wire encoding (RT_Message::serialize), so a replay
// hands a client the very messages, field for field and flag for flag.
//
// Layout (numbers big-endian, as on the feed):
//   magic "KVNCAP" (6 bytes), version (u16, CAPTURE_VERSION)
//   entries, each: kind (1 byte), payload length (u32), payload,
//                  CRC-32 (zlib's) of the kind, length and payload bytes
//     'H' header, first and once:   start (u64 microseconds since the Unix
//                                   epoch; 0: the first message's time),
//                                   origin length (u16) and origin text
//                                   (who wrote it, from where; free text)
//     'R' record, before any of its messages: id (u32, 0, 1, 2... in
//                                   order), service length (u8) and
//                                   service, key length (u8) and key (not
//                                   empty); one entry per (service, key)
//     'M' message: record id (u32), recorded time (u64 microseconds since
//                                   the epoch), message body (the rest)
//     'E' end, last: the number of records (u32) and of messages (u64)
// A file is whole only with its end entry and nothing after it: a capture cut
// short (a writer that was killed, a copy that stopped) is refused rather
// than replayed in part without notice, and the checksums catch a byte
// changed anywhere.
//
// This sits beside the benchmark recordings of replay.h instead of extending
// them: a recording is one server's raw compressed block stream with its
// server tags fixed, written to one socket as it is; a capture must be
// served to several clients at once, each with its own tags and its own
// clock, record by record, so it keeps records and messages apart and
// uncompressed, and carries times, which a recording has no place for.
//
// Codecs only: bytes in, bytes out, no I/O. Every read of capture bytes is
// bounded by the input's length.
//
// Threads: an encoder belongs to one thread; decode_capture keeps no state
// (any thread).
#ifndef KVN_TOOLS_KVNFEED_CAPTURE_FORMAT_H
#define KVN_TOOLS_KVNFEED_CAPTURE_FORMAT_H

#include <tavo/detail/RT_Message>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace KVN {
namespace kvnfeed {

constexpr char CAPTURE_MAGIC[6] = {'K', 'V', 'N', 'C', 'A', 'P'};
constexpr uint16_t CAPTURE_VERSION = 1;
// Magic and version: the bytes before the first entry.
constexpr size_t CAPTURE_PREAMBLE_SIZE = 8;
// Kind and length ahead of a payload, checksum after it.
constexpr size_t CAPTURE_ENTRY_OVERHEAD = 9;
// The largest payload an entry may state: a message body is far smaller.
constexpr uint32_t CAPTURE_MAX_PAYLOAD = 1u << 20;

struct CaptureRecord {
  std::string service;
  std::string key;
};

struct CaptureMessage {
  uint32_t record = 0;   // index into Capture::records
  uint64_t time_us = 0;  // recorded time, microseconds since the epoch
  std::string body;      // RT_Message wire encoding
};

struct Capture {
  uint64_t start_us = 0;  // 0: the first message's time
  std::string origin;
  std::vector<CaptureRecord> records;
  std::vector<CaptureMessage> messages;  // in the order they were received
};

// Microseconds since the epoch from the library's message time stamp
// ((seconds << 32) | microseconds, RT_Message::get_msg_time()).
uint64_t capture_time_from_stamp(uint64_t stamp);

// Writes a capture piece by piece, so a long one never has to sit in memory:
// each call appends the bytes of its entries to *out, for the caller to
// write out. Keeps the record table and the counts the end entry states.
class CaptureEncoder {
 public:
  // The magic, the version and the header entry.
  CaptureEncoder(uint64_t start_us, const std::string& origin, std::string* out);

  // The id of the record (service, key), appending its record entry the
  // first time. -1 for a key that is empty or longer than 255 bytes, or a
  // service longer than 255 bytes.
  int64_t record(const std::string& service, const std::string& key, std::string* out);
  // Appends a message of a record returned by record(). false, with *out as
  // it was, for an unknown record or a message that does not encode.
  bool message(uint32_t record, uint64_t time_us, const RT_Message& msg, std::string* out);
  // The end entry; nothing may follow it.
  void finish(std::string* out);

  size_t records() const { return m_ids.size(); }
  uint64_t messages() const { return m_messages; }

 private:
  std::map<std::pair<std::string, std::string>, uint32_t> m_ids;
  uint64_t m_messages = 0;
  bool m_finished = false;
};

// Decodes a whole capture. false with the reason in *error (naming the
// entry and its offset) for anything but one whole capture of this version:
// a wrong magic, another version, an entry cut short, a checksum that does
// not match, an unknown kind, a header that is not first or comes twice, a
// record out of order, declared twice or with an empty key, a message of a
// record not declared yet or whose body does not decode, a payload of the
// wrong size for its kind, no end entry, an end entry whose counts differ
// from the entries, or bytes after it.
bool decode_capture(const void* data, size_t len, Capture* out, std::string* error);

}  // namespace kvnfeed
}  // namespace KVN

#endif
