// Body framing shared by the HTTP request and response readers.
#include <tavo/private/HttpCodec>
#include <tavo/private/logging>
#include <tavo/utils/ostream>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include <strings.h>

namespace KVN {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Positive results mean "bytes still missing". The count is clamped to INT_MAX so a huge remainder
// still reads as positive rather than wrapping.
int missing_result(size_t missing) {
  return static_cast<int>(std::min<size_t>(missing, INT_MAX));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of a chunk-size line [p, p + len) (without its "\r\n"): hex
// digits, then optional blanks and an extension after ';'. false when there
// is no digit, anything else follows, or the size is over the body limit.
bool parse_chunk_size(const char* p, size_t len, size_t* out) {
  // Example: "  1a ;name=x" skips the leading blanks, reads 1a as 26, skips the blank and accepts
  // the extension after ';'. "1a x" fails because 'x' is neither a blank nor ';'.
  size_t i = 0;
  while (i < len && is_blank(p[i])) ++i;
  size_t v = 0;
  size_t digits = 0;
  for (; i < len && hex_value(p[i]) >= 0; ++i, ++digits) {
    v = v * 16 + static_cast<size_t>(hex_value(p[i]));
    if (v > MAX_HTTP_BODY_LEN) return false;
  }
  if (digits == 0) return false;
  while (i < len && is_blank(p[i])) ++i;
  if (i < len && p[i] != ';') return false;
  *out = v;
  return true;
}

// Counts against what body already holds, so repeated calls over successive input resume where
// they stopped. Example: length 100, body holds 60, len 25; it takes 25 and returns 15. It returns
// 0 once the body is complete and never takes bytes past it.
int read_length_body(const char* src, size_t len, size_t length, DynBuffer& body, size_t* used) {
  const size_t missing = length > body.size() ? length - body.size() : 0;
  const size_t take = std::min(missing, len);
  body.append(src, take);
  *used = take;
  return missing_result(missing - take);
}

// Returns 0 after the last chunk and its trailer, -1 on malformed input, and a positive value when
// more input is needed. *used counts only whole chunks already appended, so the caller must drop
// those bytes before the next call, since parsing restarts at src.
int read_chunked_body(const char* src, size_t len, DynBuffer& body, size_t* used, const char* who) {
  *used = 0;
  size_t pos = 0;
  for (;;) {
    const size_t eol = http_find(src + pos, len - pos, "\r\n", 2);
    if (eol == std::string::npos) {
      if (len - pos > MAX_HEADER_LEN) {
        TAVO_ERROR("Cannot deserialize " << who << ". Chunk size line is too long.\n");
        return -1;
      }
      return 1;
    }
    size_t size = 0;
    if (!parse_chunk_size(src + pos, eol, &size)) {
      TAVO_ERROR("Cannot deserialize " << who << ". Bad chunk size.\n");
      return -1;
    }
    // The "\r\n\r\n" search starts at the size line itself. For "0\r\n\r\n" it matches right after
    // the 0, so *used becomes pos + 1 + 4 = pos + 5.
    if (size == 0) {
      // The last chunk: its line, any trailer lines and the blank line.
      const size_t end = http_find(src + pos, len - pos, HEADER_DELIM, 4);
      if (end == std::string::npos) {
        if (len - pos > MAX_HEADER_LEN) {
          TAVO_ERROR("Cannot deserialize " << who << ". Chunked trailer is too long.\n");
          return -1;
        }
        return 1;
      }
      *used = pos + end + 4;
      return 0;
    }
    if (size > MAX_HTTP_BODY_LEN - body.size()) {
      TAVO_ERROR("Cannot deserialize " << who << ". Body is too large.\n");
      return -1;
    }
    const size_t data = pos + eol + 2;
    const size_t avail = len - data;
    // A chunk needs its data plus CRLF. Even when only the CRLF is missing, at least 1 is
    // reported. Example: size 10 with 11 bytes available gives missing 0, reported as 1.
    if (avail < size + 2) {
      const size_t missing = size - std::min(avail, size);
      return missing_result(std::max<size_t>(missing, 1));
    }
    if (src[data + size] != '\r' || src[data + size + 1] != '\n') {
      TAVO_ERROR("Cannot deserialize " << who << ". Chunk data is not followed by CRLF.\n");
      return -1;
    }
    body.append(src + data, size);
    pos = data + size + 2;
    *used = pos;
    // All input was exactly whole chunks, so more is needed to find the next size line.
    if (pos == len) return 1;
  }
}

// Used only when the body runs until the connection ends. It always returns 1 because no byte in
// the data can mark completion.
int read_rest_body(const char* src, size_t len, DynBuffer& body, size_t* used, const char* who) {
  *used = 0;
  if (len > MAX_HTTP_BODY_LEN - body.size()) {
    TAVO_ERROR("Cannot deserialize " << who << ". Body is too large.\n");
    return -1;
  }
  body.append(src, len);
  *used = len;
  return 1;
}

// How the header says the body is framed.
struct Framing {
  enum Kind { NONE, LENGTH, CHUNKED } kind = NONE;
  size_t length = 0;  // LENGTH
};

// false when the Content-Length is malformed.
bool body_framing(const HttpHeader2& header, Framing* out) {
  std::string te;
  if (header.get("Transfer-Encoding", &te) && to_lower(trim(te)) == "chunked") {
    out->kind = Framing::CHUNKED;
    return true;
  }
  std::string cl;
  if (!header.get("Content-Length", &cl)) {
    out->kind = Framing::NONE;
    return true;
  }
  out->kind = Framing::LENGTH;
  return http_parse_content_length(cl, &out->length);
}

}  // namespace

// memchr jumps to each candidate first byte, and memcmp confirms the rest. end stops candidates
// where the delimiter would overrun. Example: len 10 and dlen 4 try offsets 0 to 6 only.
size_t http_find(const char* p, size_t len, const char* delim, size_t dlen) {
  if (dlen == 0 || len < dlen) return std::string::npos;
  const char* end = p + len - dlen + 1;
  for (const char* q = p; q < end; ++q) {
    q = static_cast<const char*>(std::memchr(q, delim[0], static_cast<size_t>(end - q)));
    if (!q) break;
    if (std::memcmp(q, delim, dlen) == 0) return static_cast<size_t>(q - p);
  }
  return std::string::npos;
}

// Accepts digits with optional blanks or tabs around them, and no sign. "12 " passes; "1 2", "+5"
// and "" fail. The bound check on each digit rejects oversized values before they can grow
// further.
bool http_parse_content_length(const std::string& text, size_t* out) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  size_t v = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    v = v * 10 + static_cast<size_t>(text[i] - '0');
    if (v > MAX_HTTP_BODY_LEN) return false;
  }
  while (i < text.size() && is_blank(text[i])) ++i;
  if (digits == 0 || i != text.size()) return false;
  *out = v;
  return true;
}

