// Requests: construction and accessors, the standard and extended wire
// encodings, bulk key lists and their split into single requests, printing.
#include <tavo/detail/RT_Request>
#include <tavo/detail/rt_errno>
#include <tavo/private/RT_Request>
#include <tavo/private/logging>
#include <tavo/private/rt_msg_types>
#include <tavo/utils/numeric>
#include <tavo/utils/ostream>
#include <tavo/utils/string>

#include <cstdint>
#include <cstring>
#include <ostream>

namespace KVN {

namespace {

// Tag 4, type 1, symbol type 1 and four 16-bit lengths: 4 + 1 + 1 + 8 = 14, the standard body with
// all four texts empty. Both decoders refuse anything shorter before reading the fixed fields.
const size_t MIN_BODY = 14;              // the smallest standard body
const size_t MAX_SHORT_STRING = 0xFFFF;  // what a 16-bit length prefix can state
const size_t MAX_LONG_STRING = 0xFFFFFFFF;

// A null pointer or a length of zero or less clears dest, so every setter gives an empty text for
// either case.
void store(std::string& dest, const char* text, int len) {
  if (text && len > 0)
    dest.assign(text, len);
  else
    dest.clear();
}

int c_len(const char* text) {
  return text ? static_cast<int>(std::strlen(text)) : 0;
}

// The pointer is the string's own buffer, so it stays valid only until that field is next changed
// or the request is destroyed. len, when given, receives the byte count.
const char* text_of(const std::string& s, int* len) {
  if (len) *len = static_cast<int>(s.size());
  return s.c_str();
}

int protocol_error(const void* src, unsigned int src_len) {
  TAVO_ERROR("RT_Request. Protocol error!!" << hex_dump(src, src_len) << "\n");
  return RT_E_PROTOCOL;
}

// The checks both decoders start with.
int check_body(const void* src, unsigned int src_len) {
  if (!src) return RT_E_INVAL;
  if (src_len < MIN_BODY) {
    TAVO_ERROR("Parse overflow req must be >= 13 bytes" << hex_dump(src, src_len) << "\n");
    return RT_E_PROTOCOL;
  }
  return 0;
}

// Type and symbol type bytes, kept whatever their value.
const char* parse_kinds(const char* p, RT_RequestRep& r) {
  // Cast through unsigned char so bytes above 127 give values 128 to 255 rather than negative
  // ones. Any value is kept as read, and printing shows types it does not name as UNKNOWN.
  r.type = static_cast<RT_Request::ReqType>(static_cast<unsigned char>(p[0]));
  r.symbol_type = static_cast<RT_Request::SymbolType>(static_cast<unsigned char>(p[1]));
  return p + 2;
}

// Service, key (32-bit length in the extended body), options and token, which
// must end exactly at end. Each must be there whole: a body that stops before
// its last texts is refused rather than taken with those texts left as they
// were.
bool parse_texts(const char* p, const char* end, bool long_key, RT_RequestRep& r) {
  // This is the wire order after the type bytes; serialize writes the four texts in the same
  // order.
  std::string* const texts[] = {&r.service, &r.key, &r.options, &r.auth_token};
  for (std::string* t : texts) {
    const size_t n =
        long_key && t == &r.key ? parse_longstringbe(p, end, t) : parse_stringbe(p, end, t);
    // A zero count from a parse helper is taken as failure, and the whole decode is refused.
    if (n == 0) return false;
    p += n;
  }
  // Trailing bytes after the token also fail: a 20-byte body whose texts end at byte 18 is
  // refused.
  return p == end;
}

// A token is shown by its size only, so that logs never carry credentials.
struct opaque {
  explicit opaque(const std::string& s) : size(s.size()) {}
  size_t size;
};

std::ostream& operator<<(std::ostream& os, const opaque& o) {
  return os << "{OPAQUE sz=" << o.size << "}";
}

}  // namespace

// ---- Representation ---------------------------------------------------------

RT_RequestRep::RT_RequestRep()
    : tag(-1),
      type(RT_Request::REQUEST_TYPE_WATCH),
      symbol_type(RT_Request::SYMBOL_TYPE_UNKNOWN),
      m_bypass_filters(false) {}

// Always reports zero after logging a warning.
unsigned RT_RequestRep::rep_freelist_total_size(bool) {
  TAVO_WARN("RT_Request freeList is not maintained on Linux\n");
  return 0;
}

size_t RT_RequestRep::size() const {
  // Worked sizes: a standard request with texts "S" and "K" is 2 + 14 = 16. An extended one with
  // two tags and the same texts is 2 + 4 * (2 + 4) = 26, that is count 4, tags 8, type bytes 2,
  // three short lengths 6 and one long length 4.
  const size_t texts = service.size() + key.size() + options.size() + auth_token.size();
  // standard: tag 4, type 1, symbol type 1, four 16-bit lengths;
  // extended: count 4, tags, type 1, symbol type 1, three 16-bit lengths and
  // one 32-bit length
  return texts + (is_extended_req() ? 4 * (tags.size() + 4) : MIN_BODY);
}

// Returns an empty string when the request fits. Otherwise it returns a sentence naming the first
// text whose length its prefix cannot state, or the whole size when it exceeds RT_MAX_MSG_BODY. A
// 70000-byte key fails in a standard request against 65535, but it passes the text check in an
// extended one, whose key has a 32-bit length.
std::string RT_RequestRep::over_wire_limit() const {
  const bool ext = is_extended_req();
  const struct {
    const char* name;
    size_t size;
    size_t limit;
  } texts[] = {{"service", service.size(), MAX_SHORT_STRING},
               {"key", key.size(), ext ? MAX_LONG_STRING : MAX_SHORT_STRING},
               {"options", options.size(), MAX_SHORT_STRING},
               {"auth token", auth_token.size(), MAX_SHORT_STRING}};
  for (const auto& t : texts)
    if (t.size > t.limit)
      return "the " + std::string(t.name) + " of " + std::to_string(t.size) +
             " bytes is over the " + std::to_string(t.limit) + " a request can carry";
  if (size() > RT_MAX_MSG_BODY)
    return "the request of " + std::to_string(size()) + " bytes is over the largest message of " +
           std::to_string(RT_MAX_MSG_BODY) + " bytes";
  return std::string();
}

int RT_RequestRep::serialize(void* dest, unsigned int* bytes_written) const {
  if (bytes_written) *bytes_written = 0;
  const bool ext = is_extended_req();
  // Anything over_wire_limit reports is refused, so no length prefix is written too short;
  // bytes_written stays 0 on every refusal.
  if (!over_wire_limit().empty()) return RT_E_INVAL;
  // An extended body needs at least one tag, as deserialize_ext refuses a count of zero or less.
  // The count must also fit the signed 32-bit field.
  if (ext && (tags.empty() || tags.size() > INT32_MAX)) return RT_E_INVAL;

  // No capacity check is made on dest, so the caller must supply at least size() bytes.
  unsigned char* const out = static_cast<unsigned char*>(dest);
  unsigned char* w = out;
  if (ext) {
    w += setint32be(w, static_cast<int>(tags.size()));
    for (int t : tags) w += setint32be(w, t);
  } else {
    w += setint32be(w, tag);
  }
  *w++ = static_cast<unsigned char>(type);
  *w++ = static_cast<unsigned char>(symbol_type);
  w += setstringbe(w, service);
  // Only the key takes a 32-bit length, and only in the extended layout, matching long_key in
  // parse_texts.
  w += ext ? setlongstringbe(w, key) : setstringbe(w, key);
  w += setstringbe(w, options);
  w += setstringbe(w, auth_token);
  if (bytes_written) *bytes_written = static_cast<unsigned int>(w - out);
  return 0;
}

int RT_RequestRep::deserialize(const void* src, unsigned int src_len) {
  // check_body guarantees at least 14 bytes, so the tag and both type bytes can be read without
  // further bounds checks.
  if (const int e = check_body(src, src_len)) return e;
  const char* p = static_cast<const char*>(src);
  const char* const end = p + src_len;
  p += parse_int32be(p, &tag);
  // A standard request carries one tag. It is also put in tags, so that tags() and split see it as
  // a one-element list.
  tags.assign(1, tag);
  p = parse_kinds(p, *this);
  return parse_texts(p, end, false, *this) ? 0 : protocol_error(src, src_len);
}

int RT_RequestRep::deserialize_ext(const void* src, unsigned int src_len,
                                   unsigned int /*ext_version: same layout in every version*/) {
  if (const int e = check_body(src, src_len)) return e;
  const char* p = static_cast<const char*>(src);
  const char* const end = p + src_len;
  int count;
  p += parse_int32be(p, &count);
  if (count <= 0) {
    TAVO_ERROR(
        "Number of tags contained in the extended request should not be less than or "
        "equal to zero"
        << hex_dump(src, src_len) << "\n");
    return RT_E_PROTOCOL;
  }
  // The tags and the two type bytes must lie inside the body before anything
  // is sized from the count.
  if (4 * static_cast<size_t>(count) + 2 > static_cast<size_t>(end - p))
    return protocol_error(src, src_len);
  // The extended decoder changes only tags, never the single tag field.
  tags.resize(count);
  for (int& t : tags) p += parse_int32be(p, &t);
  p = parse_kinds(p, *this);
  return parse_texts(p, end, true, *this) ? 0 : protocol_error(src, src_len);
}

int RT_RequestRep::encode_key(const std::vector<std::string>& symbols) {
  // The key is cleared first, so an empty list also leaves the key empty.
  key.clear();
  if (symbols.empty()) {
    TAVO_WARN("RT_Request. Trying to encode empty vector\n");
    return RT_E_PROTOCOL;
  }
  // Example: {"A", "B", "C"} becomes "A,B,C".
  join(&key, symbols, ',');
  return 0;
}

int RT_RequestRep::decode_key(std::vector<std::string>& symbols) const {
  // The output is cleared first, so on an empty key the caller gets an empty list along with the
  // error.
  symbols.clear();
  if (key.empty()) {
    TAVO_WARN("RT_Request. Trying to decode empty key\n");
    return RT_E_PROTOCOL;
  }
  // Splits the key at its commas, the separator encode_key joins with.
  split(&symbols, key, ',', true, true);
  return 0;
}

std::ostream& operator<<(std::ostream& os, const RT_RequestRep& r) {
  // Watch and snapshot requests print their tag, key and service. Options appear only when set,
  // and the token only as its size through opaque.
  switch (r.type) {
    case RT_Request::REQUEST_TYPE_WATCH:
    case RT_Request::REQUEST_TYPE_SNAP:
      os << "REQ(T:" << r.tag << " K:" << r.key << " S:" << r.service
         << " snap:" << (r.type == RT_Request::REQUEST_TYPE_SNAP ? 1 : 0);
      if (!r.options.empty()) os << " o:" << r.options;
      if (!r.auth_token.empty()) os << " a:" << opaque(r.auth_token);
      return os << ")";
    case RT_Request::REQUEST_TYPE_CANCEL:
      // A cancel prints only its tag.
      return os << "CXL(" << r.tag << ")";
    case RT_Request::REQUEST_TYPE_LOGIN:
      return os << "LOGIN(" << r.service << "," << r.key << ","
                << "AUTH:" << opaque(r.auth_token) << "," << r.options << ")";
    case RT_Request::REQUEST_TYPE_LOGOUT:
      return os << "LOGOUT(" << r.service << "," << r.key << "," << opaque(r.auth_token) << ","
                << r.options << ")";
  }
  // Any type byte not named above falls through to here, since deserialize keeps whatever value it
  // reads.
  return os << "UNKNOWN(" << r.service << "," << r.key << "," << opaque(r.auth_token) << ","
            << r.options << ")";
}

// ---- Handle -----------------------------------------------------------------

RT_Request::RT_Request() : rep(std::make_unique<RT_RequestRep>()) {}

// set_key runs after set_service, so a key of the form "svc::sym" replaces the given service:
// service "A" and key "B::C" give service "B" and key "C". Null options or token leave the
// defaults empty.
RT_Request::RT_Request(const char* service, const char* key, bool snapshot, SymbolType symbol_type,
                       const char* options, const char* auth_token)
    : RT_Request() {
  set_service(service).set_snapshot(snapshot).set_symbol_type(symbol_type).set_key(key);
  if (options) set_options(options);
  if (auth_token) set_auth(auth_token);
}

RT_Request::RT_Request(ReqType type, const char* service, const char* key, const char* options,
                       const char* auth_token)
    : RT_Request() {
  // Same order as above; null arguments clear their texts through store.
  set_type(type).set_service(service).set_key(key).set_options(options).set_auth(auth_token);
}

RT_Request::RT_Request(const void* src, int src_len, int* error) : RT_Request() {
  // A negative length is passed as 0, which check_body refuses. error, when given, receives 0 or
  // the decoder's code.
  const int e = deserialize(src, src_len < 0 ? 0u : static_cast<unsigned int>(src_len));
  if (error) *error = e;
}

// Each copy gets its own representation, so later changes to one request do not reach the other.
RT_Request::RT_Request(const RT_Request& other)
    : rep(std::make_unique<RT_RequestRep>(*other.rep)) {}

RT_Request& RT_Request::operator=(const RT_Request& other) {
  if (this != &other) *rep = *other.rep;
  return *this;
}

RT_Request::~RT_Request() = default;

RT_Request& RT_Request::set_key(const char* key) {
  return set_key(key, c_len(key));
}

// Looks for the first "::" in key. The text before it becomes the service and the rest becomes the
// key, so "NYSE::IBM" sets service "NYSE" and key "IBM", and "::IBM" sets an empty service.
// Without "::" the service is left as it was. A null key or a length of zero or less clears only
// the key.
RT_Request& RT_Request::set_key(const char* key, int len) {
  if (!key || len <= 0) {
    rep->key.clear();
    return *this;
  }
  const char* const end = key + len;
  // p + 1 < end keeps p[1] inside the given length, which need not end in a NUL.
  for (const char* p = key; p + 1 < end; ++p)
    if (p[0] == ':' && p[1] == ':') {
      rep->service.assign(key, p);
      rep->key.assign(p + 2, end);
      return *this;
    }
  rep->key.assign(key, len);
  return *this;
}

RT_Request& RT_Request::set_service(const char* service) {
  return set_service(service, c_len(service));
}
RT_Request& RT_Request::set_service(const char* service, int len) {
  store(rep->service, service, len);
  return *this;
}
RT_Request& RT_Request::set_options(const char* options) {
  return set_options(options, c_len(options));
}
RT_Request& RT_Request::set_options(const char* options, int len) {
  store(rep->options, options, len);
  return *this;
}
RT_Request& RT_Request::set_auth(const char* auth) {
  return set_auth(auth, c_len(auth));
}
RT_Request& RT_Request::set_auth(const char* auth, int len) {
  store(rep->auth_token, auth, len);
  return *this;
}

const char* RT_Request::get_service(int* len) const {
  return text_of(rep->service, len);
}
const char* RT_Request::get_key(int* len) const {
  return text_of(rep->key, len);
}
const char* RT_Request::get_options(int* len) const {
  return text_of(rep->options, len);
}
const char* RT_Request::get_auth(int* len) const {
  return text_of(rep->auth_token, len);
}

RT_Request& RT_Request::set_type(ReqType type) {
  rep->type = type;
  return *this;
}
RT_Request::ReqType RT_Request::get_type() const {
  return rep->type;
}
RT_Request& RT_Request::set_symbol_type(SymbolType symbol_type) {
  rep->symbol_type = symbol_type;
  return *this;
}
RT_Request::SymbolType RT_Request::get_symbol_type() const {
  return rep->symbol_type;
}
RT_Request& RT_Request::set_snapshot(bool snapshot) {
  // Snapshot is not a separate flag. It sets the type, so it overwrites any earlier set_type, and
  // false gives a watch.
  return set_type(snapshot ? REQUEST_TYPE_SNAP : REQUEST_TYPE_WATCH);
}
bool RT_Request::is_snapshot() const {
  return rep->type == REQUEST_TYPE_SNAP;
}

int RT_Request::get_tag() const {
  return rep->tag;
}
// Hands out the vector itself, so changes through it alter what serialize writes for an extended
// request.
std::vector<int>& RT_Request::tags() {
  return rep->tags;
}
const std::vector<int>& RT_Request::tags() const {
  return rep->tags;
}

bool RT_Request::is_extended_req() const {
  return rep->is_extended_req();
}
size_t RT_Request::size() const {
  return rep->size();
}
int RT_Request::serialize(void* dest, unsigned int* bytes_written) const {
  return rep->serialize(dest, bytes_written);
}
int RT_Request::deserialize(const void* src, unsigned int src_len) {
  return rep->deserialize(src, src_len);
}
int RT_Request::deserialize_ext(const void* src, unsigned int src_len, unsigned int ext_version) {
  return rep->deserialize_ext(src, src_len, ext_version);
}
int RT_Request::encode_key(const std::vector<std::string>& symbols) {
  return rep->encode_key(symbols);
}
int RT_Request::decode_key(std::vector<std::string>& symbols) const {
  return rep->decode_key(symbols);
}

// Makes one request per key, copying type, service, options and token. Each key goes through
// set_key, so a key "X::Y" replaces the copied service in its own piece. With no tags, the pieces
// keep the default tag -1.
int RT_Request::split(const std::vector<std::string>& req_keys,
                      std::vector<RT_Request>& reqs) const {
  reqs.clear();
  if (req_keys.empty()) {
    TAVO_WARN("No valid symbols to create requests.\n");
    return 0;
  }
  const std::vector<int>& t = rep->tags;
  // Tags must pair one to one with keys. On a mismatch reqs stays empty and nothing is made.
  if (!t.empty() && t.size() != req_keys.size()) {
    TAVO_WARN("RT_Request. " << t.size() << " tags for " << req_keys.size()
                             << " keys, nothing split\n");
    return RT_E_INVAL;
  }
  reqs.reserve(req_keys.size());
  for (size_t i = 0; i < req_keys.size(); ++i) {
    reqs.emplace_back();
    RT_Request& piece = reqs.back();
    piece.set_type(rep->type)
        .set_service(rep->service.data(), static_cast<int>(rep->service.size()))
        .set_key(req_keys[i].data(), static_cast<int>(req_keys[i].size()))
        .set_options(rep->options.data(), static_cast<int>(rep->options.size()))
        .set_auth(rep->auth_token.data(), static_cast<int>(rep->auth_token.size()));
    // Piece i gets tags[i] as its scalar tag only; its tags vector is left empty.
    if (!t.empty()) piece.rep->tag = t[i];
  }
  return 0;
}

std::ostream& operator<<(std::ostream& os, const RT_Request& req) {
  return os << *req.rep;
}

}  // namespace KVN
