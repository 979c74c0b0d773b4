// The HTTP response: writer and resumable reader.
#include <tavo/HttpResponse2>
#include <tavo/private/HttpCodec>
#include <tavo/private/logging>
#include <tavo/utils/ostream>

#include <cctype>
#include <cstring>
#include <string>

namespace KVN {

namespace {

// Name handed to the shared codec helpers so their log messages name this class.
const char* const WHO = "HttpResponse2";

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Informational (1xx), 204 and 304 responses carry no body, so deserialize stops after their
// header.
bool has_no_body(HttpStatus s) {
  return (s >= 100 && s < 200) || s == HTTPSTATUS_NO_CONTENT || s == HTTPSTATUS_NOT_MODIFIED;
}

}  // namespace

HttpResponse2::HttpResponse2() = default;

HttpResponse2& HttpResponse2::version(HttpVersion v) {
  m_version = v;
  return *this;
}

HttpResponse2& HttpResponse2::status(HttpStatus s) {
  m_status = s;
  return *this;
}

// A null reason becomes empty, which serialize then refuses.
HttpResponse2& HttpResponse2::reason(const char* r) {
  m_reason = r ? r : "";
  return *this;
}

HttpResponse2& HttpResponse2::clear() {
  m_version = HTTPVERSION_UNDEFINED;
  m_status = HTTPSTATUS_UNDEFINED;
  m_reason.clear();
  m_header.clear();
  m_content.clear();
  m_header_deserialized = false;
  return *this;
}

size_t HttpResponse2::approx_serialize_size() const {
  // A fixed 55-byte allowance covers the version, status and delimiters around the variable parts.
  return m_reason.size() + m_header.serialize_size() + m_content.size() + 55;
}

int HttpResponse2::serialize(char* dest, size_t* nwritten) const {
  if (m_version == HTTPVERSION_UNDEFINED) {
    TAVO_ERROR("Cannot serialize HttpResponse2. Version has not been set.\n");
    return -1;
  }
  // Only three-digit codes can be written.
  if (m_status < 100 || m_status > 999) {
    TAVO_ERROR("Cannot serialize HttpResponse2. Status has not been set.\n");
    return -1;
  }
  if (m_reason.empty()) {
    TAVO_ERROR("Cannot serialize HttpResponse2. Reason has not been set.\n");
    return -1;
  }
  bool has_length = false;
  if (!http_check_content_length(m_header, m_content.size(), WHO, &has_length)) return -1;
  // With Connection exactly "close" (case-sensitive) no Content-Length is generated; the body's
  // end is then the closing of the connection.
  const bool add_length = !has_length && m_header.get<std::string>("Connection", "") != "close";
  std::string line;
  line.append(version_names[m_version])
      .append(" ")
      .append(std::to_string(static_cast<int>(m_status)))
      .append(" ")
      .append(m_reason)
      .append(LINE_DELIM);
  std::string extra;
  if (add_length)
    extra.append("Content-Length: ").append(std::to_string(m_content.size())).append(LINE_DELIM);
  http_write_message(dest, line, m_header, extra, m_content.data(), m_content.size(), nwritten);
  return 0;
}

int HttpResponse2::read_header(const char* src, size_t len, size_t* consumed) {
  size_t start = 0;
  size_t block_len = 0;
  // Every status other than incomplete or complete is reported as too long.
  const HttpBlockStatus bs = http_find_header_block(src, len, MAX_HEADER_LEN, &start, &block_len);
  if (bs == HTTP_BLOCK_INCOMPLETE) return 1;
  if (bs != HTTP_BLOCK_COMPLETE) {
    TAVO_ERROR("Cannot deserialize HttpResponse2. Header is too long."
               << hex_dump(src + start, MAX_HEADER_LEN) << "\n");
    return -1;
  }
  const char* block = src + start;
  const size_t line_end = http_find(block, block_len, LINE_DELIM, 2);
  const char* const le = block + line_end;

  // Version: the first word, a prefix of a version name.
  const char* p = block;
  const char* w = p;
  while (w < le && !is_space(*w)) ++w;
  // The version is the first word only, matched as a prefix of a known version name.
  const HttpVersion version = http_version_prefix(p, static_cast<size_t>(w - p));
  if (version == HTTPVERSION_UNDEFINED) {
    TAVO_ERROR("Cannot deserialize HttpResponse2. Version not recognized.\n");
    return -1;
  }
  // Status: exactly three digits, then a blank or the end of the line.
  p = w;
  while (p < le && (*p == ' ' || *p == '\t')) ++p;
  int status = 0;
  const char* d = p;
  // Up to four digits are read so that a fourth one makes the count 4 and fails below. Examples:
  // "2000" fails on count, "20" on count, "200OK" on the byte after the digits, "099" on status <
  // 100.
  while (d < le && d - p < 4 && std::isdigit(static_cast<unsigned char>(*d)))
    status = status * 10 + (*d++ - '0');
  if (d - p != 3 || (d < le && *d != ' ' && *d != '\t') || status < 100) {
    TAVO_ERROR("Cannot deserialize HttpResponse2. Bad Status code.\n");
    return -1;
  }
  while (d < le && (*d == ' ' || *d == '\t')) ++d;
  // The reason is the rest of the line after blanks; it may be empty.
  std::string reason(d, le);

  const size_t hstart = line_end + 2;
  if (http_read_header_lines(m_header, block + hstart, block_len - hstart, WHO) != 0) return -1;
  // Fields are committed only after the header lines parsed.
  m_version = version;
  m_status = static_cast<HttpStatus>(status);
  m_reason.swap(reason);
  m_header_deserialized = true;
  *consumed = start + block_len;
  return 0;
}

// With parse_body false only the header is taken and consumed stops at its end; a later call with
// parse_body true skips straight to the body.
int HttpResponse2::deserialize(const char* src, size_t len, size_t* consumed, bool parse_body) {
  *consumed = 0;
  if (!m_header_deserialized) {
    const int rc = read_header(src, len, consumed);
    if (rc != 0) return rc;
  }
  if (!parse_body || has_no_body(m_status)) return 0;
  size_t used = 0;
  const int rc =
      http_read_body(m_header, src + *consumed, len - *consumed, m_content, &used, true, WHO);
  *consumed += used;
  return rc;
}

std::ostream& operator<<(std::ostream& os, const HttpResponse2& r) {
  if (r.version() == HTTPVERSION_UNDEFINED)
    os << "NO VERSION";
  else
    os << version_names[r.version()];
  os << " " << static_cast<int>(r.status()) << " " << r.reason() << "\n"
     << r.header() << hex_dump(r.content(), r.content_size());
  return os;
}

}  // namespace KVN