// Leading whitespace, such as a CRLF left over from a previous message, is skipped and reported
// through *start. Without a delimiter the result is TOO_LARGE once more than max bytes have
// arrived, else INCOMPLETE. block_len includes the 4-byte delimiter and is checked against max too
// (TOO_LONG).
HttpBlockStatus http_find_header_block(const char* src, size_t len, size_t max, size_t* start,
                                       size_t* block_len) {
  size_t s = 0;
  while (s < len && std::isspace(static_cast<unsigned char>(src[s]))) ++s;
  *start = s;
  const size_t avail = len - s;
  const size_t end = http_find(src + s, avail, HEADER_DELIM, 4);
  if (end == std::string::npos) return avail > max ? HTTP_BLOCK_TOO_LARGE : HTTP_BLOCK_INCOMPLETE;
  *block_len = end + 4;
  return *block_len > max ? HTTP_BLOCK_TOO_LONG : HTTP_BLOCK_COMPLETE;
}

// Matches the first len bytes only, so it can classify a version still arriving. For a prefix
// shared by both names, such as "HTTP/1.", the 1.0 entry is checked first and wins. UNDEFINED
// means neither name can match.
HttpVersion http_version_prefix(const char* p, size_t len) {
  if (len == 0 || len > VERSION_LEN) return HTTPVERSION_UNDEFINED;
  if (std::memcmp(p, version_names[HTTPVERSION_10], len) == 0) return HTTPVERSION_10;
  if (std::memcmp(p, version_names[HTTPVERSION_11], len) == 0) return HTTPVERSION_11;
  return HTTPVERSION_UNDEFINED;
}

