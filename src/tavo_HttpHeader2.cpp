// HTTP header lines, their case-insensitive index and their text codec; the
// shared HTTP name tables.
#include <tavo/HttpHeader2>
#include <tavo/private/logging>

#include <cctype>
#include <cstring>

namespace KVN {

// All four tables are indexed by the enum values. Index 0, the undefined value, maps to an empty
// name of length 0, and each length table matches its name table entry by entry.
const char* const method_names[HTTPMETHOD_COUNT] = {"",       "GET",     "POST", "HEAD", "CONNECT",
                                                    "DELETE", "OPTIONS", "PUT",  "TRACE"};
const size_t method_names_len[HTTPMETHOD_COUNT] = {0, 3, 4, 4, 7, 6, 7, 3, 5};
const char* const version_names[HTTPVERSION_COUNT] = {"", "HTTP/1.0", "HTTP/1.1"};
const size_t version_names_len[HTTPVERSION_COUNT] = {0, VERSION_LEN, VERSION_LEN};
const char* const FIELD_SEPARATOR = ": ";
const char* const LINE_DELIM = "\r\n";
const char* const HEADER_DELIM = "\r\n\r\n";

namespace {

// Bytes one line takes when written: name ": " value "\r\n".
size_t line_len(const std::string& name, const std::string& value) {
  return name.size() + value.size() + 4;
}

}  // namespace

// m_searcher holds iterators into m_headers. A copied index would still point into the other
// object's list, so it is rebuilt over the new list.
HttpHeader2::HttpHeader2(const HttpHeader2& other)
    : m_headers(other.m_headers), m_len(other.m_len) {
  rebuild_index();
}

HttpHeader2& HttpHeader2::operator=(const HttpHeader2& other) {
  if (this == &other) return *this;
  m_headers = other.m_headers;
  m_len = other.m_len;
  rebuild_index();
  return *this;
}

// Keys are lower-cased names, so lookups ignore case. If the list held the same name twice, the
// later line would own the index entry.
void HttpHeader2::rebuild_index() {
  m_searcher.clear();
  for (LineList::iterator it = m_headers.begin(); it != m_headers.end(); ++it)
    m_searcher[to_lower(static_cast<const std::string&>(it->first))] = it;
}

// Returns the existing value for the caller to change. If the name is new, it adds the line with
// the given value and returns nullptr, leaving the caller nothing more to do.
std::string* HttpHeader2::find_or_add(const std::string& name, const std::string& value) {
  const std::string key = to_lower(name);
  const auto found = m_searcher.find(key);
  if (found != m_searcher.end()) return &found->second->second;
  m_headers.emplace_back(name, value);
  m_searcher[key] = std::prev(m_headers.end());
  m_len += line_len(name, value);
  return nullptr;
}

// Merges repeated names into one line. Example: "Accept: a" then "accept: b" gives "Accept: a,b",
// keeping the first spelling of the name. m_len grows by the value plus one comma.
void HttpHeader2::append_helper(const std::string& name, const std::string& value) {
  std::string* existing = find_or_add(name, value);
  if (!existing) return;
  std::string& v = *existing;
  v += ',';
  v += value;
  m_len += value.size() + 1;
}

void HttpHeader2::set_helper(const std::string& name, const std::string& value) {
  std::string* existing = find_or_add(name, value);
  if (!existing) return;
  std::string& v = *existing;
  m_len = m_len - v.size() + value.size();
  v = value;
}

const std::string* HttpHeader2::get_helper(const std::string& name) const {
  const auto found = m_searcher.find(to_lower(name));
  return found == m_searcher.end() ? nullptr : &found->second->second;
}

// The byte count must be taken before the line is erased, since the iterator dies with it.
void HttpHeader2::erase(const std::string& name) {
  const auto found = m_searcher.find(to_lower(name));
  if (found == m_searcher.end()) return;
  m_len -= line_len(found->second->first, found->second->second);
  m_headers.erase(found->second);
  m_searcher.erase(found);
}

void HttpHeader2::clear() {
  m_headers.clear();
  m_searcher.clear();
  m_len = 1;
}

// dest must hold every line as name ": " value CRLF, plus a NUL. *bytes_written excludes the NUL.
int HttpHeader2::serialize(char* dest, size_t* bytes_written) const {
  char* p = dest;
  for (const Line& l : m_headers) {
    std::memcpy(p, l.first.data(), l.first.size());
    p += l.first.size();
    std::memcpy(p, ": ", 2);
    p += 2;
    std::memcpy(p, l.second.data(), l.second.size());
    p += l.second.size();
    std::memcpy(p, "\r\n", 2);
    p += 2;
  }
  *p = '\0';
  if (bytes_written) *bytes_written = static_cast<size_t>(p - dest);
  return 0;
}

// src must be NUL-terminated, since its length comes from strlen.
int HttpHeader2::deserialize(const char* src, size_t* consumed) {
  return deserialize(src, std::strlen(src), consumed);
}

// Returns 0 at the blank line, with *consumed including its CRLF. It returns 1 when input ends
// first, with the complete lines already added and counted in *consumed, and -1 for a line without
// a colon. Leading white space of a value is dropped; trailing white space is kept.
int HttpHeader2::deserialize(const char* src, size_t len, size_t* consumed) {
  *consumed = 0;
  size_t pos = 0;
  while (pos < len) {
    const char* line = src + pos;
    const size_t left = len - pos;
    const char* eol = nullptr;
    for (size_t i = 0; i + 1 < left; ++i) {
      if (line[i] == '\r' && line[i + 1] == '\n') {
        eol = line + i;
        break;
      }
    }
    if (!eol) return 1;
    if (eol == line) {
      *consumed += 2;
      return 0;
    }
    const char* colon = static_cast<const char*>(std::memchr(line, ':', eol - line));
    if (!colon) {
      TAVO_ERROR("Cannot deserialize HttpHeader2. Malformed header.\n");
      return -1;
    }
    const char* v = colon + 1;
    while (v < eol && std::isspace(static_cast<unsigned char>(*v))) ++v;
    append_helper(std::string(line, colon), std::string(v, eol));
    const size_t n = static_cast<size_t>(eol - line) + 2;
    pos += n;
    *consumed += n;
  }
  return 1;
}

std::ostream& operator<<(std::ostream& os, const HttpHeader2& h) {
  for (const HttpHeader2::Line& l : h) os << l.first << ": " << l.second << "\n";
  return os;
}

}  // namespace KVN
