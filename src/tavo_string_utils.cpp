// Subject matching, URL handling, white space, splitting, conversions and
// base64 of the library's text helpers.
#include <tavo/private/logging>
#include <tavo/utils/string>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace KVN {

namespace {

// The <cctype> functions take an unsigned char value; a plain char above
// 0x7F would be negative.
inline bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
inline char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
inline char lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Lets the C-string entry points treat a null pointer as an empty string.
inline const char* or_empty(const char* s) {
  return s ? s : "";
}

// End of the element starting at p: the next '.' or end.
inline const char* element_end(const char* p, const char* end) {
  // The memchr is bounded by end, so ranges need no terminating NUL, and the std::string overload
  // can pass data() and size().
  const void* dot = std::memchr(p, '.', static_cast<size_t>(end - p));
  return dot ? static_cast<const char*>(dot) : end;
}

// Matches the dot-separated elements of an actual subject against a pattern: '*' matches exactly
// one element, and an element starting with '>' or '+' matches the rest, where '>' needs at least
// one element and '+' also accepts none; so "a.b" matches "a.*" and "a.>", while "a" matches "a.+"
// but not "a.>".
bool subject_match(const char* a, const char* a_end, const char* p, const char* p_end) {
  for (;;) {
    if (a == a_end && p == p_end) return true;
    const char* ae = element_end(a, a_end);
    const char* pe = element_end(p, p_end);
    const bool a_more = ae != a_end;
    const bool p_more = pe != p_end;
    const char first = p != pe ? *p : '\0';
    const bool multi = first == '>' || first == '+';
    const bool equal = ae - a == pe - p && std::memcmp(a, p, static_cast<size_t>(ae - a)) == 0;
    if (a_more && p_more) {
      if (multi) return true;
      if (first != '*' && !equal) return false;
      a = ae + 1;
      p = pe + 1;
    } else if (a_more) {
      return multi;
    } else if (!p_more) {
      return multi || first == '*' || equal;
    } else {
      // Last actual element, more pattern: only a following '+' (zero or
      // more elements) can still match.
      return pe + 1 != p_end && pe[1] == '+' && (first == '*' || equal);
    }
  }
}

// Unescapes [src, src + n) into dest (which may be src itself: the output
// never runs ahead of the input); returns the output length.
size_t unescape_range(char* dest, const char* src, size_t n) {
  // '+' becomes a space, and '%' with two more bytes becomes the byte those hex digits give; a '%'
  // among the last two bytes is copied unchanged, so "a%2" stays as it is while "a%20b" becomes "a
  // b".
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = src[i];
    if (c == '+') {
      dest[out++] = ' ';
    } else if (c == '%' && n - i > 2) {
      dest[out++] = static_cast<char>(hextoint(src[i + 1], src[i + 2]));
      i += 2;
    } else {
      dest[out++] = c;
    }
  }
  return out;
}

void assign_unescaped(std::string* dest, const char* beg, const char* end) {
  if (!dest) return;
  dest->assign(beg, end);
  unescape_url(*dest);
}

void assign(std::string* dest, const char* beg, const char* end) {
  if (dest) dest->assign(beg, end);
}

// Steps shared by split_url and split_uri: the protocol and the authority.
// Returns the position where the path begins.
const char* split_scheme_authority(const char* url, std::string* protocol, std::string* host_port,
                                   std::string* user, std::string* passwd) {
  const char* p = url + std::strcspn(url, ":/");
  if (*p == ':') {
    assign_unescaped(protocol, url, p);
    ++p;
  } else {
    assign(protocol, url, url);
    p = url;
  }
  // Only a "//" opens an authority, which runs to the next '/', '?' or '#'; otherwise host, user
  // and password are set empty.
  if (p[0] == '/' && p[1] == '/') {
    const char* auth = p + 2;
    p = auth + std::strcspn(auth, "/?#");
    split_hostname(auth, p, host_port, user, passwd);
  } else {
    split_hostname(p, p, host_port, user, passwd);
  }
  return p;
}

