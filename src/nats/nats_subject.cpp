/*
 * Encodes a record's service and key into NATS subject tokens, and a whole subject into a
 * key-value bucket key, and decodes both back. One escape and unescape pair serves both, given the
 * escape character and a test of which bytes stand for themselves: tokens use '~' with
 * must_escape, bucket keys use '=' with bucket_plain. A record subject is the prefix plus two
 * encoded tokens, and its bucket key is that whole subject escaped again. Decoding refuses all but
 * the exact output of encoding, so each name has one spelling.
 */
#include "nats_subject.h"

namespace KVN {
namespace natsbus {

const char* const DEFAULT_SUBJECT_PREFIX = "kvn";

namespace {

const char kEscape = '~';
const char kBucketEscape = '=';
const char kHex[] = "0123456789ABCDEF";

// True for space and every control byte, bytes 0x7f and above, the subject separator and
// wildcards, and the escape character itself, so a '~' in a token can only open an escape.
bool must_escape(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '.' || c == '*' || c == '>' ||
         c == static_cast<unsigned char>(kEscape);
}

// The value of an upper-case hex digit, -1 for any other byte (lower case
// would give a second spelling of the same byte).
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For error messages, e.g. 0x7f gives "byte 0x7F".
std::string describe_byte(unsigned char c) {
  std::string s = "byte 0x";
  s += kHex[c >> 4];
  s += kHex[c & 15];
  return s;
}

// Bytes a bucket key holds as they are.
bool bucket_plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/' || c == '.';
}

// Writes bytes with each byte `plain` refuses as escape + two hex digits.
std::string escape(const std::string& bytes, char escape_char, bool (*plain)(unsigned char)) {
  std::string out;
  // A lower bound only: each refused byte takes three characters, so '.' (0x2E) becomes "~2E" in a
  // token.
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (plain(c)) {
      out += ch;
    } else {
      out += escape_char;
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The reverse of escape(), refusing any text escape() cannot write.
bool unescape(const std::string& text, char escape_char, bool (*plain)(unsigned char),
              std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != static_cast<unsigned char>(escape_char)) {
      if (!plain(c)) {
        *error = "unescaped " + describe_byte(c) + " at " + std::to_string(i);
        return false;
      }
      out->push_back(static_cast<char>(c));
      continue;
    }
    // Fewer than three characters left means the two hex digits cannot both follow, as with a
    // trailing "~" or "~A".
    if (text.size() - i < 3) {
      *error = "escape cut short at " + std::to_string(i);
      return false;
    }
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) {
      *error = "escape without two upper-case hex digits at " + std::to_string(i);
      return false;
    }
    const unsigned char b = static_cast<unsigned char>(hi * 16 + lo);
    // Only refused bytes may be escaped: "~41" decodes to 'A', which is written plainly, so it is
    // refused to keep one spelling per byte string.
    if (plain(b)) {
      *error = "needless escape of " + describe_byte(b) + " at " + std::to_string(i);
      return false;
    }
    out->push_back(static_cast<char>(b));
    // Skips the two hex digits; the loop's ++i steps past the last.
    i += 2;
  }
  return true;
}

bool token_plain(unsigned char c) {
  return !must_escape(c);
}

}  // namespace

std::string encode_token(const std::string& bytes) {
  // An empty token cannot stand in a subject, so the empty string becomes the lone escape
  // character, which escape never writes for any other input.
  if (bytes.empty()) return std::string(1, kEscape);
  return escape(bytes, kEscape, token_plain);
}

bool decode_token(const std::string& token, std::string* out, std::string* error) {
  if (token.empty()) {
    out->clear();
    *error = "empty token";
    return false;
  }
  // Checked before unescape, which would refuse "~" as cut short.
  if (token.size() == 1 && token[0] == kEscape) {
    out->clear();
    return true;
  }
  return unescape(token, kEscape, token_plain, out, error);
}

bool valid_subject_prefix(const std::string& prefix) {
  // Starts true so an empty prefix, a leading dot, two dots in a row and a trailing dot are all
  // refused: "kvn.prod" passes, "kvn." and ".kvn" do not.
  bool token_empty = true;
  for (const char ch : prefix) {
    if (ch == '.') {
      if (token_empty) return false;
      token_empty = true;
    } else if (must_escape(static_cast<unsigned char>(ch))) {
      return false;
    } else {
      token_empty = false;
    }
  }
  return !token_empty;
}

std::string record_subject(const std::string& prefix, const std::string& service,
                           const std::string& key) {
  return prefix + "." + encode_token(service) + "." + encode_token(key);
}

bool parse_record_subject(const std::string& prefix, const std::string& subject,
                          std::string* service, std::string* key, std::string* error) {
  // Needs the prefix and then a dot: prefix "kvn" against "kvnx.a.b" fails at the dot check.
  if (subject.size() <= prefix.size() || subject.compare(0, prefix.size(), prefix) != 0 ||
      subject[prefix.size()] != '.') {
    *error = "subject does not start with " + prefix + ".";
    return false;
  }
  const size_t first = prefix.size() + 1;
  // The first dot after the prefix ends the service token, which holds no dot of its own since '.'
  // is always escaped.
  const size_t dot = subject.find('.', first);
  if (dot == std::string::npos) {
    *error = "subject has no key token";
    return false;
  }
  std::string why;
  // An empty service token, as in "kvn..k", fails here as an empty token.
  if (!decode_token(subject.substr(first, dot - first), service, &why)) {
    *error = "service token: " + why;
    return false;
  }
  // A '.' in the rest is refused by the key token's decoding: a subject of
  // a record has exactly two tokens after the prefix.
  if (!decode_token(subject.substr(dot + 1), key, &why)) {
    *error = "key token: " + why;
    return false;
  }
  return true;
}

std::string bucket_key(const std::string& subject) {
  // '~' is not a bucket byte, so subject "kvn.A~20B.K" becomes "kvn.A=7E20B.K"; the dots stay as
  // they are.
  return escape(subject, kBucketEscape, bucket_plain);
}

bool subject_of_bucket_key(const std::string& key, std::string* subject, std::string* error) {
  // Refused here because unescape would accept an empty key and give an empty subject.
  if (key.empty()) {
    subject->clear();
    *error = "empty key";
    return false;
  }
  return unescape(key, kBucketEscape, bucket_plain, subject, error);
}

}  // namespace natsbus
}  // namespace KVN
