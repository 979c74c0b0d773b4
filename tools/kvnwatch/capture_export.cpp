// kvnwatch: writing the capture file.
#include "capture_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace KVN {
namespace kvnwatch {

namespace {

// Written out once this much is buffered.
const size_t kWriteChunk = 64 * 1024;

}  // namespace

// No end entry is written here; only finish writes one.
CaptureExport::~CaptureExport() {
  if (m_fd >= 0) ::close(m_fd);
}

bool CaptureExport::open(const std::string& path, const std::string& origin, std::string* error) {
  m_path = path;
  // O_TRUNC empties an existing file, so a capture never keeps the tail of an older one.
  m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m_fd < 0) {
    *error = "cannot write the capture " + path + ": " + strerror(errno);
    return false;
  }
  // The encoder writes the header into m_buffer, and the header is written out at once, so a file
  // that cannot be written fails open rather than the first add.
  m_encoder.reset(new kvnfeed::CaptureEncoder(0, origin, &m_buffer));
  return write_out(error);
}

bool CaptureExport::add(int tag, const std::string& service, const RT_Message& msg,
                        std::string* error) {
  // Before open, or after a failed write, messages are dropped and true is returned, so the caller
  // reports a write failure only once.
  if (!m_encoder || m_broken) return true;
  // The first message of a tag decides its record once; later messages of that tag only look up
  // the stored id.
  auto t = m_tag_record.find(tag);
  if (t == m_tag_record.end()) {
    int key_size = 0;
    const char* key = msg.get_key(&key_size);
    int64_t id =
        m_encoder->record(service, std::string(key, static_cast<size_t>(key_size)), &m_buffer);
    // A record another subscription already carries is kept from that one.
    if (id >= 0 && !m_record_tag.emplace(id, tag).second) id = -1;
    // A tag not kept is stored with -1 too, so its later messages are skipped without asking the
    // encoder again.
    t = m_tag_record.emplace(tag, id).first;
  }
  if (t->second < 0) return true;
  uint64_t stamp = msg.get_msg_time();
  if (stamp == 0) stamp = RT_Message::time_stamp_now();
  // A message that does not encode would not have been decoded either:
  // there is nothing of it to keep.
  m_encoder->message(static_cast<uint32_t>(t->second), kvnfeed::capture_time_from_stamp(stamp), msg,
                     &m_buffer);
  // Messages collect in m_buffer and go to the file only once 64 KiB is buffered; the || skips the
  // write below that size.
  return m_buffer.size() < kWriteChunk || write_out(error);
}

bool CaptureExport::finish(std::string* error) {
  // Never opened, or already finished: nothing to do.
  if (m_fd < 0) return true;
  bool ok = !m_broken;
  if (ok) {
    m_encoder->finish(&m_buffer);
    ok = write_out(error);
  } else {
    *error = "the capture " + m_path + " is incomplete: a write failed";
  }
  // A close error is reported only when nothing failed before, so the first reason stays in
  // *error.
  if (::close(m_fd) != 0 && ok) {
    *error = "cannot write the capture " + m_path + ": " + strerror(errno);
    ok = false;
  }
  m_fd = -1;
  return ok;
}

// Loops over partial writes and retries on EINTR; a zero-byte write counts as EIO. On failure the
// buffer is dropped and m_broken set, so add stops writing and finish reports the file incomplete.
bool CaptureExport::write_out(std::string* error) {
  size_t done = 0;
  while (done < m_buffer.size()) {
    const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write the capture " + m_path + ": " + strerror(n < 0 ? errno : EIO);
      m_buffer.clear();
      m_broken = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  m_buffer.clear();
  return true;
}

}  // namespace kvnwatch
}  // namespace KVN
