// Field-list messages: header fields, the value buffer with its FID, offset,
// direct-index and Bloom-filter bookkeeping, the wire encoding and printing.
#include <tavo/detail/RT_Message>
#include <tavo/private/RT_Message>
#include <tavo/private/logging>
#include <tavo/sys/time>
#include <tavo/utils/numeric>
#include <tavo/utils/ostream>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <utility>

namespace KVN {

// A new representation holds no field storage and no texts: a message that
// never holds a field or a rare text allocates neither.
RT_MessageRep::RT_MessageRep()
    : data(0), bloom_filter(0), m_msg_time(0), data_size(0), num_fids(0) {}

RT_MessageRep::RT_MessageRep(const RT_MessageRep& other)
    : key(other.key),
      data(other.data),
      bloom_filter(other.bloom_filter),
      m_msg_time(other.m_msg_time),
      data_size(other.data_size),
      num_fids(other.num_fids) {
  if (other.m_texts) m_texts = std::make_unique<Texts>(*other.m_texts);
  if (other.m_block) {
    reshape(other.num_fids, other.m_index_size, false);
    other.copy_fields_to(*this);
  }
}

RT_MessageRep& RT_MessageRep::operator=(const RT_MessageRep& other) {
  if (this != &other) {
    key = other.key;
    if (other.m_texts)
      texts_w() = *other.m_texts;
    else
      m_texts.reset();
    num_fids = other.num_fids;
    data_size = other.data_size;
    bloom_filter = other.bloom_filter;
    data = other.data;
    m_msg_time = other.m_msg_time;
    // Without a block of its own, other holds no field and no index entry:
    // with num_fids 0 every entry of this one reads as absent.
    if (other.m_block) {
      if (!m_block || m_cap < other.num_fids ||
          (other.m_index_size && m_index_size != other.m_index_size))
        reshape(other.num_fids, other.m_index_size, false);
      other.copy_fields_to(*this);
    }
  }
  return *this;
}

void RT_MessageRep::copy_fields_to(RT_MessageRep& to) const {
  if (!m_block) return;
  std::memcpy(to.fids(), fids(), num_fids * sizeof(uint16_t));
  std::memcpy(to.offsets(), offsets(), (num_fids + 1) * sizeof(uint16_t));
  std::memcpy(to.index_keys(), index_keys(), m_index_size * sizeof(uint16_t));
  std::memcpy(to.index_fields(), index_fields(), m_index_size);
  to.m_index_size = m_index_size;
  to.m_index_used = m_index_used;
}

void RT_MessageRep::reshape(int cap, unsigned index_size, bool keep) {
  const size_t units = 2 * size_t(cap) + 1 + index_size + (index_size + 1) / 2;
  std::unique_ptr<uint16_t[]> block(new uint16_t[units]);
  block[cap] = 0;  // offset of field 0
  std::unique_ptr<uint16_t[]> old(std::move(m_block));
  const int old_cap = m_cap;
  const uint16_t old_index_size = m_index_size;
  m_block = std::move(block);
  m_cap = static_cast<uint8_t>(cap);
  m_index_size = static_cast<uint16_t>(index_size);
  m_index_used = 0;
  std::fill(index_keys(), index_keys() + m_index_size, NO_SLOT);
  if (!keep || !old) return;
  std::memcpy(fids(), old.get(), num_fids * sizeof(uint16_t));
  std::memcpy(offsets(), old.get() + old_cap, (num_fids + 1) * sizeof(uint16_t));
  if (!old_index_size) {
    // Built from the fields as an unbuilt index reads.
    if (m_index_size) index_fields_in_order();
    return;
  }
  // Entries still true go over; the rest read as absent, as they would.
  const uint16_t* keys = old.get() + 2 * old_cap + 1;
  const uint8_t* fields = reinterpret_cast<const uint8_t*>(keys + old_index_size);
  for (unsigned h = 0; h < old_index_size; ++h) {
    const int i = fields[h];
    if (keys[h] != NO_SLOT && i < num_fids && (fids()[i] & HASH_MASK) == keys[h])
      index_field(keys[h], i);
  }
}

void RT_MessageRep::reserve_fields(int n) {
  if (n <= m_cap) return;
  int cap = m_cap < 2 ? 4 : 2 * m_cap;
  if (cap < n) cap = n;
  if (cap > MAX_FIDS_PER_MSG) cap = MAX_FIDS_PER_MSG;
  // An unbuilt index is built on the way: the fields are about to change.
  reshape(cap, m_index_size ? m_index_size : index_size_for(num_fids + 1), true);
}

void RT_MessageRep::reset_fields(int n) {
  const unsigned index_size = n <= UNINDEXED_MAX ? 0 : index_size_for(n);
  // The block is reused while it fits; one much larger than the message
  // needs is given back, so that a representation decoded into again and
  // again holds about what its message needs.
  if (!m_block || n > m_cap || m_cap > 4 * n + 16 ||
      (index_size && (m_index_size < index_size || m_index_size > 4 * index_size))) {
    reshape(n, index_size, false);
    return;
  }
  if (!index_size) {
    drop_index();
    return;
  }
  std::fill(index_keys(), index_keys() + m_index_size, NO_SLOT);
  m_index_used = 0;
}

void RT_MessageRep::index_fields_in_order() {
  uint16_t* const keys = index_keys();
  uint8_t* const fields = index_fields();
  const uint16_t* const f = fids();
  const unsigned mask = m_index_size - 1u;
  unsigned used = 0;
  for (int k = 0; k < num_fids; ++k) {
    const uint16_t slot = static_cast<uint16_t>(f[k] & HASH_MASK);
    unsigned h = slot & mask;
    while (keys[h] != NO_SLOT && keys[h] != slot) h = (h + 1) & mask;
    if (keys[h] == NO_SLOT) {
      keys[h] = slot;
      ++used;
    }
    fields[h] = static_cast<uint8_t>(k);
  }
  m_index_used = static_cast<uint16_t>(used);
}

void RT_MessageRep::index_field(int fid, int i) {
  build_index();
  const uint16_t slot = static_cast<uint16_t>(fid & HASH_MASK);
  for (;;) {
    uint16_t* keys = index_keys();
    const unsigned mask = m_index_size - 1u;
    unsigned h = slot & mask;
    for (; keys[h] != NO_SLOT; h = (h + 1) & mask) {
      if (keys[h] == slot) {
        index_fields()[h] = static_cast<uint8_t>(i);
        return;
      }
    }
    if (4u * (m_index_used + 1u) <= 3u * m_index_size) {
      keys[h] = slot;
      index_fields()[h] = static_cast<uint8_t>(i);
      ++m_index_used;
      return;
    }
    // Full: rebuilt with the entries still true, and room for more.
    int live = 0;
    for (unsigned k = 0; k < m_index_size; ++k) {
      const int f = index_fields()[k];
      if (keys[k] != NO_SLOT && f < num_fids && (fids()[f] & HASH_MASK) == keys[k]) ++live;
    }
    // Room for a quarter more, so that a message edited at its limit does
    // not rebuild on every new slot.
    reshape(m_cap, index_size_for(live + live / 4 + 2), true);
  }
}

RT_MessageRep::Texts& RT_MessageRep::texts_w() {
  if (!m_texts) m_texts = std::make_unique<Texts>();
  return *m_texts;
}

const RT_MessageRep::Texts& RT_MessageRep::no_texts() {
  static const Texts none;
  return none;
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
  r.reserve_fields(n + 1);
  r.build_index();
  r.fids()[n] = static_cast<uint16_t>(fid);
  r.num_fids = static_cast<uint8_t>(n + 1);
  r.index_field(fid, n);
  unsigned char* w = r.data.reserve_write(val_size + 1);
  w[0] = static_cast<unsigned char>(val_size);
  if (val_size) std::memcpy(w + 1, value, val_size);
  r.data.commit_write(val_size + 1);
  r.data_size += val_size + 1;
  r.offsets()[n + 1] = static_cast<uint16_t>(r.data.size());
  r.bloom_filter |= uint64_t(1) << (fid & 63);
}

// Removes field i with its whole slot (dead bytes included); later fields
// move down one index. The Bloom filter keeps the FID's bit.
void remove_field(RT_MessageRep& r, int i) {
  r.build_index();
  uint16_t* const off = r.offsets();
  uint16_t* const fids = r.fids();
  const int slot = off[i + 1] - off[i];
  r.data_size -= r.value_size(i) + 1;
  unsigned char* d = r.data.data();
  std::memmove(d + off[i], d + off[i + 1], r.data.size() - off[i + 1]);
  r.data.resize(r.data.size() - slot);
  const int n = --r.num_fids;
  for (int j = i; j < n; ++j) {
    fids[j] = fids[j + 1];
    off[j] = static_cast<uint16_t>(off[j + 1] - slot);
  }
  off[n] = static_cast<uint16_t>(off[n + 1] - slot);
  // The moved fields claim their slots in field order, as if each had been
  // indexed as it moved down.
  for (int j = i; j < n; ++j) r.index_field(fids[j], j);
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

// The same for one of the rare texts, whose block is made only for a text
// that is not empty.
bool store_text(RT_MessageRep& r, std::string RT_MessageRep::Texts::*which, const char* text,
                int size) {
  if (!(text && size > 0) && r.texts().*which == "") return false;
  return store_text(r.texts_w().*which, text, size);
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
  return set_flag(MSG_PERMISSIONS_SET,
                  store_text(*mb_rep, &RT_MessageRep::Texts::perms, per, size));
}

const char* RT_Message::get_permissions(int* perms_sz) const {
  return flagged_text(is_permissioned(), mb_rep->texts().perms, perms_sz);
}

RT_Message& RT_Message::set_error(rt_errno err, const char* error_descr) {
  return set_error(err, error_descr, c_text_size(error_descr));
}

RT_Message& RT_Message::set_error(rt_errno e, const char* e_descr, int size) {
  error = e;
  store_text(*mb_rep, &RT_MessageRep::Texts::err_desc, e_descr, size);
  set_flag(MSG_CLOSED, true);
  return set_flag(MSG_ERROR, e != RT_NO_ERROR);
}

const char* RT_Message::get_error_description(int* descr_sz) const {
  return flagged_text(is_error(), mb_rep->texts().err_desc, descr_sz);
}

RT_Message& RT_Message::set_stale(bool is_stale, const char* rsn) {
  return set_stale(is_stale, rsn, c_text_size(rsn));
}

RT_Message& RT_Message::set_stale(bool is_stale, const char* rsn, int sz) {
  if (is_stale) store_text(*mb_rep, &RT_MessageRep::Texts::stale_reason, rsn, sz);
  return set_flag(MSG_STALE, is_stale);
}

const char* RT_Message::get_stale_reason(int* reason_sz) const {
  return flagged_text(is_stale(), mb_rep->texts().stale_reason, reason_sz);
}

RT_Message& RT_Message::set_originator_id(const char* id) {
  store_text(*mb_rep, &RT_MessageRep::Texts::originator, id, c_text_size(id));
  return *this;
}

const char* RT_Message::get_originator_id() const {
  return mb_rep->texts().originator.c_str();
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
    if (r.offsets()[i + 1] - r.offsets()[i] - 1 >= val_size) {
      unsigned char* slot = r.data.data() + r.offsets()[i];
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
  if (fid) *fid = found ? r.fids()[idx] : 0;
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
  r.clear_texts();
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
  // The queue sizes every message it takes; most carry none of the texts.
  if (!(flags & (MSG_ERROR | MSG_STALE | MSG_PERMISSIONS_SET))) return s;
  const RT_MessageRep::Texts& t = r.texts();
  if (flags & MSG_ERROR) s += 4 + t.err_desc.size();
  if (flags & MSG_STALE) s += 2 + t.stale_reason.size();
  if (flags & MSG_PERMISSIONS_SET) s += 2 + t.perms.size();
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
  // A text of the length dest holds (a key of the same instrument family,
  // typically) is copied over it, cheaper than a general assignment.
  void store(std::string& dest) const {
    if (n == dest.size()) {
      if (n) std::memcpy(&dest[0], p, n);
    } else if (n) {
      dest.assign(p, n);
    } else {
      dest.clear();
    }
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

}  // namespace

uint64_t RT_Message::time_stamp_now() {
  sys_time_t sec;
  unsigned usec;
  if (sys_gettimeofday(&sec, &usec) != 0) return 0;
  return static_cast<uint64_t>(sec) << 32 | usec;
}

rt_errno RT_Message::serialize(void* dest, unsigned int* bytes_written) const {
  const RT_MessageRep& r = *mb_rep;
  const RT_MessageRep::Texts& t = r.texts();
  if (bytes_written) *bytes_written = 0;
  if (r.key.size() > MAX_SHORT_STRING || (is_error() && t.err_desc.size() > MAX_SHORT_STRING) ||
      (is_stale() && t.stale_reason.size() > MAX_SHORT_STRING) ||
      (is_permissioned() && t.perms.size() > MAX_SHORT_STRING))
    return RT_E_INVAL;

  unsigned char* const out = static_cast<unsigned char*>(dest);
  unsigned char* w = out;
  w += setint32be(w, tag);
  *w++ = flags;
  *w++ = FORMAT_BYTE;
  w += setstringbe(w, r.key);
  if (is_error()) {
    w += setint16be(w, static_cast<short>(error));
    w += setstringbe(w, t.err_desc);
  }
  if (is_stale()) w += setstringbe(w, t.stale_reason);
  if (is_permissioned()) w += setstringbe(w, t.perms);

  unsigned char* const data_len_at = w;
  w += 2;
  const int n = r.num_fids;
  *w++ = static_cast<unsigned char>(n);
  put_fids_le(w, r.fids(), n);
  w += 2 * n;

  const unsigned char* d = r.data.data();
  const uint16_t* const off = r.offsets();
  if (r.data.size() == r.data_size) {
    if (r.data_size) std::memcpy(w, d, r.data_size);
    w += r.data_size;
  } else {
    // Slots shrunk in place hold dead bytes after their value: copy the live
    // runs between them.
    size_t run = 0;
    for (int k = 0; k < n; ++k) {
      const size_t next = off[k] + size_t(d[off[k]]) + 1;
      if (off[k + 1] != next) {
        std::memcpy(w, d + run, next - run);
        w += next - run;
        run = off[k + 1];
      }
    }
    std::memcpy(w, d + run, off[n] - run);
    w += off[n] - run;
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
  return deserialize(src, src_len, time_stamp_now());
}

rt_errno RT_Message::deserialize(const void* src, unsigned int src_len, uint64_t stamp) {
  if (!src) return RT_E_INVAL;
  RT_MessageRep& r = *mb_rep;
  r.m_msg_time = 0;
  if (r.has_texts() && !r.texts().originator.empty()) r.texts_w().originator.clear();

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
  if (desc.n || stale.n || perms.n) {
    RT_MessageRep::Texts& t = r.texts_w();
    desc.store(t.err_desc);
    stale.store(t.stale_reason);
    perms.store(t.perms);
    t.originator.clear();
  } else if (r.has_texts()) {
    r.clear_texts();
  }
  // The index starts afresh, as in a new representation.
  r.reset_fields(n);
  uint16_t* const fids = r.fids();
  uint16_t* const off = r.offsets();
  uint64_t bloom = 0;
  for (k = 0; k < n; ++k) {
    const uint16_t fid = static_cast<uint16_t>(fid_bytes[2 * k] | fid_bytes[2 * k + 1] << 8);
    fids[k] = fid;
    off[k] = offsets[k];
    bloom |= uint64_t(1) << (fid & 63);
  }
  r.num_fids = static_cast<uint8_t>(n);
  if (n > RT_MessageRep::UNINDEXED_MAX) r.index_fields_in_order();
  r.bloom_filter = bloom;
  off[n] = static_cast<uint16_t>(pos);
  // A buffer much larger than the values is given back (a message decoded
  // into again keeps only what it needs).
  if (r.data.capacity() > 4 * area_len + 256) RT_MessageRep::Buffer(area_len).swap(r.data);
  r.data.assign(area, area_len);
  r.data_size = static_cast<uint16_t>(area_len);

  const size_t consumed = in.pos();
  if (consumed < src_len) {
    TAVO_WARN("Parse underflow! " << consumed << " < " << src_len
                                  << " Buf: " << hex_dump(src, src_len) << "\n");
    return RT_E_PROTOCOL;
  }
  r.m_msg_time = stamp;
  return RT_NO_ERROR;
}

namespace {

// The printed form of msg; with escaped, every text and value in it goes
// through log_escape, the printer's own line breaks stay.
void print_message(std::ostream& os, const RT_Message& msg, bool escaped) {
  const auto text = [&](const std::string& t) -> std::ostream& {
    return escaped ? os << log_escape(t) : os << t;
  };
  os << "  T:" << msg.get_tag() << " K:";
  text(msg.get_key()) << " E:" << int(msg.get_error()) << " Flags";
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
  if (msg.is_error()) text(std::string("  error desc-> ") + msg.get_error_description()) << "\n";
  if (msg.is_stale()) text(std::string("  stale reas-> ") + msg.get_stale_reason()) << "\n";
  if (msg.is_permissioned()) text(std::string("  permissions-> ") + msg.get_permissions()) << "\n";
  os << "  NumFids = " << msg.count() << " Size = " << msg.size() << "\n";
  for (const RT_FidField& f : msg) {
    if (escaped) {
      std::ostringstream field;
      field << f;
      os << "     " << log_escape(field.str()) << "\n";
    } else {
      os << "     " << f << "\n";
    }
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const RT_Message& msg) {
  print_message(os, msg, false);
  return os;
}

std::ostream& operator<<(std::ostream& os, const LoggedMessage& m) {
  print_message(os, m.msg, true);
  return os;
}

}  // namespace KVN
