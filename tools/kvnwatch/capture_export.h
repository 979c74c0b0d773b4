// kvnwatch --export: every message the watch receives, written to a capture
// file (tools/kvnfeed/capture_format.h) that kvnfeed --capture replays.
// Each subscription's messages go to one record of the capture: its service
// and the key of its first message (the record's own key as the server
// gives it). A second subscription of a record already captured (the same
// key asked for twice) adds nothing, so that no message is kept twice. A
// message's recorded time is the library's (RT_Message::get_msg_time(): the
// arrival of live data, the recorded time of history); a message the
// library made itself (a stale notice) has none and gets the time it was
// handed over.
//
// Threads: the thread that dispatches the watch's callbacks.
#ifndef KVN_TOOLS_KVNWATCH_CAPTURE_EXPORT_H
#define KVN_TOOLS_KVNWATCH_CAPTURE_EXPORT_H

#include <capture_format.h>

#include <tavo/detail/RT_Message>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace KVN {
namespace kvnwatch {

class CaptureExport {
 public:
  CaptureExport() = default;
  // Closes the file; one that was not finished has no end entry, which
  // readers refuse.
  ~CaptureExport();
  CaptureExport(const CaptureExport&) = delete;
  CaptureExport& operator=(const CaptureExport&) = delete;

  // Creates (or empties) path and writes the capture's header. false with
  // the reason in *error.
  bool open(const std::string& path, const std::string& origin, std::string* error);
  // Adds message msg of subscription tag, whose service is service. false
  // with the reason in *error when the file cannot be written; after that
  // nothing more is written (and true is returned).
  bool add(int tag, const std::string& service, const RT_Message& msg, std::string* error);
  // Writes the end entry and closes the file. false with the reason, also
  // when a write failed before.
  bool finish(std::string* error);

  const std::string& path() const { return m_path; }
  uint64_t messages() const { return m_encoder ? m_encoder->messages() : 0; }
  size_t records() const { return m_encoder ? m_encoder->records() : 0; }

 private:
  // Writes what is buffered; false with the reason.
  bool write_out(std::string* error);

  std::string m_path;
  int m_fd = -1;
  std::string m_buffer;
  bool m_broken = false;  // a write failed: the file is incomplete
  std::unique_ptr<kvnfeed::CaptureEncoder> m_encoder;
  std::map<int, int64_t> m_tag_record;  // subscription tag -> record id, -1: not kept
  std::map<int64_t, int> m_record_tag;  // record id -> the subscription it is kept from
};

}  // namespace kvnwatch
}  // namespace KVN

#endif