bool equals_nocase(const std::string& s, const char* word) {
  // strcasecmp stops at a NUL, so the size check keeps a string holding "no", a NUL and more text
  // from equalling "no".
  return ::strcasecmp(s.c_str(), word) == 0 && s.size() == std::strlen(word);
}

// Appends to dest without clearing it and returns how many pieces were added; each delimiter ends
// a piece, so "a,,b," gives a, empty, b and empty unless skip_empty drops the empty ones, and an
// empty source gives one empty piece.
size_t split_range(std::vector<std::string>* dest, const char* src, const char* end, char delim,
                   bool trim_ws, bool skip_empty) {
  if (!dest) return 0;
  size_t count = 0;
  for (;;) {
    const void* hit = std::memchr(src, delim, static_cast<size_t>(end - src));
    const char* piece_end = hit ? static_cast<const char*>(hit) : end;
    std::string piece(src, piece_end);
    if (trim_ws) trim(piece);
    if (!(skip_empty && piece.empty())) {
      dest->push_back(std::move(piece));
      ++count;
    }
    if (!hit) return count;
    src = piece_end + 1;
  }
}

}  // namespace

// ---- Subjects -------------------------------------------------------------

bool subjcmp(const char* actual_subj, const char* register_subj) {
  actual_subj = or_empty(actual_subj);
  register_subj = or_empty(register_subj);
  return subject_match(actual_subj, actual_subj + std::strlen(actual_subj), register_subj,
                       register_subj + std::strlen(register_subj));
}

// Uses the stored sizes, so bytes after an embedded NUL take part in the match.
bool subjcmp(const std::string& actual_subj, const std::string& register_subj) {
  const char* a = actual_subj.data();
  const char* p = register_subj.data();
  return subject_match(a, a + actual_subj.size(), p, p + register_subj.size());
}

// Tries each '|'-separated pattern in turn and stops at the first match; an empty or null list is
// a single empty pattern, which matches only an empty subject.
bool multisubjcmp(const char* actual_subj, const char* registered_subjects) {
  actual_subj = or_empty(actual_subj);
  const char* a_end = actual_subj + std::strlen(actual_subj);
  const char* p = or_empty(registered_subjects);
  for (;;) {
    const char* p_end = p + std::strcspn(p, "|");
    if (subject_match(actual_subj, a_end, p, p_end)) return true;
    if (*p_end == '\0') return false;
    p = p_end + 1;
  }
}

// ---- URLs -----------------------------------------------------------------

