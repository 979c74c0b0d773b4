// Field-list messages: header fields, the value buffer with its FID, offset,
// direct-index and Bloom-filter bookkeeping, the wire encoding and printing.
#include <tavo/detail/RT_Message>
#include <tavo/private/RT_Message>
#include <tavo/private/logging>
#include <tavo/sys/time>
#include <tavo/utils/numeric>
#include <tavo/utils/ostream>

#include <cstring>
#include <functional>
#include <ostream>

namespace KVN {

static_assert(RT_MessageRep::HASH_SIZE / RT_MessageRep::HASH_LINE_SIZE <= 8,
              "hash_lines has one bit per index line");

// fids, offsets beyond offsets[0] and hash_idx are left as they are: every
// reader looks only at the fields present and at index lines written.
RT_MessageRep::RT_MessageRep()
    : num_fids(0),
      data_size(0),
      hash_lines(0),
      bloom_filter(0),
      data(DEF_DATA_SIZE),
      m_msg_time(0) {
  offsets[0] = 0;
}

namespace {

// The parts of the arrays that hold something: the fields present, the end
// offset and the index lines written.
void copy_arrays(RT_MessageRep& to, const RT_MessageRep& from) {
  const int n = from.num_fids;
  std::memcpy(to.fids, from.fids, n * sizeof from.fids[0]);
  std::memcpy(to.offsets, from.offsets, (n + 1) * sizeof from.offsets[0]);
  to.hash_lines = from.hash_lines;
  for (int l = 0; l < RT_MessageRep::HASH_SIZE / RT_MessageRep::HASH_LINE_SIZE; ++l)
    if ((from.hash_lines >> l) & 1u)
      std::memcpy(to.hash_idx + l * RT_MessageRep::HASH_LINE_SIZE,
                  from.hash_idx + l * RT_MessageRep::HASH_LINE_SIZE, RT_MessageRep::HASH_LINE_SIZE);
}

}  // namespace

RT_MessageRep::RT_MessageRep(const RT_MessageRep& other)
    : key(other.key),
      perms(other.perms),
      err_desc(other.err_desc),
      stale_reason(other.stale_reason),
      num_fids(other.num_fids),
      data_size(other.data_size),
      bloom_filter(other.bloom_filter),
      data(other.data),
      m_msg_time(other.m_msg_time),
      m_originator_id(other.m_originator_id) {
  copy_arrays(*this, other);
}

RT_MessageRep& RT_MessageRep::operator=(const RT_MessageRep& other) {
  if (this != &other) {
    key = other.key;
    perms = other.perms;
    err_desc = other.err_desc;
    stale_reason = other.stale_reason;
    num_fids = other.num_fids;
    data_size = other.data_size;
    bloom_filter = other.bloom_filter;
    data = other.data;
    m_msg_time = other.m_msg_time;
    m_originator_id = other.m_originator_id;
    copy_arrays(*this, other);
  }
  return *this;
}

unsigned RT_MessageRep::rep_freelist_total_size(bool) {
  TAVO_WARN("RT_Message freeList is not maintained on Linux\n");
  return 0;
}

namespace {

bool valid_field(int fid, const char* value, int val_size) {
  return fid >= 0 && fid <= MAX_FID && val_size >= 0 && val_size <= MAX_FID_VALUE_SZ &&
         (value || val_size == 0);
}

// Length of a C-string value, or -1 when it is null or longer than a value
// may be (the scan stops there).
int c_value_size(const char* value) {
  if (!value) return -1;
  const size_t n = strnlen(value, MAX_FID_VALUE_SZ + 1);
  return n > static_cast<size_t>(MAX_FID_VALUE_SZ) ? -1 : static_cast<int>(n);
}

// A value taken from the message's own buffer (msg.set(2, msg.get(1))) would
// be moved by erasing a field or freed by growing the buffer; such a value is
// copied out first.
const char* detach_value(const RT_MessageRep::Buffer& data, const char* value, int val_size,
                         char (&copy)[MAX_FID_VALUE_SZ]) {
  const char* begin = reinterpret_cast<const char*>(data.data());
  const char* end = begin + data.capacity();
  if (val_size == 0 || std::less<const char*>()(value, begin) ||
      !std::less<const char*>()(value, end))
    return value;
  std::memcpy(copy, value, val_size);
  return copy;
}

// Appends a field; the caller has checked the limit and the arguments.
void add_field(RT_MessageRep& r, int fid, const char* value, int val_size) {
  const int n = r.num_fids;
  r.index_field(fid, n);
  r.fids[n] = static_cast<uint16_t>(fid);
  r.num_fids = n + 1;
  unsigned char* w = r.data.reserve_write(val_size + 1);
  w[0] = static_cast<unsigned char>(val_size);
  if (val_size) std::memcpy(w + 1, value, val_size);
  r.data.commit_write(val_size + 1);
  r.data_size += val_size + 1;
  r.offsets[n + 1] = static_cast<uint16_t>(r.data.size());
  r.bloom_filter |= uint64_t(1) << (fid & 63);
}

// Removes field i with its whole slot (dead bytes included); later fields
// move down one index. The Bloom filter keeps the FID's bit.
void remove_field(RT_MessageRep& r, int i) {
  const int slot = r.offsets[i + 1] - r.offsets[i];
  r.data_size -= r.value_size(i) + 1;
  unsigned char* d = r.data.data();
  std::memmove(d + r.offsets[i], d + r.offsets[i + 1], r.data.size() - r.offsets[i + 1]);
  r.data.resize(r.data.size() - slot);
  const int n = --r.num_fids;
  for (int j = i; j < n; ++j) {
    r.fids[j] = r.fids[j + 1];
    r.offsets[j] = static_cast<uint16_t>(r.offsets[j + 1] - slot);
    r.index_field(r.fids[j], j);
  }
  r.offsets[n] = static_cast<uint16_t>(r.offsets[n + 1] - slot);
}

}  // namespace

RT_Message::RT_Message()
    : mb_rep(std::make_unique<RT_MessageRep>()), tag(0), error(RT_NO_ERROR), flags(0) {}

RT_Message::RT_Message(const RT_Message& other)
    : mb_rep(std::make_unique<RT_MessageRep>(*other.mb_rep)),
      tag(other.tag),
      error(other.error),
      flags(other.flags) {}

RT_Message& RT_Message::operator=(const RT_Message& other) {
  if (this != &other) {
    *mb_rep = *other.mb_rep;
    tag = other.tag;
    error = other.error;
    flags = other.flags;
  }
  return *this;
}

RT_Message::~RT_Message() = default;

namespace {

int c_text_size(const char* text) {
  return text ? static_cast<int>(std::strlen(text)) : 0;
}

// Stores size bytes of text (nothing for a null text or a size below 1) and
// answers whether anything was stored.
bool store_text(std::string& dest, const char* text, int size) {
  if (text && size > 0)
    dest.assign(text, size);
  else
    dest.clear();
  return !dest.empty();
}

// The text behind a flag: "" and 0 while the flag is clear.
const char* flagged_text(bool flag, const std::string& text, int* size) {
  if (size) *size = flag ? static_cast<int>(text.size()) : 0;
  return flag ? text.c_str() : "";
}

}  // namespace

RT_Message& RT_Message::set_key(const char* key_val) {
  return set_key(key_val, c_text_size(key_val));
}

RT_Message& RT_Message::set_key(const char* key_val, int key_size) {
  store_text(mb_rep->key, key_val, key_size);
  return *this;
}

const char* RT_Message::get_key(int* key_size) const {
  if (key_size) *key_size = static_cast<int>(mb_rep->key.size());
  return mb_rep->key.c_str();
}

RT_Message& RT_Message::set_permissions(const char* perm) {
  return set_permissions(perm, c_text_size(perm));
}

RT_Message& RT_Message::set_permissions(const char* per, int size) {
  return set_flag(MSG_PERMISSIONS_SET, store_text(mb_rep->perms, per, size));
}

const char* RT_Message::get_permissions(int* perms_sz) const {
  return flagged_text(is_permissioned(), mb_rep->perms, perms_sz);
}

RT_Message& RT_Message::set_error(rt_errno err, const char* error_descr) {
  return set_error(err, error_descr, c_text_size(error_descr));
}

RT_Message& RT_Message::set_error(rt_errno e, const char* e_descr, int size) {
  error = e;
  store_text(mb_rep->err_desc, e_descr, size);
  set_flag(MSG_CLOSED, true);
  return set_flag(MSG_ERROR, e != RT_NO_ERROR);
}

const char* RT_Message::get_error_description(int* descr_sz) const {
  return flagged_text(is_error(), mb_rep->err_desc, descr_sz);
}

RT_Message& RT_Message::set_stale(bool is_stale, const char* rsn) {
  return set_stale(is_stale, rsn, c_text_size(rsn));
}

RT_Message& RT_Message::set_stale(bool is_stale, const char* rsn, int sz) {
  if (is_stale) store_text(mb_rep->stale_reason, rsn, sz);
  return set_flag(MSG_STALE, is_stale);
}

const char* RT_Message::get_stale_reason(int* reason_sz) const {
  return flagged_text(is_stale(), mb_rep->stale_reason, reason_sz);
}

RT_Message& RT_Message::set_originator_id(const char* id) {
  mb_rep->m_originator_id.assign(id ? id : "");
  return *this;
}

const char* RT_Message::get_originator_id() const {
  return mb_rep->m_originator_id.c_str();
}

uint64_t RT_Message::get_msg_time() const {
  return mb_rep->m_msg_time;
}

rt_errno RT_Message::append(int fid, const char* value, int val_size) {
  if (!valid_field(fid, value, val_size)) return RT_E_INVAL;
  RT_MessageRep& r = *mb_rep;
  if (r.num_fids >= MAX_FIDS_PER_MSG) return RT_E_LIMIT;
  char copy[MAX_FID_VALUE_SZ];
  add_field(r, fid, detach_value(r.data, value, val_size, copy), val_size);
  return RT_NO_ERROR;
}

rt_errno RT_Message::append(int fid, const char* value) {
  const int n = c_value_size(value);
  return n < 0 ? RT_E_INVAL : append(fid, value, n);
}

rt_errno RT_Message::set(int fid, const char* value, int val_size) {
  if (!valid_field(fid, value, val_size)) return RT_E_INVAL;
  RT_MessageRep& r = *mb_rep;
  const int i = r.find(fid);
  if (i < r.num_fids) {
    if (r.offsets[i + 1] - r.offsets[i] - 1 >= val_size) {
      unsigned char* slot = r.data.data() + r.offsets[i];
      r.data_size = r.data_size + val_size - slot[0];
      if (val_size) std::memmove(slot + 1, value, val_size);
      slot[0] = static_cast<unsigned char>(val_size);
      return RT_NO_ERROR;
    }
  } else if (r.num_fids >= MAX_FIDS_PER_MSG) {
    return RT_E_LIMIT;
  }
  char copy[MAX_FID_VALUE_SZ];
  value = detach_value(r.data, value, val_size, copy);
  if (i < r.num_fids) remove_field(r, i);
  add_field(r, fid, value, val_size);
  return RT_NO_ERROR;
}

rt_errno RT_Message::set(int fid, const char* value) {
  const int n = c_value_size(value);
  return n < 0 ? RT_E_INVAL : set(fid, value, n);
}

rt_errno RT_Message::set(int fid, const RT_Field& fld) {
  if (fld.ptr) return set(fid, fld.ptr, fld.size);
  if (fid < 0 || fid > MAX_FID) return RT_E_INVAL;
  erase(fid);
  return RT_NO_ERROR;
}

void RT_Message::erase(int fid) {
  RT_MessageRep& r = *mb_rep;
  const int i = r.find(fid);
  if (i < r.num_fids) remove_field(r, i);
}

const char* RT_Message::get(int fid, int* value_size) const {
  const RT_MessageRep& r = *mb_rep;
  const int i = r.find(fid);
  const bool found = i < r.num_fids;
  if (value_size) *value_size = found ? r.value_size(i) : 0;
  return found ? r.value(i) : nullptr;
}

RT_Field RT_Message::get(int fid) const {
  int size;
  const char* p = get(fid, &size);
  return RT_Field(p, size);
}

const char* RT_Message::get_by_idx(int idx, int* fid, int* val_size) const {
  const RT_MessageRep& r = *mb_rep;
  const bool found = idx >= 0 && idx < r.num_fids;
  if (fid) *fid = found ? r.fids[idx] : 0;
  if (val_size) *val_size = found ? r.value_size(idx) : 0;
  return found ? r.value(idx) : nullptr;
}

RT_FidField RT_Message::get_by_idx(int idx) const {
  int fid, size;
  const char* p = get_by_idx(idx, &fid, &size);
  return RT_FidField(fid, RT_Field(p, size));
}

bool RT_Message::exists(int fid) const {
  return mb_rep->find(fid) < mb_rep->num_fids;
}

int RT_Message::count() const {
  return mb_rep->num_fids;
}

void RT_Message::reset() {
  tag = 0;
  error = RT_NO_ERROR;
  flags = 0;
  RT_MessageRep& r = *mb_rep;
  r.key.clear();
  r.perms.clear();
  r.err_desc.clear();
  r.stale_reason.clear();
  r.m_originator_id.clear();
}

void RT_Message::clear() {
  reset();
  RT_MessageRep& r = *mb_rep;
  r.num_fids = 0;
  r.data_size = 0;
  r.data.clear();
  r.bloom_filter = 0;
}

size_t RT_Message::size() const {
  const RT_MessageRep& r = *mb_rep;
  // tag 4, flags 1, format byte 1, key length 2, data length 2, field count 1
  size_t s = 11 + r.key.size() + r.data_size + 2 * static_cast<size_t>(r.num_fids);
  if (flags & MSG_ERROR) s += 4 + r.err_desc.size();
  if (flags & MSG_STALE) s += 2 + r.stale_reason.size();
  if (flags & MSG_PERMISSIONS_SET) s += 2 + r.perms.size();
  return s;
}

namespace {

const unsigned char FORMAT_BYTE = 0x66;  // 'f': the field-list body format
const size_t MAX_SHORT_STRING = 0xFFFF;  // what a 16-bit length prefix can state

// FIDs travel low byte first, whatever the host's byte order.
void put_fids_le(unsigned char* w, const uint16_t* fids, int n) {
  for (int i = 0; i < n; ++i) {
    w[2 * i] = static_cast<unsigned char>(fids[i]);
    w[2 * i + 1] = static_cast<unsigned char>(fids[i] >> 8);
  }
}

// A text inside the input body.
struct Text {
  const char* p = nullptr;
  size_t n = 0;
  void store(std::string& dest) const {
    if (n)
      dest.assign(p, n);
    else
      dest.clear();
  }
};

// Bounds-checked cursor over an input body. An item that does not fit is not
// read; reached() then tells where it would have ended.
class BodyReader {
 public:
  BodyReader(const void* src, size_t len)
      : m_b(static_cast<const unsigned char*>(src)), m_len(len), m_pos(0), m_reached(0) {}

