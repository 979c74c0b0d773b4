/*
 * Parses the history limits given on the command line, makes the history stream when none of its
 * name exists, and tracks when checkpoint rounds are due and which records moved since their last
 * image frame. Both parsers use whole(), which reads the leading digits and refuses a number past
 * its limit before any unit multiplies it.
 */
#include "history_stream.h"

#include <nats_handles.h>
#include <nats_subject.h>

#include <cctype>

namespace KVN {
namespace kvnbridge {

namespace {

// A whole number at the start of text, *end past it; false when none or
// past limit.
bool whole(const std::string& text, size_t* end, int64_t limit, int64_t* out) {
  int64_t n = 0;
  size_t i = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    n = n * 10 + (text[i] - '0');
    if (n > limit) return false;
  }
  *end = i;
  *out = n;
  return i > 0;
}

}  // namespace

bool parse_history_age(const std::string& text, int64_t* ms) {
  size_t end = 0;
  int64_t n = 0;
  // Up to about 30 years in seconds; the unit multiplies below that.
  if (!whole(text, &end, 1000000000, &n) || n == 0 || end + 1 != text.size()) return false;
  int64_t unit = 0;
  switch (text[end]) {
    case 's':
      unit = 1000;
      break;
    case 'm':
      unit = 60 * 1000;
      break;
    case 'h':
      unit = 3600 * 1000;
      break;
    case 'd':
      unit = 24 * 3600 * 1000;
      break;
    default:
      return false;
  }
  // Caps the result at 2^50 milliseconds; "24h" passes and gives 24 * 3600000 = 86400000.
  if (n > (int64_t(1) << 50) / unit) return false;
  *ms = n * unit;
  return true;
}

bool parse_history_bytes(const std::string& text, int64_t* bytes) {
  size_t end = 0;
  int64_t n = 0;
  if (!whole(text, &end, int64_t(1) << 50, &n) || n == 0) return false;
  int shift = 0;
  // With no suffix the number is plain bytes at shift 0; one trailing letter picks a binary unit,
  // and more than one character after the digits is refused.
  if (end + 1 == text.size()) {
    switch (text[end]) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      case 'T':
        shift = 40;
        break;
      default:
        return false;
    }
  } else if (end != text.size()) {
    return false;
  }
  // "512M" has n 512 and shift 20; 512 is within 2^40, so the result is 536870912. No result
  // exceeds 2^60.
  if (n > (int64_t(1) << (60 - shift))) return false;
  *bytes = n << shift;
  return true;
}

bool ensure_history_stream(jsCtx* js, const HistorySettings& settings, const std::string& prefix,
                           int replicas, std::string* error) {
  jsStreamInfo* info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &jerr);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  // A stream is made only when none exists by that name; any other lookup failure ends here, and
  // an existing stream's limits are not compared with settings.
  if (s != NATS_NOT_FOUND) {
    *error =
        "cannot look up the history stream " + settings.stream + ": " + natsbus::nats_error_text(s);
    return false;
  }
  // Exactly the record subjects: PREFIX.S.K.
  const std::string subject = prefix + ".*.*";
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = settings.stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Retention = js_LimitsPolicy;
  cfg.Discard = js_DiscardOld;
  cfg.MaxAge = settings.max_age_ms * 1000000;  // nanoseconds
  cfg.MaxBytes = settings.max_bytes;
  cfg.Replicas = replicas;
  s = js_AddStream(&info, js, &cfg, nullptr, &jerr);
  if (s != NATS_OK) {
    *error =
        "cannot make the history stream " + settings.stream + ": " + natsbus::nats_error_text(s);
    return false;
  }
  jsStreamInfo_Destroy(info);
  return true;
}

bool Checkpoints::due(int64_t now_ms) {
  // The first look only schedules: with interval 60000 and a first call at 5000, the first round
  // is due at 65000.
  if (m_next_ms < 0) m_next_ms = now_ms + m_interval_ms;
  if (now_ms < m_next_ms) return false;
  // The next round counts from this call, so a late look moves every later round too.
  m_next_ms = now_ms + m_interval_ms;
  return true;
}

bool Checkpoints::moved(const std::string& subject, uint64_t sequence) const {
  const auto it = m_imaged.find(subject);
  // A record with no image frame noted yet always needs one.
  return it == m_imaged.end() || it->second != sequence;
}

}  // namespace kvnbridge
}  // namespace KVN
