// kvnwatch: classification and formatting of the output lines.
#include "watch_format.h"

#include <tavo/detail/RT_FieldMap>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Record>
#include <tavo/rt_fields>

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace KVN {
namespace kvnwatch {

// The order of the checks decides the kind. A closed message is judged first, so a close that is
// also stale is never STALE. A stale message that still carries fields falls through to IMAGE,
// PART or UPDATE.
DataKind classify(const RT_Message& msg) {
  // A close counts as the snapshot answer only with no error flag, error code 0 and at least one
  // field. If any of these fails, it is CLOSED.
  if (msg.is_closed())
    return msg.is_error() || msg.get_error() != 0 || msg.count() == 0 ? DataKind::CLOSED
                                                                      : DataKind::SNAPSHOT;
  if (msg.is_stale() && msg.count() == 0) return DataKind::STALE;
  if (msg.is_response()) return msg.is_complete() ? DataKind::IMAGE : DataKind::PART;
  return DataKind::UPDATE;
}

// The fallback "?" is reached only for a value outside the six enumerators, such as an integer
// cast to DataKind.
const char* kind_name(DataKind kind) {
  switch (kind) {
    case DataKind::IMAGE:
      return "IMAGE";
    case DataKind::PART:
      return "PART";
    case DataKind::UPDATE:
      return "UPDATE";
    case DataKind::SNAPSHOT:
      return "SNAPSHOT";
    case DataKind::STALE:
      return "STALE";
    case DataKind::CLOSED:
      return "CLOSED";
  }
  return "?";
}

// For size 0, plain starts out false, so an empty value is written as two double quotes rather
// than nothing, and the FIELD= pair stays visible. For example, "a b" holds a blank and is quoted,
// "x=1" is quoted, and a byte 0x0A is written as \x0A inside quotes.
std::string quote_value(const char* data, int size) {
  bool plain = size > 0;
  for (int i = 0; plain && i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    // A blank (0x20) forces quoting, but inside the quotes it is copied as it is, since only the
    // quote and the backslash need escaping there.
    plain = c > 0x20 && c < 0x7f && c != '"' && c != '=' && c != '\\';
  }
  if (plain) return std::string(data, static_cast<size_t>(size));
  std::string out = "\"";
  for (int i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // "\x" plus two hex digits and the terminator take 5 bytes, so 8 is enough.
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  out += '"';
  return out;
}

std::string quote_value(const std::string& text) {
  return quote_value(text.data(), static_cast<int>(text.size()));
}

// fids is cleared first and filled in input order. On failure it keeps the FIDs resolved before
// the bad entry, and *error names that entry. A leading digit marks a number; anything else,
// including an empty name, is looked up by name.
bool resolve_fields(const std::vector<std::string>& names, const RT_FieldMap* dict,
                    std::vector<int>* fids, std::string* error) {
  fids->clear();
  for (const std::string& n : names) {
    int fid = 0;
    if (!n.empty() && std::isdigit(static_cast<unsigned char>(n[0]))) {
      char* end = nullptr;
      const long v = std::strtol(n.c_str(), &end, 10);
      // Trailing text such as "12a" fails, and so do zero and out-of-range values. strtol clamps
      // an overflow to LONG_MAX, which the upper bound then rejects. Numbers are not checked
      // against the dictionary.
      if (*end != '\0' || v < 1 || v > 65535) {
        *error = "bad field number: " + n;
        return false;
      }
      fid = static_cast<int>(v);
    } else {
      // A result of 0 counts as unknown. With no dictionary, every name is unknown.
      fid = dict ? dict->get_id(n.c_str()) : 0;
      if (fid == 0) {
        *error = "unknown field name: " + n;
        return false;
      }
    }
    fids->push_back(fid);
  }
  return true;
}

LineFormatter::LineFormatter(const RT_FieldMap* dict, bool raw, bool timestamps,
                             std::vector<int> only)
    : m_dict(dict), m_raw(raw), m_timestamps(timestamps), m_only(std::move(only)) {
  // Sorting lets wanted() use binary_search. Duplicate FIDs do no harm.
  std::sort(m_only.begin(), m_only.end());
}

bool LineFormatter::wanted(int fid) const {
  return m_only.empty() || std::binary_search(m_only.begin(), m_only.end(), fid);
}

std::string LineFormatter::field_name(int fid) const {
  // Raw mode, a null dictionary, or a FID the dictionary has no name for all fall back to the
  // decimal FID.
  const char* name = m_raw || !m_dict ? nullptr : m_dict->get_name(fid, nullptr);
  return name ? std::string(name) : std::to_string(fid);
}

std::string LineFormatter::prefix() const {
  if (!m_timestamps) return std::string();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  const time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  char text[32];
  // Milliseconds are tv_usec / 1000, so they run 0..999. For example, 10:31:05 with 42500
  // microseconds gives "10:31:05.042 ", trailing blank included.
  snprintf(text, sizeof text, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(tv.tv_usec / 1000));
  return text;
}

std::string LineFormatter::data_line(const std::string& service, const RT_Message& msg,
                                     const RT_Record* rec) const {
  const DataKind kind = classify(msg);
  std::string line = prefix();
  line += kind_name(kind);
  line += ' ';
  // An empty service or key is written as "-", so the line always has a service and a key token.
  line += quote_value(service.empty() ? std::string("-") : service);
  line += ' ';
  int key_size = 0;
  const char* key = msg.get_key(&key_size);
  line += key_size > 0 ? quote_value(key, key_size) : std::string("-");

  // Fields outside the only-list are left out entirely; they are not printed as empty.
  auto add = [&](int fid, const RT_Field& value) {
    if (!wanted(fid)) return;
    line += ' ';
    line += field_name(fid);
    line += '=';
    line += quote_value(value.ptr, value.size);
  };
  // An IMAGE or SNAPSHOT with a non-empty record lists the record's fields, so an image that came
  // in PART messages prints whole. Otherwise the message's own fields are printed; a STALE line
  // prints none.
  const bool whole = (kind == DataKind::IMAGE || kind == DataKind::SNAPSHOT) && rec &&
                     !rec->empty() && rec->count() > 0;
  if (whole) {
    for (const RT_FidField& f : *rec) add(f.fid, f.data);
  } else if (kind != DataKind::STALE) {
    for (const RT_FidField& f : msg) add(f.fid, f.data);
  }

  int reason_size = 0;
  const char* reason = msg.get_stale_reason(&reason_size);
  if (kind == DataKind::STALE) {
    // A null reason prints as an empty quoted value.
    line += " reason=" + quote_value(reason ? reason : "", reason ? reason_size : 0);
  } else if (kind == DataKind::CLOSED) {
    int descr_size = 0;
    const char* descr = msg.get_error_description(&descr_size);
    // The code is printed even when it is 0, because a close without fields is CLOSED as well.
    line += " error=" + std::to_string(msg.get_error());
    if (descr && descr_size > 0) line += ' ' + quote_value(descr, descr_size);
  } else if (msg.is_stale()) {
    line += " stale=" + quote_value(reason ? reason : "", reason ? reason_size : 0);
  }
  return line;
}

std::string LineFormatter::control_line(bool is_connected, const RT_Message& msg) const {
  std::string line = prefix();
  line += "CTRL ";
  int key_size = 0;
  const char* key = msg.get_key(&key_size);
  line += key_size > 0 ? quote_value(key, key_size) : std::string("-");
  line += is_connected ? " connected=1" : " connected=0";
  // The error code and description appear only for a non-zero code.
  if (msg.get_error() != 0) {
    line += " error=" + std::to_string(msg.get_error());
    int descr_size = 0;
    const char* descr = msg.get_error_description(&descr_size);
    if (descr && descr_size > 0) line += ' ' + quote_value(descr, descr_size);
  }
  // Every SERVICE_NAME field is joined with commas into one value and quoted as a whole. "A,B"
  // therefore stays unquoted unless a name holds a blank or another character that forces quoting.
  // For DEFAULT_SERVICE, the last field wins.
  std::string services;
  std::string def;
  for (const RT_FidField& f : msg) {
    if (f.fid == FIDS::SERVICE_NAME) {
      if (!services.empty()) services += ',';
      services += f.data.to_string();
    } else if (f.fid == FIDS::DEFAULT_SERVICE) {
      def = f.data.to_string();
    }
  }
  if (!services.empty()) line += " services=" + quote_value(services);
  if (!def.empty()) line += " default=" + quote_value(def);
  return line;
}

}  // namespace kvnwatch
}  // namespace KVN
