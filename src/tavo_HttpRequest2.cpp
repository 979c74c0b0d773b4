// The HTTP request: writer and resumable reader.
#include <tavo/HttpRequest2>
#include <tavo/private/HttpCodec>
#include <tavo/private/logging>
#include <tavo/utils/ostream>

#include <cctype>
#include <cstring>
#include <string>

namespace KVN {

namespace {

// Name handed to the shared codec helpers (content-length check, header lines, body reader) so
// their log messages name this class.
const char* const WHO = "HttpRequest2";

// The cast to unsigned char keeps std::isspace defined for bytes above 0x7f, which a signed char
// would pass as negative values.
bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// Gives the URL a default scheme, which serialize writes before the host when building the proxy
// form of the request line.
HttpRequest2::HttpRequest2() {
  m_url.protocol("http");
}

HttpRequest2& HttpRequest2::method(HttpMethod m) {
  // Keeps m_partial_len in step with the method name: the old name's length is subtracted and the
  // new one's added, so approx_serialize_size needs no recount; clear() pairs BASE_LEN with
  // HTTPMETHOD_UNDEFINED for the same reason.
  m_partial_len = m_partial_len - method_names_len[m_method] + method_names_len[m];
  m_method = m;
  return *this;
}

HttpRequest2& HttpRequest2::version(HttpVersion v) {
  m_version = v;
  return *this;
}

HttpRequest2& HttpRequest2::max_header_len(size_t len) {
  m_max_header_len = len;
  return *this;
}

HttpRequest2& HttpRequest2::clear() {
  m_method = HTTPMETHOD_UNDEFINED;
  m_version = HTTPVERSION_UNDEFINED;
  m_url.clear();
  m_header.clear();
  m_content.clear();
  m_partial_len = BASE_LEN;
  // The next deserialize call starts again from the request line.
  m_header_deserialized = false;
  return *this;
}

size_t HttpRequest2::approx_serialize_size() const {
  // The host is counted a second time for the Host line that serialize may add; 46 bytes is a
  // fixed allowance on top of the variable parts.
  return m_partial_len + m_url.to_string().size() + m_header.serialize_size() + m_content.size() +
         m_url.host().size() + 46;
}

// Returns 0 after writing the whole message to dest, or -1 with nothing written when the method or
// version is unset, the proxy form lacks an absolute URL, HTTP/1.1 has no host, or the
// Content-Length check fails.
int HttpRequest2::serialize(char* dest, size_t* nwritten, bool for_proxy) const {
  if (m_method == HTTPMETHOD_UNDEFINED) {
    TAVO_ERROR("Cannot serialize HttpRequest2. Method has not been set.\n");
    return -1;
  }
  if (for_proxy && !m_url.absolute()) {
    TAVO_ERROR("Cannot serialize HttpRequest2 for proxy. Full url not given\n");
    return -1;
  }
  if (m_version == HTTPVERSION_UNDEFINED) {
    TAVO_ERROR("Cannot serialize HttpRequest2. Version has not been set.\n");
    return -1;
  }
  // A Host line is generated from the URL only for HTTP/1.1 and only when the caller's header has
  // none.
  const bool add_host = m_version == HTTPVERSION_11 && !m_header.exists("Host");
  if (add_host && m_url.host().empty()) {
    TAVO_ERROR("Cannot serialize HttpRequest2. No host info provided.\n");
    return -1;
  }
  bool has_length = false;
  if (!http_check_content_length(m_header, m_content.size(), WHO, &has_length)) return -1;
  const bool add_length = !has_length;
  const std::string& query = m_url.query();
  // A POST with an empty body sends its query as the body instead; this is done only when
  // Content-Length is generated here, since a caller's length could not match. Example: POST
  // /f?a=1 gives the line "POST /f" and the body "a=1" with Content-Length: 3.
  const bool move_query =
      m_method == HTTPMETHOD_POST && m_content.empty() && !query.empty() && add_length;

  std::string line;
  line.reserve(m_url.to_string().size() + 32);
  line.append(method_names[m_method], method_names_len[m_method]).append(" ");
  if (for_proxy) line.append(m_url.protocol()).append("://").append(m_url.host());
  line.append(m_url.path());
  if (!move_query && !query.empty()) line.append("?").append(query);
  // The fragment belongs to the client: it is never sent.
  line.append(" ").append(version_names[m_version]).append(LINE_DELIM);

  std::string extra;
  if (add_host) extra.append("Host: ").append(m_url.host()).append(LINE_DELIM);
  if (add_length)
    extra.append("Content-Length: ")
        .append(std::to_string(move_query ? query.size() : m_content.size()))
        .append(LINE_DELIM);
  if (move_query)
    http_write_message(dest, line, m_header, extra, query.data(), query.size(), nwritten);
  else
    http_write_message(dest, line, m_header, extra, m_content.data(), m_content.size(), nwritten);
  return 0;
}

int HttpRequest2::read_header(const char* src, size_t len, size_t* consumed) {
  size_t start = 0;
  size_t block_len = 0;
  // Returns 1 while the header block is not yet complete, so the caller can retry with more bytes;
  // start is where the block begins in src.
  switch (http_find_header_block(src, len, m_max_header_len, &start, &block_len)) {
    case HTTP_BLOCK_INCOMPLETE:
      return 1;
    case HTTP_BLOCK_TOO_LARGE:
      TAVO_ERROR("Cannot deserialize HttpRequest2. Header is too large."
                 << hex_dump(src + start, m_max_header_len) << "\n");
      return -1;
    case HTTP_BLOCK_TOO_LONG:
      TAVO_ERROR("Cannot deserialize HttpRequest2. Header is too long."
                 << hex_dump(src + start, m_max_header_len) << "\n");
      return -1;
    case HTTP_BLOCK_COMPLETE:
      break;
  }
  const char* block = src + start;
  const size_t line_end = http_find(block, block_len, LINE_DELIM, 2);
  const char* const le = block + line_end;

  // Method: the first word, matched exactly.
  const char* p = block;
  const char* w = p;
  while (w < le && !is_space(*w)) ++w;
  HttpMethod method = HTTPMETHOD_UNDEFINED;
  // The word must match a name in length and bytes, so "GE" or "GETX" is rejected rather than
  // taken as a prefix match; index 0 is not tried.
  for (int m = 1; m < HTTPMETHOD_COUNT; ++m) {
    if (static_cast<size_t>(w - p) == method_names_len[m] &&
        std::memcmp(p, method_names[m], method_names_len[m]) == 0)
      method = static_cast<HttpMethod>(m);
  }
  if (method == HTTPMETHOD_UNDEFINED) {
    TAVO_ERROR("Cannot deserialize HttpRequest2. Method not recognized."
               << hex_dump(block, line_end) << "\n");
    return -1;
  }
  // URL: the next word.
  p = w;
  while (p < le && (*p == ' ' || *p == '\t')) ++p;
  w = p;
  while (w < le && !is_space(*w)) ++w;
  // Two blanks or a line ending straight after the method leave an empty word here.
  if (w == p) {
    TAVO_ERROR("Cannot deserialize HttpRequest2. No URL found.\n");
    return -1;
  }
  const std::string url(p, w);
  // Version: the rest of the line, a prefix of a version name.
  p = w;
  while (p < le && (*p == ' ' || *p == '\t')) ++p;
  const HttpVersion version = http_version_prefix(p, static_cast<size_t>(le - p));
  if (version == HTTPVERSION_UNDEFINED) {
    TAVO_ERROR("Cannot deserialize HttpRequest2. Version not recognized.\n");
    return -1;
  }
  // Header lines start just past the request line's two-byte delimiter.
  const size_t hstart = line_end + 2;
  if (http_read_header_lines(m_header, block + hstart, block_len - hstart, WHO) != 0) return -1;
  // On a framing fault the header lines already stored are dropped, so the object holds no
  // half-read request.
  const std::string fault = http_request_framing_fault(block, block_len, m_header);
  if (!fault.empty()) {
    TAVO_ERROR("Cannot deserialize HttpRequest2. " << fault << hex_dump(block, block_len) << "\n");
    m_header.clear();
    return -1;
  }
  // Fields are committed only after every check passed; method() is used so that m_partial_len
  // follows the parsed method.
  this->method(method);
  m_version = version;
  m_url.reset(url.c_str());
  m_header_deserialized = true;
  *consumed = start + block_len;
  return 0;
}

// Resumable: once the header is read, later calls parse only body bytes, so src must begin where
// the previous call's consumed count ended; read_header's 1 or -1 is returned as is.
int HttpRequest2::deserialize(const char* src, size_t len, size_t* consumed) {
  *consumed = 0;
  if (!m_header_deserialized) {
    const int rc = read_header(src, len, consumed);
    if (rc != 0) return rc;
  }
  size_t used = 0;
  const int rc =
      http_read_body(m_header, src + *consumed, len - *consumed, m_content, &used, false, WHO);
  *consumed += used;
  return rc;
}

// Unset method or version prints a marker instead of indexing the name tables.
std::ostream& operator<<(std::ostream& os, const HttpRequest2& r) {
  if (r.method() == HTTPMETHOD_UNDEFINED)
    os << "NO METHOD";
  else
    os << method_names[r.method()];
  os << " " << r.url().to_string() << " ";
  if (r.version() == HTTPVERSION_UNDEFINED)
    os << "NO VERSION";
  else
    os << version_names[r.version()];
  os << "\n" << r.header() << hex_dump(r.content(), r.content_size());
  return os;
}

}  // namespace KVN