std::string& escape_url(std::string& url) {
  static const char hex[] = "0123456789ABCDEF";
  // ASCII classes by value: the <cctype> ones follow the C locale, which an
  // application may have changed.
  auto unreserved = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!()*-._`~", c) != nullptr);
  };
  // Returns without copying when nothing needs escaping.
  auto first = std::find_if_not(url.begin(), url.end(), unreserved);
  if (first == url.end()) return url;
  std::string out(url.begin(), first);
  for (auto it = first; it != url.end(); ++it) {
    if (unreserved(*it)) {
      out += *it;
    } else {
      // Taken as unsigned so that a byte above 0x7F gives two hex digits: a space becomes "%20"
      // and the byte 0xE9 becomes "%E9".
      const unsigned char c = static_cast<unsigned char>(*it);
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  url.swap(out);
  return url;
}

size_t unescape_url(std::string& str) {
  // Decodes in place, which works because the output never outruns the input; the string then
  // shrinks to the decoded length.
  str.resize(unescape_range(&str[0], str.data(), str.size()));
  return str.size();
}

size_t unescape_url(std::string& str, bool to_lower) {
  unescape_url(str);
  // Case is changed after unescaping, so letters written as escapes are converted too.
  for (char& c : str) c = to_lower ? lower(c) : upper(c);
  return str.size();
}

size_t unescape_url(char* str) {
  if (!str) return 0;
  const size_t n = unescape_range(str, str, std::strlen(str));
  str[n] = '\0';
  return n;
}

// The first '@' separates the user part from host_port, and the first ':' before it separates user
// from password: "u:p@h:80" gives user "u", password "p" and host_port "h:80", with the port
// staying on the host.
void split_hostname(const char* beg, const char* end, std::string* host_port, std::string* user,
                    std::string* passwd) {
  const void* at = std::memchr(beg, '@', static_cast<size_t>(end - beg));
  if (!at) {
    assign_unescaped(host_port, beg, end);
    assign(user, beg, beg);
    assign(passwd, beg, beg);
    return;
  }
  const char* at_pos = static_cast<const char*>(at);
  assign_unescaped(host_port, at_pos + 1, end);
  const void* colon = std::memchr(beg, ':', static_cast<size_t>(at_pos - beg));
  if (colon) {
    const char* colon_pos = static_cast<const char*>(colon);
    assign_unescaped(user, beg, colon_pos);
    assign_unescaped(passwd, colon_pos + 1, at_pos);
  } else {
    assign_unescaped(user, beg, at_pos);
    assign(passwd, beg, beg);
  }
}

void split_url(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path, std::string* query, std::string* fragment) {
  url = or_empty(url);
  const char* p = split_scheme_authority(url, protocol, host_port, user, passwd);
  const char* path_end = p + std::strcspn(p, "?#");
  assign(path, p, path_end);
  p = path_end;
  if (*p == '?') {
    const char* query_end = p + 1 + std::strcspn(p + 1, "#");
    assign(query, p + 1, query_end);
    p = query_end;
  } else {
    assign(query, p, p);
  }
  if (*p == '#') {
    assign_unescaped(fragment, p + 1, p + std::strlen(p));
  } else {
    assign(fragment, p, p);
  }
}

void split_uri(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path) {
  url = or_empty(url);
  const char* p = split_scheme_authority(url, protocol, host_port, user, passwd);
  // Unlike split_url, the path keeps everything after the authority, query and fragment included.
  assign(path, p, p + std::strlen(p));
}

// Yields one '/'-separated segment per call: for "a/b" it stores "a" and returns "b", then stores
// "b" and returns the end, and the next call returns nullptr; a trailing '/' yields no empty last
// segment.
const char* parse_path_variable(const char* ptr, std::string* dest) {
  if (!ptr || *ptr == '\0') return nullptr;
  const char* end = ptr + std::strcspn(ptr, "/");
  assign_unescaped(dest, ptr, end);
  return *end == '/' ? end + 1 : end;
}

// Points into the input without unescaping or copying, and a pair without '=' gets an empty value
// at its end; for "x=1&y" the first call gives x and 1 and returns "y", the second gives y with an
// empty value and returns end, and the third returns nullptr.
const char* parse_query_variable(const char* start, const char* end, const char** name_beg,
                                 const char** name_end, const char** val_beg,
                                 const char** val_end) {
  if (!start || !end || start >= end) return nullptr;
  const size_t len = static_cast<size_t>(end - start);
  const void* amp = std::memchr(start, '&', len);
  const char* pair_end = amp ? static_cast<const char*>(amp) : end;
  const void* eq = std::memchr(start, '=', static_cast<size_t>(pair_end - start));
  const char* nm_end = eq ? static_cast<const char*>(eq) : pair_end;
  const char* v_beg = eq ? nm_end + 1 : pair_end;
  if (name_beg) *name_beg = start;
  if (name_end) *name_end = nm_end;
  if (val_beg) *val_beg = v_beg;
  if (val_end) *val_end = pair_end;
  return amp ? pair_end + 1 : end;
}

// ---- Numbers and characters -----------------------------------------------

int get_base(const char* pos) {
  if (!pos) return 10;
  if (*pos == '+' || *pos == '-') ++pos;
  // Only a 0x or 0X prefix after an optional sign selects 16; a leading 0 still means 10.
  return pos[0] == '0' && (pos[1] == 'x' || pos[1] == 'X') ? 16 : 10;
}

uint32_t strtoui32(const char* nptr, char** endptr, int base) {
  // Keeps the low 32 bits of the 64-bit result, so "4294967297" gives 1.
  return static_cast<uint32_t>(strtoui64(nptr, endptr, base));
}

uint64_t strtoui64(const char* nptr, char** endptr, int base) {
  if (!nptr) {
    if (endptr) *endptr = nullptr;
    return 0;
  }
  // Base 0 is resolved here, after leading white space, instead of by strtoull, so "017" reads as
  // decimal 17 rather than octal 15.
  if (base == 0) base = get_base(skip_ws(nptr));
  return std::strtoull(nptr, endptr, base);
}

uint8_t hextoint(char h1, char h2) {
  auto digit = [](char c) {
    const int code = static_cast<unsigned char>(upper(c));
    // After upper-casing, codes up to 64 count as digits and the rest as letters: '7' gives 55 -
    // 48 = 7 and 'f' gives 70 - 55 = 15, so "2F" is 47.
    return code <= 64 ? code - 48 : code - 55;
  };
  return static_cast<uint8_t>(16 * digit(h1) + digit(h2));
}

int strcasecmp(const char* s1, const char* s2) {
  return ::strcasecmp(s1, s2);
}
int strncasecmp(const char* s1, const char* s2, size_t n) {
  return ::strncasecmp(s1, s2, n);
}

// Folds only ASCII A to Z, whatever the locale, and returns the difference of the first differing
// folded bytes: "ab" against "AC" gives 98 - 99 = -1; when one string is a prefix of the other,
// the shorter one is smaller.
int casecmp(const char* s1, size_t n1, const char* s2, size_t n2) {
  const size_t n = n1 < n2 ? n1 : n2;
  for (size_t i = 0; i < n; ++i) {
    int a = static_cast<unsigned char>(s1[i]);
    int b = static_cast<unsigned char>(s2[i]);
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
    if (a != b) return a - b;
  }
  return n1 < n2 ? -1 : n1 > n2 ? 1 : 0;
}
int ffs(int i) {
  return ::ffs(i);
}

// ---- White space, case, splitting -----------------------------------------

const char* skip_ws(const char* str) {
  if (!str) return str;
  while (is_space(*str)) ++str;
  return str;
}

const char* first_ws(const char* str) {
  if (!str) return str;
  while (*str != '\0' && !is_space(*str)) ++str;
  return str;
}

size_t rtrim_size(const char* str, size_t size) {
  if (!str) return 0;
  while (size > 0 && is_space(str[size - 1])) --size;
  return size;
}

std::string& ltrim(std::string& s) {
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), [](char c) { return !is_space(c); }));
  return s;
}

std::string& rtrim(std::string& s) {
  s.resize(rtrim_size(s.data(), s.size()));
  return s;
}

// Trimming the right first leaves ltrim's erase fewer bytes to shift.
std::string& trim(std::string& s) {
  return ltrim(rtrim(s));
}

std::string ltrim(const std::string& s) {
  std::string r(s);
  return ltrim(r);
}

std::string rtrim(const std::string& s) {
  std::string r(s);
  return rtrim(r);
}

std::string trim(const std::string& s) {
  std::string r(s);
  return trim(r);
}

std::string& to_lower(std::string& s) {
  for (char& c : s) c = lower(c);
  return s;
}

std::string& to_upper(std::string& s) {
  for (char& c : s) c = upper(c);
  return s;
}

std::string to_lower(const std::string& s) {
  std::string r(s);
  return to_lower(r);
}

std::string to_upper(const std::string& s) {
  std::string r(s);
  return to_upper(r);
}

size_t split(std::vector<std::string>* dest, const char* src, char delim, bool trim_ws,
             bool skip_empty) {
  src = or_empty(src);
  return split_range(dest, src, src + std::strlen(src), delim, trim_ws, skip_empty);
}

size_t split(std::vector<std::string>* dest, const std::string& src, char delim, bool trim_ws,
             bool skip_empty) {
  return split_range(dest, src.data(), src.data() + src.size(), delim, trim_ws, skip_empty);
}

// Appends to what dest already holds; the first token gets no delimiter before it, even when dest
// is not empty.
void join(std::string* dest, const std::vector<std::string>& tokens, char delim) {
  if (!dest) return;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) *dest += delim;
    *dest += tokens[i];
  }
}

std::string join(const std::vector<std::string>& tokens, char delim) {
  std::string r;
  join(&r, tokens, delim);
  return r;
}

// ---- Conversions ----------------------------------------------------------

template <>
bool from_string<bool>(const std::string& val) {
  // The words are compared without regard to case; anything else goes through atoi, so "2" is true
  // while "abc" and " yes" are false.
  if (equals_nocase(val, "false") || equals_nocase(val, "no")) return false;
  if (equals_nocase(val, "true") || equals_nocase(val, "yes")) return true;
  return std::atoi(val.c_str()) != 0;
}

template <>
std::string from_string<std::string>(const std::string& val) {
  return val;
}

// Leading dots are skipped before the search, so "./src/a.cpp" and "../a.cpp" both give "a.cpp",
// and ".profile" gives "profile".
const char* get_basename(const char* path) {
  if (!path) return "";
  while (*path == '.') ++path;
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
  }
  return base;
}

bool mem_overlap(const void* dest, const void* src, size_t size) {
  // Integer arithmetic: comparing unrelated pointers is undefined.
  const uintptr_t d = reinterpret_cast<uintptr_t>(dest);
  const uintptr_t s = reinterpret_cast<uintptr_t>(src);
  // True when the two size-byte ranges share a byte: dest 100, src 104 and size 8 overlap because
  // 4 < 8, and size 0 never overlaps.
  return d < s ? s - d < size : d - s < size;
}

// ---- Base64 ---------------------------------------------------------------

namespace {

const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const size_t b64_line = 76;

// Reverse table entries besides the 6-bit values.
const uint8_t B64_PAD = 64;
const uint8_t B64_SKIP = 65;
// What b64_next returns when only skipped bytes (or nothing) remain.
const int B64_END = -1;

struct B64Reverse {
  uint8_t v[256];
  B64Reverse() {
    // Every byte that is neither in the alphabet nor '=' stays B64_SKIP, which lets the decoder
    // pass over line breaks and other stray bytes.
    std::memset(v, B64_SKIP, sizeof v);
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(b64_alphabet[i])] = static_cast<uint8_t>(i);
    v[static_cast<unsigned char>('=')] = B64_PAD;
  }
};
const B64Reverse b64_reverse;

// Bounds-checked reader over the encoded text that skips bytes outside the
// alphabet.
class B64Reader {
 public:
  B64Reader(const uint8_t* p, size_t n) : m_p(p), m_end(p + n) {}

  // Next 6-bit value, B64_PAD, or B64_END.
  int next() {
    while (m_p != m_end) {
      const uint8_t v = b64_reverse.v[*m_p++];
      if (v != B64_SKIP) return v;
    }
    return B64_END;
  }
  // Whether anything at all, even a skipped byte, is left.
  bool more() const { return m_p != m_end; }
  // Whether an alphabet or padding character is left; trailing line breaks
  // and blanks after a complete group are the end of the text.
  bool more_symbols() const {
    for (const uint8_t* p = m_p; p != m_end; ++p)
      if (b64_reverse.v[*p] != B64_SKIP) return true;
    return false;
  }

 private:
  const uint8_t* m_p;
  const uint8_t* m_end;
};

// Both fail helpers return 0, so malformed input reports zero decoded bytes; bytes already written
// to dest are left there.
size_t b64_fail_length() {
  TAVO_WARN("failing early on length\n");
  return 0;
}

size_t b64_fail_pad() {
  TAVO_WARN("failing early on '='\n");
  return 0;
}

}  // namespace

size_t base64_encode_size(size_t src_len, bool insertNewLines) {
  // Four characters for each started group of three bytes, plus a CRLF after every full
  // 76-character line except the last: 57 bytes give 76, and 58 bytes give 80 + 2 = 82.
  const size_t n = (src_len / 3 + (src_len % 3 != 0)) * 4;
  if (!insertNewLines || n == 0) return n;
  return n + 2 * ((n - 1) / b64_line);
}

size_t base64_encode(void* dest, const void* src, size_t size, bool insertNewLines) {
  if (size == 0 || !src || !dest) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(src);
  char* out = static_cast<char*>(dest);
  char* const start = out;
  size_t line = 0;
  for (size_t i = 0; i < size; i += 3) {
    const size_t left = size - i;
    const uint32_t b0 = in[i];
    // A short last group is zero-filled, and the '=' below replace the characters built from those
    // zeros.
    const uint32_t b1 = left > 1 ? in[i + 1] : 0;
    const uint32_t b2 = left > 2 ? in[i + 2] : 0;
    const uint32_t group = b0 << 16 | b1 << 8 | b2;
    *out++ = b64_alphabet[group >> 18 & 0x3F];
    *out++ = b64_alphabet[group >> 12 & 0x3F];
    *out++ = left > 1 ? b64_alphabet[group >> 6 & 0x3F] : '=';
    *out++ = left > 2 ? b64_alphabet[group & 0x3F] : '=';
    line += 4;
    // 76 is a multiple of 4, so a line always ends on a group boundary.
    if (insertNewLines && line == b64_line && left > 3) {
      *out++ = '\r';
      *out++ = '\n';
      line = 0;
    }
  }
  return static_cast<size_t>(out - start);
}

// dest needs room for three bytes per four symbols; bytes outside the alphabet are skipped
// anywhere in src, and a '=' in the first two places of a group, or a group cut short, makes the
// result 0.
size_t base64_decode(void* dest, const void* src, size_t size) {
  if (!src || !dest) return 0;
  B64Reader in(static_cast<const uint8_t*>(src), size);
  uint8_t* out = static_cast<uint8_t*>(dest);
  size_t count = 0;
  for (;;) {
    if (!in.more_symbols()) return count;

    const int c1 = in.next();
    if (c1 == B64_PAD) return b64_fail_pad();
    // more() also counts skipped bytes, so some input must follow the first symbol of a group.
    if (c1 == B64_END || !in.more()) return b64_fail_length();

    const int c2 = in.next();
    if (c2 == B64_PAD) return b64_fail_pad();
    if (c2 == B64_END || !in.more()) return b64_fail_length();
    out[count++] = static_cast<uint8_t>(c1 << 2 | c2 >> 4);

    const int c3 = in.next();
    // A '=' in third place ends decoding with one byte from this group: "QQ==" gives c1 = c2 = 16
    // and the byte 16 << 2 | 16 >> 4 = 65, and whatever follows the padding is ignored.
    if (c3 == B64_PAD) {
      if (!in.more()) return b64_fail_length();
      if (in.next() != B64_PAD) TAVO_WARN("there should be two '=' at end, not one\n");
      return count;
    }
    if (c3 == B64_END || !in.more()) return b64_fail_length();
    out[count++] = static_cast<uint8_t>(c2 << 4 | c3 >> 2);

    const int c4 = in.next();
    // A '=' in fourth place ends decoding with two bytes from this group, ignoring anything after
    // it.
    if (c4 == B64_PAD) return count;
    if (c4 == B64_END) return b64_fail_length();
    out[count++] = static_cast<uint8_t>(c3 << 6 | c4);
  }
}

}  // namespace KVN