// An empty result means the request framing is acceptable; otherwise it is a short reason. Every
// CR must be followed by LF and every LF preceded by CR. Field names may hold no white space.
// Transfer-Encoding must appear once, be "chunked" and come without Content-Length.
std::string http_request_framing_fault(const char* block, size_t len, const HttpHeader2& header) {
  for (size_t i = 0; i < len; ++i) {
    if (block[i] == '\r' && (i + 1 == len || block[i + 1] != '\n')) return "Bare CR in header.";
    if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) return "Bare LF in header.";
  }
  size_t te_lines = 0;
  std::string te;
  bool length = false;
  for (const HttpHeader2::Line& l : header) {
    for (char c : l.first)
      if (std::isspace(static_cast<unsigned char>(c))) return "White space in a field name.";
    if (strcasecmp(l.first.c_str(), "Transfer-Encoding") == 0) {
      ++te_lines;
      te = l.second;
    } else if (strcasecmp(l.first.c_str(), "Content-Length") == 0) {
      length = true;
    }
  }
  if (te_lines == 0) return std::string();
  if (te_lines > 1 || to_lower(trim(te)) != "chunked") return "Transfer-Encoding not read.";
  if (length) return "Transfer-Encoding with Content-Length.";
  return std::string();
}

// Any nonzero deserialize result, including "incomplete", is an error here, so the caller must
// pass a whole header block. A bad Content-Length also clears the header, so no half-accepted
// header remains.
int http_read_header_lines(HttpHeader2& header, const char* lines, size_t len, const char* who) {
  size_t used = 0;
  if (header.deserialize(lines, len, &used) != 0) {
    TAVO_ERROR("Cannot deserialize " << who << ". Bad Header." << hex_dump(lines, len) << "\n");
    return -1;
  }
  Framing f;
  if (!body_framing(header, &f)) {
    TAVO_ERROR("Cannot deserialize " << who << ". Bad Content-Length.\n");
    header.clear();
    return -1;
  }
  return 0;
}

// True when there is no Content-Length, or when it parses and equals body_size. *present is set
// either way.
bool http_check_content_length(const HttpHeader2& header, size_t body_size, const char* who,
                               bool* present) {
  std::string text;
  *present = header.get("Content-Length", &text);
  size_t cl = 0;
  if (!*present || (http_parse_content_length(text, &cl) && cl == body_size)) return true;
  TAVO_ERROR("Cannot serialize " << who
                                 << ". Content-Length does not equal given content size. "
                                    "Content-Length = "
                                 << text << ", given content size = " << body_size << "\n");
  return false;
}

// dest must hold start_line, the serialized header, extra_lines, the CRLF ending the header, the
// body and one NUL. The NUL that serialize writes is overwritten by the next copy. *nwritten
// excludes the final NUL.
void http_write_message(char* dest, const std::string& start_line, const HttpHeader2& header,
                        const std::string& extra_lines, const void* body, size_t body_size,
                        size_t* nwritten) {
  char* p = dest;
  std::memcpy(p, start_line.data(), start_line.size());
  p += start_line.size();
  size_t n = 0;
  header.serialize(p, &n);
  p += n;
  std::memcpy(p, extra_lines.data(), extra_lines.size());
  p += extra_lines.size();
  std::memcpy(p, LINE_DELIM, 2);
  p += 2;
  if (body_size > 0) std::memcpy(p, body, body_size);
  p += body_size;
  *p = '\0';
  if (nwritten) *nwritten = static_cast<size_t>(p - dest);
}

// A message without framing has a body only when to_end is set, in which case it runs to the end
// of input. Otherwise the body is empty and the result is 0 at once. Other results come from the
// chosen reader.
int http_read_body(const HttpHeader2& header, const char* src, size_t len, DynBuffer& body,
                   size_t* used, bool to_end, const char* who) {
  *used = 0;
  Framing f;
  body_framing(header, &f);
  switch (f.kind) {
    case Framing::CHUNKED:
      return read_chunked_body(src, len, body, used, who);
    case Framing::LENGTH:
      return read_length_body(src, len, f.length, body, used);
    case Framing::NONE:
      break;
  }
  return to_end ? read_rest_body(src, len, body, used, who) : 0;
}

}  // namespace KVN