  // The next n bytes, or null when they run past the end.
  const unsigned char* take(size_t n) {
    if (n > m_len - m_pos) {
      m_reached = m_pos + n;
      return nullptr;
    }
    const unsigned char* p = m_b + m_pos;
    m_pos += n;
    return p;
  }
  bool u8(uint8_t* v) {
    const unsigned char* p = take(1);
    if (p) *v = *p;
    return p != nullptr;
  }
  bool u16(uint16_t* v) {
    const unsigned char* p = take(2);
    if (p) *v = getuint16be(p);
    return p != nullptr;
  }
  bool i32(int* v) {
    const unsigned char* p = take(4);
    if (p) *v = getint32be(p);
    return p != nullptr;
  }
  // A 16-bit length and that many bytes, located but not copied.
  bool text(Text* t) {
    uint16_t n;
    if (!u16(&n)) return false;
    t->p = reinterpret_cast<const char*>(take(n));
    t->n = n;
    return t->p != nullptr;
  }

  size_t pos() const { return m_pos; }
  size_t reached() const { return m_reached; }

 private:
  const unsigned char* m_b;
  size_t m_len;
  size_t m_pos;
  size_t m_reached;
};

// (seconds << 32) | microseconds of the local clock; 0 when it cannot be read.
uint64_t decode_time_stamp() {
  sys_time_t sec;
  unsigned usec;
  if (sys_gettimeofday(&sec, &usec) != 0) return 0;
  return static_cast<uint64_t>(sec) << 32 | usec;
}

}  // namespace

rt_errno RT_Message::serialize(void* dest, unsigned int* bytes_written) const {
  const RT_MessageRep& r = *mb_rep;
  if (bytes_written) *bytes_written = 0;
  if (r.key.size() > MAX_SHORT_STRING || (is_error() && r.err_desc.size() > MAX_SHORT_STRING) ||
      (is_stale() && r.stale_reason.size() > MAX_SHORT_STRING) ||
      (is_permissioned() && r.perms.size() > MAX_SHORT_STRING))
    return RT_E_INVAL;

  unsigned char* const out = static_cast<unsigned char*>(dest);
  unsigned char* w = out;
  w += setint32be(w, tag);
  *w++ = flags;
  *w++ = FORMAT_BYTE;
  w += setstringbe(w, r.key);
  if (is_error()) {
    w += setint16be(w, static_cast<short>(error));
    w += setstringbe(w, r.err_desc);
  }
  if (is_stale()) w += setstringbe(w, r.stale_reason);
  if (is_permissioned()) w += setstringbe(w, r.perms);

  unsigned char* const data_len_at = w;
  w += 2;
  const int n = r.num_fids;
  *w++ = static_cast<unsigned char>(n);
  put_fids_le(w, r.fids, n);
  w += 2 * n;

  const unsigned char* d = r.data.data();
  if (r.data.size() == r.data_size) {
    if (r.data_size) std::memcpy(w, d, r.data_size);
    w += r.data_size;
  } else {
    // Slots shrunk in place hold dead bytes after their value: copy the live
    // runs between them.
    size_t run = 0;
    for (int k = 0; k < n; ++k) {
      const size_t next = r.offsets[k] + size_t(d[r.offsets[k]]) + 1;
      if (r.offsets[k + 1] != next) {
        std::memcpy(w, d + run, next - run);
        w += next - run;
        run = r.offsets[k + 1];
      }
    }
    std::memcpy(w, d + run, r.offsets[n] - run);
    w += r.offsets[n] - run;
  }
  setint16be(data_len_at, static_cast<short>(w - data_len_at - 2));
  if (bytes_written) *bytes_written = static_cast<unsigned int>(w - out);
  return RT_NO_ERROR;
}

// The body is checked whole before the representation changes, so that a
// body rejected before its values are installed leaves the old contents; a
// decoded representation then holds what a new one filled with the body would
// hold, reusing the old one's storage instead of allocating a new one per
// message.
rt_errno RT_Message::deserialize(const void* src, unsigned int src_len) {
  if (!src) return RT_E_INVAL;
  RT_MessageRep& r = *mb_rep;
  r.m_msg_time = 0;
  r.m_originator_id.clear();
  const uint64_t stamp = decode_time_stamp();

  BodyReader in(src, src_len);
  auto overflow = [&](size_t consumed) {
    TAVO_ERROR("Parse overflow! " << consumed << " > " << src_len
                                  << " Buf: " << hex_dump(src, src_len) << "\n");
    return RT_E_PROTOCOL;
  };
  auto malformed_data = [&]() {
    TAVO_ERROR("msg deserialzation data_len == 0 for msg: " << hex_dump(src, src_len) << "\n");
    return RT_E_PROTOCOL;
  };

  Text key, desc, stale, perms;
  if (!in.i32(&tag) || !in.u8(&flags) || !in.take(1) || !in.text(&key))
    return overflow(in.reached());
  error = RT_NO_ERROR;
  if (is_error()) {
    uint16_t code;
    if (!in.u16(&code)) return overflow(in.reached());
    error = static_cast<rt_errno>(static_cast<int16_t>(code));
    if (!in.text(&desc)) return overflow(in.reached());
  }
  if (is_stale() && !in.text(&stale)) return overflow(in.reached());
  if (is_permissioned() && !in.text(&perms)) return overflow(in.reached());

  uint16_t data_len;
  if (!in.u16(&data_len)) return overflow(in.reached());
  if (data_len == 0) return malformed_data();
  uint8_t count;
  if (!in.u8(&count)) return overflow(in.reached());
  // A count of 255 cannot be held; one whose FIDs overrun the data is corrupt.
  const int n = count;
  if (n > MAX_FIDS_PER_MSG || 1 + 2 * n > data_len) return malformed_data();
  const unsigned char* fid_bytes = in.take(2 * size_t(n));
  if (!fid_bytes) return overflow(in.reached());
  const size_t area_len = data_len - 1 - 2 * size_t(n);
  const unsigned char* area = in.take(area_len);
  if (!area) return overflow(in.reached());

  // Exactly n values, back to back, ending at the end of the area.
  uint16_t offsets[MAX_FIDS_PER_MSG];
  size_t pos = 0;
  int k = 0;
  for (; k < n && pos < area_len; ++k) {
    offsets[k] = static_cast<uint16_t>(pos);
    pos += size_t(area[pos]) + 1;
  }
  if (k != n || pos != area_len) return RT_E_PROTOCOL;

  key.store(r.key);
  desc.store(r.err_desc);
  stale.store(r.stale_reason);
  perms.store(r.perms);
  // Index entries are checked on every lookup, so stale ones are harmless;
  // clearing those of the fields replaced keeps the table close to fresh
  // without a 512-byte fill per message. Their lines were written when the
  // fields were indexed.
  for (k = 0; k < r.num_fids; ++k)
    r.hash_idx[r.fids[k] & RT_MessageRep::HASH_MASK] = RT_MessageRep::NO_FIELD;
  // The index lines the new fields need are written first, so that indexing
  // them takes no branch that depends on the FIDs.
  uint64_t bloom = 0;
  unsigned lines = 0;
  for (k = 0; k < n; ++k) {
    const uint16_t fid = static_cast<uint16_t>(fid_bytes[2 * k] | fid_bytes[2 * k + 1] << 8);
    r.fids[k] = fid;
    r.offsets[k] = offsets[k];
    bloom |= uint64_t(1) << (fid & 63);
    lines |= 1u << ((fid & RT_MessageRep::HASH_MASK) / RT_MessageRep::HASH_LINE_SIZE);
  }
  r.write_index_lines(lines);
  for (k = 0; k < n; ++k)
    r.hash_idx[r.fids[k] & RT_MessageRep::HASH_MASK] = static_cast<uint8_t>(k);
  r.bloom_filter = bloom;
  r.offsets[n] = static_cast<uint16_t>(pos);
  r.num_fids = n;
  r.data.assign(area, area_len);
  r.data_size = static_cast<uint32_t>(area_len);

  const size_t consumed = in.pos();
  if (consumed < src_len) {
    TAVO_WARN("Parse underflow! " << consumed << " < " << src_len
                                  << " Buf: " << hex_dump(src, src_len) << "\n");
    return RT_E_PROTOCOL;
  }
  r.m_msg_time = stamp;
  return RT_NO_ERROR;
}

std::ostream& operator<<(std::ostream& os, const RT_Message& msg) {
  os << "  T:" << msg.get_tag() << " K:" << msg.get_key() << " E:" << int(msg.get_error())
     << " Flags";
  const struct {
    bool on;
    const char* name;
  } shown[] = {{msg.is_response(), ":RSP"},     {msg.is_update(), ":UPD"},
               {msg.is_error(), ":ERR"},        {msg.is_closed(), ":FIN"},
               {msg.is_complete(), ":CMP"},     {msg.is_stale(), ":STL"},
               {msg.is_permissioned(), ":PER"}, {msg.is_aggregatable(), ":AGB"},
               {msg.is_aggregated(), ":AGD"}};
  for (const auto& f : shown)
    if (f.on) os << f.name;
  os << "\n";
  if (msg.is_error()) os << "  error desc-> " << msg.get_error_description() << "\n";
  if (msg.is_stale()) os << "  stale reas-> " << msg.get_stale_reason() << "\n";
  if (msg.is_permissioned()) os << "  permissions-> " << msg.get_permissions() << "\n";
  os << "  NumFids = " << msg.count() << " Size = " << msg.size() << "\n";
  for (const RT_FidField& f : msg) os << "     " << f << "\n";
  return os;
}

}  // namespace KVN
