// Records: the compact record storage (slots behind a shared schema, in-place
// merging, growth and expansion) and RT_Record over its three backings.
#include <tavo/detail/RT_FieldMap>
#include <tavo/detail/RT_Record>
#include <tavo/private/RT_FidCache>
#include <tavo/private/logging>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace KVN {

// Statistics kept across every record. write_slot, apply and the copy constructor increment them,
// and clear_counters sets all six back to zero.
std::atomic<uint32_t> RT_RecordInternal::num_schema_expansions(0);
std::atomic<uint32_t> RT_RecordInternal::num_field_expansions(0);
std::atomic<uint32_t> RT_RecordInternal::size_field_expansions(0);
std::atomic<uint32_t> RT_RecordInternal::num_capacity_expansions(0);
std::atomic<uint32_t> RT_RecordInternal::size_capacity_expansions(0);
std::atomic<uint32_t> RT_RecordInternal::num_copy_constructions(0);

namespace {

// Relaxed ordering is enough because these are plain tallies: no other memory is read or written
// on the strength of their values.
void count(std::atomic<uint32_t>& counter, uint32_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

// A null value passes only with size 0, and the fid and size must each lie within their limits.
// For example, fid -1, or a size of MAX_FID_VALUE_SZ + 1, returns false.
bool valid_value(int fid, const char* value, int value_size) {
  return fid >= 0 && fid <= MAX_FID && value_size >= 0 && value_size <= MAX_FID_VALUE_SZ &&
         (value || value_size == 0);
}

const char* field_name(int fid) {
  const RT_FieldMap* map = RT_FieldMap::get_default();
  return map ? map->get_name(fid, "????") : "{NOMAP}";
}

// The printed form of rec; with escaped, its key and values go through
// log_escape, the printer's own line breaks stay.
void print_record(std::ostream& os, const RT_RecordInternal& rec, bool escaped) {
  // Builds a std::string from an explicit length, so embedded zero bytes in keys and values are
  // printed rather than ending the text.
  const auto text = [&](const char* p, int n) {
    const std::string t(p, static_cast<size_t>(n));
    os << (escaped ? log_escape(t) : t);
  };
  int ksz = 0;
  const char* key = rec.get_key(&ksz);
  os << "R: key(" << ksz << "): ";
  text(key, ksz);
  os << " upds: " << rec.num_apply_upds << " num_fids: " << rec.num_fids()
     << " schema:" << rec.schema->schema_id() << "/" << rec.schema->ref_count()
     << " used: " << rec.used << "/" << rec.cap << std::endl;
  for (int i = 0; i < rec.num_fids(); ++i) {
    int fid = 0, sz = 0;
    const char* v = rec.get_by_idx(i, &fid, &sz);
    os << field_name(fid) << "[" << fid << "]"
       << " Val=";
    text(v, sz);
    os << " Size=" << sz << std::endl;
  }
}

// rec printed for a log line.
std::string log_form(const RT_RecordInternal& rec) {
  std::ostringstream os;
  print_record(os, rec, true);
  return os.str();
}

// Marks rec stale when msg says it is: an error, with its description, or
// the stale flag, with its reason. false, with rec untouched, otherwise.
bool mark_stale_from(RT_RecordInternal& rec, const RT_Message& msg) {
  int sz = 0;
  if (msg.is_error()) {
    const char* d = msg.get_error_description(&sz);
    rec.set_stale(true, d, sz);
  } else if (msg.is_stale()) {
    const char* r = msg.get_stale_reason(&sz);
    rec.set_stale(true, r, sz);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// ---- RT_RecordInternal ------------------------------------------------------

RT_RecordInternal::RT_RecordInternal(const RT_Message& msg)
    : cap(0), used(0), num_apply_upds(1), key_size(0), num_offsets(0) {
  int ksz = 0;
  const char* key = msg.get_key(&ksz);
  if (!key_fits(ksz)) throw std::length_error("RT_RecordInternal: key longer than MAX_KEY_SIZE");
  // Precondition: the message's count fits in MAX_FIDS_PER_MSG, which is the size of the local
  // fids array.
  const int n = msg.count();
  uint16_t fids[MAX_FIDS_PER_MSG];
  uint32_t values = 0;  // the message's value bytes with their length bytes
  for (int i = 0; i < n; ++i) {
    int fid = 0, sz = 0;
    msg.get_by_idx(i, &fid, &sz);
    fids[i] = static_cast<uint16_t>(fid);
    // Each slot is one length byte followed by the value. For example, values of 3 and 0 bytes add
    // 4 + 1 = 5.
    values += sz + 1;
  }
  // The slots are laid out in the schema's fid order, read back from schema->fids, not in the
  // message's order. From here on, the schema's num_fids is the count that is used.
  schema.reset(SchemaDB::allocate(n, fids));
  const unsigned nf = schema->num_fids;
  // Leaves one-eighth of the value bytes as slack for later growth and adds room for the key. For
  // example, 40 value bytes and a 4-byte key give cap = 40 + 5 + 4 = 49.
  cap = values + values / 8 + ksz;
  // A single allocation holds nf + 1 uint16 offsets followed by the data bytes, and the data area
  // begins right after the offsets.
  offsets = make_block(nf, cap);
  // The extra offset marks the end of the last slot, so the size of slot i is always offsets[i+1]
  // - offsets[i].
  num_offsets = static_cast<uint16_t>(nf + 1);
  key_size = static_cast<uint16_t>(ksz);
  // The data area holds the key first, then the slots, so offsets[0] equals key_size.
  unsigned char* d = data();
  if (ksz) std::memcpy(d, key, ksz);
  uint32_t w = ksz;
  for (unsigned i = 0; i < nf; ++i) {
    offsets[i] = static_cast<uint16_t>(w);
    int sz = 0;
    const char* v = msg.get(schema->fids[i], &sz);
    // The value length is stored in a single byte at the front of its slot, and the value bytes
    // follow it.
    d[w] = static_cast<unsigned char>(sz);
    if (sz) std::memcpy(d + w + 1, v, sz);
    w += sz + 1;
  }
  offsets[nf] = static_cast<uint16_t>(w);
  used = w;
  // Takes the stale state from the message: an error description or a stale reason. A message with
  // neither leaves the record without a stale text.
  mark_stale_from(*this, msg);
  if (msg.is_permissioned()) {
    int sz = 0;
    const char* p = msg.get_permissions(&sz);
    set_permissions(p, sz);
  }
}

// The schema is shared by reference through SchemaDB::duplicate. Only the offsets-and-data block
// and the texts are copied.
RT_RecordInternal::RT_RecordInternal(const RT_RecordInternal& other)
    : schema(SchemaDB::duplicate(other.schema.get())),
      offsets(make_block(other.num_offsets - 1u, other.cap)),
      cap(other.cap),
      used(other.used),
      num_apply_upds(other.num_apply_upds),
      key_size(other.key_size),
      num_offsets(other.num_offsets) {
  int stale_sz = 0, perms_sz = 0;
  const char* stale = other.get_stale_reason(&stale_sz);
  const char* perms = other.get_permissions(&perms_sz);
  set_texts(stale, stale_sz, perms, perms_sz);
  count(num_copy_constructions);
  // One memcpy covers both the offsets and the cap data bytes, because they share one block of the
  // same layout.
  std::memcpy(offsets.get(), other.offsets.get(), num_offsets * sizeof(uint16_t) + cap);
}

// Copy and swap: if building the copy throws, *this is left unchanged.
RT_RecordInternal& RT_RecordInternal::operator=(const RT_RecordInternal& other) {
  if (this != &other) {
    RT_RecordInternal copy(other);
    swap(copy);
  }
  return *this;
}

RT_RecordInternal::~RT_RecordInternal() = default;

void RT_RecordInternal::swap(RT_RecordInternal& other) {
  using std::swap;
  swap(schema, other.schema);
  swap(cap, other.cap);
  swap(used, other.used);
  swap(num_apply_upds, other.num_apply_upds);
  swap(key_size, other.key_size);
  swap(num_offsets, other.num_offsets);
  swap(offsets, other.offsets);
  swap(texts, other.texts);
}

std::unique_ptr<uint16_t[]> RT_RecordInternal::make_block(unsigned nf, uint32_t cap) {
  // (cap + 1) / 2 rounds the data bytes up to whole uint16 units. For example, cap 49 needs 25
  // units, which is 50 bytes.
  return std::unique_ptr<uint16_t[]>(new uint16_t[nf + 1 + (cap + 1) / 2]);
}

void RT_RecordInternal::clear_counters() {
  for (std::atomic<uint32_t>* c :
       {&num_schema_expansions, &num_field_expansions, &size_field_expansions,
        &num_capacity_expansions, &size_capacity_expansions, &num_copy_constructions})
    c->store(0, std::memory_order_relaxed);
}

// A fid outside 0..MAX_FID is not looked up; it gives null and size 0, the same as an absent fid.
// The returned pointer points into the block, which write_slot or expand may replace.
const char* RT_RecordInternal::get(int fid, int* value_size) const {
  const int p = fid >= 0 && fid <= MAX_FID ? schema->find(fid) : -1;
  if (p < 0) {
    *value_size = 0;
    return nullptr;
  }
  const unsigned char* slot = data() + offsets[p];
  *value_size = slot[0];
  return reinterpret_cast<const char*>(slot + 1);
}

// Indexes follow the schema's fid order. An index out of range gives null with fid and size set to
// 0.
const char* RT_RecordInternal::get_by_idx(int idx, int* fid, int* val_size) const {
  if (idx < 0 || idx >= num_fids()) {
    *fid = 0;
    *val_size = 0;
    return nullptr;
  }
  const unsigned char* slot = data() + offsets[idx];
  *fid = schema->fids[idx];
  *val_size = slot[0];
  return reinterpret_cast<const char*>(slot + 1);
}

// The key is not zero-terminated: it is the first key_size bytes of the data area.
const char* RT_RecordInternal::get_key(int* key_sz) const {
  *key_sz = key_size;
  return reinterpret_cast<const char*>(data());
}

// Slots only grow. A shorter value leaves unused bytes at the end of its slot, and a longer one
// widens the slot by need and shifts every later slot. For example, a 4-byte slot given a 6-byte
// value has want 7 and need 3. The block is reallocated to cap + 3 + 8 only if used + 3 exceeds
// cap.
void RT_RecordInternal::write_slot(int p, const char* value, int value_size) {
  const uint32_t want = value_size + 1;
  const uint32_t slot = offsets[p + 1] - offsets[p];
  // The value may come from this record (rec.set(a, rec.get(b))); growing
  // moves or frees those bytes, so it is copied out first.
  char copy[MAX_FID_VALUE_SZ];
  if (slot < want) {
    const char* begin = reinterpret_cast<const char*>(data());
    // std::less gives a total order even for pointers into unrelated objects, so this range test
    // for "value lies inside the data area" is well defined.
    if (value_size && !std::less<const char*>()(value, begin) &&
        std::less<const char*>()(value, begin + cap)) {
      std::memcpy(copy, value, value_size);
      value = copy;
    }
    const uint32_t need = want - slot;
    if (used + need > cap) {
      const uint32_t grown_cap = cap + need + 8;
      std::unique_ptr<uint16_t[]> grown = make_block(num_offsets - 1u, grown_cap);
      // Only the offsets and the used data bytes are carried over. The new bytes after them are
      // spare space.
      std::memcpy(grown.get(), offsets.get(), num_offsets * sizeof(uint16_t) + used);
      offsets.swap(grown);
      cap = grown_cap;
      count(num_capacity_expansions);
      count(size_capacity_expansions, need + 8);
    }
    count(num_field_expansions);
    count(size_field_expansions, need);
    unsigned char* d = data();
    const uint32_t tail = offsets[p + 1];
    // Moves every byte from the end of slot p up to used forward by need, which opens a gap at the
    // end of slot p.
    std::memmove(d + tail + need, d + tail, used - tail);
    used += need;
    const int nf = num_fids();
    // Every later slot, and the end marker at index nf, moves by the same need.
    for (int i = p + 1; i <= nf; ++i) offsets[i] = static_cast<uint16_t>(offsets[i] + need);
  }
  unsigned char* s = data() + offsets[p];
  s[0] = static_cast<unsigned char>(value_size);
  // memmove because, when the slot did not grow, the value may overlap this very slot.
  if (value_size) std::memmove(s + 1, value, value_size);
}

// Never adds a field. A fid the schema lacks returns RT_E_NOT_FOUND, and only apply with expansion
// widens the schema.
rt_errno RT_RecordInternal::set(int fid, const char* value, int value_size) {
  if (!valid_value(fid, value, value_size)) return RT_E_INVAL;
  const int p = schema->find(fid);
  if (p < 0) return RT_E_NOT_FOUND;
  write_slot(p, value, value_size);
  return RT_NO_ERROR;
}

// Returns 1 when the stored bytes already equal the value and nothing is written, 0 after a write,
// and -1 for an invalid or absent fid.
int RT_RecordInternal::check_and_set(int fid, const char* value, int value_size) {
  if (!valid_value(fid, value, value_size)) return -1;
  const int p = schema->find(fid);
  if (p < 0) return -1;
  const unsigned char* s = data() + offsets[p];
  if (s[0] == value_size && (value_size == 0 || std::memcmp(s + 1, value, value_size) == 0))
    return 1;
  write_slot(p, value, value_size);
  return 0;
}

rt_errno RT_RecordInternal::apply(const RT_Message& msg, bool do_expand) {
  // A message that is neither an error nor stale clears the record's stale state. set_stale keeps
  // any permissions.
  if (!mark_stale_from(*this, msg) && is_stale()) set_stale(false, nullptr, 0);
  ++num_apply_upds;
  bool may_expand = do_expand;
  const int n = msg.count();
  for (int i = 0; i < n; ++i) {
    int fid = 0, sz = 0;
    const char* v = msg.get_by_idx(i, &fid, &sz);
    // The first fid missing from the schema triggers at most one expand. If expand refuses, later
    // missing fids are skipped. Errors from set do not change the result: apply always returns
    // RT_NO_ERROR.
    if (set(fid, v, sz) != RT_E_NOT_FOUND || !may_expand) continue;
    count(num_schema_expansions);
    if (expand(msg)) break;  // the record now holds every value of msg
    may_expand = false;
  }
  return RT_NO_ERROR;
}

// Rebuilds the record under a wider schema that adds the message's unknown fids, writing the
// message's values as it copies. It returns true when there was nothing to add or the rebuild
// finished, and false when the field limit refuses it.
bool RT_RecordInternal::expand(const RT_Message& msg) {
  uint16_t extra[MAX_FIDS_PER_MSG];
  unsigned ne = 0;
  const int n = msg.count();
  for (int i = 0; i < n; ++i) {
    int fid = 0, sz = 0;
    msg.get_by_idx(i, &fid, &sz);
    if (schema->find(fid) < 0) extra[ne++] = static_cast<uint16_t>(fid);
  }
  std::sort(extra, extra + ne);
  // Sorting first lets std::unique remove repeated fids. For example, unknown fids 7, 3, 7 become
  // 3, 7 with ne = 2.
  ne = static_cast<unsigned>(std::unique(extra, extra + ne) - extra);
  if (ne == 0) return true;
  // Refused here rather than by the schema database, which would intern (and
  // keep) a capped list that no record can use.
  if (num_fids() + ne >= SchemaEntry::MAX_FIDS) {
    TAVO_WARN_WINDOWED("too_many_fields",
                       "Can not expand record, field_count exceeds 255 Current rec:"
                           << log_form(*this) << " Msg:" << log_form(msg) << "\n");
    return false;
  }
  SchemaRef wider(SchemaDB::expand(schema.get(), static_cast<int>(ne), extra));
  const unsigned nf = wider->num_fids;

  uint32_t additional = 0;
  // Works out the growth before allocating. A new fid costs msz + 1. An existing slot that is too
  // small for the message's value costs the difference. For example, a 3-byte slot receiving a
  // 5-byte value adds 3.
  for (unsigned j = 0; j < nf; ++j) {
    const int fid = wider->fids[j];
    int msz = 0;
    const char* mv = msg.get(fid, &msz);
    const int p = schema->find(fid);
    if (p < 0) {
      additional += msz + 1;
    } else if (mv) {
      const uint32_t slot = offsets[p + 1] - offsets[p];
      if (static_cast<uint32_t>(msz + 1) > slot) additional += msz + 1 - slot;
    }
  }
  // As in the constructor, one-eighth of the added bytes is kept as slack.
  const uint32_t new_cap = cap + additional + additional / 8;
  std::unique_ptr<uint16_t[]> new_offsets = make_block(nf, new_cap);
  unsigned char* buf = reinterpret_cast<unsigned char*>(new_offsets.get() + nf + 1);
  const unsigned char* d = data();

  if (key_size) std::memcpy(buf, d, key_size);
  uint32_t w = key_size;
  for (unsigned j = 0; j < nf; ++j) {
    new_offsets[j] = static_cast<uint16_t>(w);
    const int fid = wider->fids[j];
    int msz = 0;
    const char* mv = msg.get(fid, &msz);
    const int p = schema->find(fid);
    const uint32_t slot = p < 0 ? 0 : offsets[p + 1] - offsets[p];
    // A fid that the message does not carry keeps its old slot whole, including any unused bytes,
    // so that slot's size is unchanged.
    if (!mv) {
      std::memcpy(buf + w, d + offsets[p], slot);
      w += slot;
    } else {
      buf[w] = static_cast<unsigned char>(msz);
      if (msz) std::memcpy(buf + w + 1, mv, msz);
      // Advances by the larger of the new need and the old slot, so no slot shrinks. This keeps w
      // equal to used + additional, which the assert checks.
      w += std::max<uint32_t>(msz + 1, slot);
    }
  }
  new_offsets[nf] = static_cast<uint16_t>(w);
  assert(w == used + additional);
  used = w;
  cap = new_cap;
  num_offsets = static_cast<uint16_t>(nf + 1);
  offsets.swap(new_offsets);
  schema = std::move(wider);  // releases the old reference
  return true;
}

// Writes the key, permissions and stale reason, then appends the fields in schema order, and
// finally flags the message as complete and as a response.
void RT_RecordInternal::to_message(RT_Message* msg) const {
  int sz = 0;
  msg->set_key(reinterpret_cast<const char*>(data()), key_size);
  if (const char* p = get_permissions(&sz)) msg->set_permissions(p, sz);
  if (const char* r = get_stale_reason(&sz)) msg->set_stale(true, r, sz);
  const int nf = num_fids();
  for (int i = 0; i < nf; ++i) {
    int fid = 0;
    const char* v = get_by_idx(i, &fid, &sz);
    msg->append(fid, v, sz);
  }
  msg->set_complete(true);
  msg->set_response_flag(true);
}

// descr points at a length byte followed by that many text bytes. A null descr gives null and size
// 0.
const char* RT_RecordInternal::descr_text(const unsigned char* descr, int* size) {
  if (size) *size = descr ? descr[0] : 0;
  return descr ? reinterpret_cast<const char*>(descr + 1) : nullptr;
}

// texts holds a flag byte, then a stale length and stale bytes, then a permissions length and
// permissions bytes. For example, stale "ab" with no permissions gives {TEXT_STALE, 2, 'a', 'b',
// 0}. The flag marks a text as present even when it is empty, and when both are null no block is
// kept.
void RT_RecordInternal::set_texts(const char* stale, int stale_size, const char* perms,
                                  int perms_size) {
  if (!stale && !perms) {
    texts.reset();
    return;
  }
  // One length byte each: longer texts keep their first 255 bytes rather
  // than a length taken modulo 256.
  const auto cut = [](const char* text, int size) {
    return text && size > 0 ? static_cast<unsigned>(std::min(size, 255)) : 0u;
  };
  const unsigned ns = cut(stale, stale_size), np = cut(perms, perms_size);
  // Built whole before it replaces texts: stale or perms may point into it.
  std::unique_ptr<unsigned char[]> block(new unsigned char[3 + ns + np]);
  block[0] = static_cast<unsigned char>((stale ? TEXT_STALE : 0) | (perms ? TEXT_PERMISSIONS : 0));
  block[1] = static_cast<unsigned char>(ns);
  if (ns) std::memcpy(block.get() + 2, stale, ns);
  block[2 + ns] = static_cast<unsigned char>(np);
  if (np) std::memcpy(block.get() + 3 + ns, perms, np);
  texts = std::move(block);
}

void RT_RecordInternal::set_stale(bool stale, const char* reason, int size) {
  int perms_sz = 0;
  const char* perms = get_permissions(&perms_sz);
  // A stale mark with no reason is stored as an empty text so that its flag stays set. Clearing
  // the stale mark keeps the permissions.
  if (stale && !reason) {
    reason = "";
    size = 0;
  }
  set_texts(stale ? reason : nullptr, size, perms, perms_sz);
}

// Replaces the permissions and keeps the current stale reason.
void RT_RecordInternal::set_permissions(const char* perms, int size) {
  int stale_sz = 0;
  const char* stale = get_stale_reason(&stale_sz);
  set_texts(stale, stale_sz, perms, size);
}

std::ostream& operator<<(std::ostream& os, const RT_RecordInternal& rec) {
  print_record(os, rec, false);
  return os;
}

// ---- RT_Record --------------------------------------------------------------

namespace {

// A detached record built from m, or null when m's key is too long to store.
std::unique_ptr<RT_RecordInternal> build_record(const RT_Message& m) {
  int ksz = 0;
  m.get_key(&ksz);
  // The key is checked here so that a key too long to store yields null instead of the
  // constructor's length_error.
  if (!RT_RecordInternal::key_fits(ksz)) return nullptr;
  return std::make_unique<RT_RecordInternal>(m);
}

}  // namespace

// A record has one of three backings: msg, a message started by reset; rec owned outright when
// cache is null; or rec belonging to the cache when cache is set.
RT_Record::RT_Record() : cache(nullptr), rec(nullptr) {}

RT_Record::RT_Record(const RT_Message& m) : cache(nullptr), rec(build_record(m).release()) {}

// A copy never belongs to a cache. A message backing is turned into a detached record.
RT_Record::RT_Record(const RT_Record& other) : cache(nullptr), rec(nullptr) {
  if (other.msg)
    rec = build_record(*other.msg).release();
  else if (other.rec)
    rec = new RT_RecordInternal(*other.rec);
}

RT_Record::RT_Record(RT_FidCacheImpl* c, RT_RecordInternal* r) : cache(c), rec(r) {}

RT_Record& RT_Record::operator=(const RT_Record& other) {
  if (this == &other) return *this;
  std::unique_ptr<RT_RecordInternal> fresh;
  if (other.msg)
    fresh = build_record(*other.msg);
  else if (other.rec)
    fresh = std::make_unique<RT_RecordInternal>(*other.rec);
  // When other has no backing, or its key does not fit, *this is left unchanged.
  if (!fresh) return *this;
  // Only the cache's object is rebuilt. In this branch msg is not reset.
  if (cache) {
    // The record stays the cache's object; only its contents (key included)
    // change, so it is re-filed under the new key.
    std::unique_ptr<CachedRecord> held = cache->unlink(static_cast<CachedRecord*>(rec));
    held->swap(*fresh);
    cache->link(std::move(held));
  } else {
    delete rec;
    rec = fresh.release();
    msg.reset();
  }
  return *this;
}

RT_Record::~RT_Record() {
  clear();
}

void RT_Record::clear() {
  // A cache-backed record is not deleted: the fields are cleared first, and then the cache is
  // unlocked.
  if (cache) {
    RT_FidCacheImpl* c = cache;
    cache = nullptr;
    rec = nullptr;
    c->unlock();
  } else {
    delete rec;
    rec = nullptr;
  }
  msg.reset();
}

bool RT_Record::reset(const char* key, int key_sz) {
  // A null key or a negative size is treated as the empty key.
  if (!key || key_sz < 0) {
    key = "";
    key_sz = 0;
  }
  // Cache-backed: the record moves to the cache's record for key when one exists. Otherwise clear
  // drops the cache backing and the call returns false.
  if (cache) {
    RT_RecordInternal* r = cache->find(reinterpret_cast<const unsigned char*>(key), key_sz);
    if (r) {
      rec = r;
      return true;
    }
    clear();
    return false;
  }
  // Detached: any record is discarded, and a message carrying just the key becomes the backing.
  delete rec;
  rec = nullptr;
  if (msg)
    msg->clear();
  else
    msg = std::make_unique<RT_Message>();
  msg->set_key(key, key_sz);
  return true;
}

// When msg is set, it takes precedence over rec in every accessor.
const char* RT_Record::get(int fid, int* value_size) const {
  if (msg) return msg->get(fid, value_size);
  if (rec) return rec->get(fid, value_size);
  *value_size = 0;
  return nullptr;
}

RT_Field RT_Record::get(int fid) const {
  int sz = 0;
  const char* p = get(fid, &sz);
  return RT_Field(p, sz);
}

const char* RT_Record::get_by_idx(int idx, int* fid, int* val_size) const {
  if (msg) return msg->get_by_idx(idx, fid, val_size);
  if (rec) return rec->get_by_idx(idx, fid, val_size);
  *fid = 0;
  *val_size = 0;
  return nullptr;
}

RT_FidField RT_Record::get_by_idx(int idx) const {
  int fid = 0, sz = 0;
  const char* p = get_by_idx(idx, &fid, &sz);
  return RT_FidField(fid, RT_Field(p, sz));
}

int RT_Record::count() const {
  if (msg) return msg->count();
  return rec ? rec->num_fids() : 0;
}

bool RT_Record::exists(int fid) const {
  if (msg) return msg->exists(fid);
  return rec && rec->exists(fid);
}

const char* RT_Record::get_key(int* key_size) const {
  int sz = 0;
  // key_size may be null. A record with no backing returns a null key of size 0.
  const char* key = msg ? msg->get_key(&sz) : rec ? rec->get_key(&sz) : nullptr;
  if (key_size) *key_size = sz;
  return key;
}

RT_Field RT_Record::get_key() const {
  int sz = 0;
  const char* p = get_key(&sz);
  return RT_Field(p, sz);
}

bool RT_Record::is_stale() const {
  if (msg) return msg->is_stale();
  return rec && rec->is_stale();
}

const char* RT_Record::get_stale_reason(int* value_size) const {
  if (msg) return msg->get_stale_reason(value_size);
  if (rec) return rec->get_stale_reason(value_size);
  if (value_size) *value_size = 0;
  return nullptr;
}

RT_Field RT_Record::get_stale_reason() const {
  int sz = 0;
  const char* p = get_stale_reason(&sz);
  return RT_Field(p, sz);
}

bool RT_Record::is_permissioned() const {
  if (msg) return msg->is_permissioned();
  return rec && rec->is_permissioned();
}

const char* RT_Record::get_permissions(int* value_size) const {
  if (msg) return msg->get_permissions(value_size);
  if (rec) return rec->get_permissions(value_size);
  if (value_size) *value_size = 0;
  return nullptr;
}

RT_Field RT_Record::get_permissions() const {
  int sz = 0;
  const char* p = get_permissions(&sz);
  return RT_Field(p, sz);
}

bool RT_Record::empty() const {
  return count() == 0;
}

rt_errno RT_Record::set(int fid, const char* value, int value_size) {
  if (msg) return msg->set(fid, value, value_size);
  // A record with no backing has nothing to set and reports RT_E_NOT_FOUND.
  if (!rec) return RT_E_NOT_FOUND;
  RecordFigures figures(cache, rec);
  return rec->set(fid, value, value_size);
}

int RT_Record::check_and_set(int fid, const char* value, int value_size) {
  // A message backing never reports 1 (unchanged): any successful set counts as a write.
  if (msg) return msg->set(fid, value, value_size) == RT_NO_ERROR ? 0 : -1;
  if (!rec) return -1;
  RecordFigures figures(cache, rec);
  return rec->check_and_set(fid, value, value_size);
}

void RT_Record::set_stale(bool is_stale, const char* stale_rsn, int rsn_sz) {
  if (msg)
    msg->set_stale(is_stale, stale_rsn, rsn_sz);
  else if (rec)
    rec->set_stale(is_stale, stale_rsn, rsn_sz);
}

rt_errno RT_Record::apply(const RT_Message& apply_msg, bool expand_record) {
  // With no backing, the record is built from apply_msg itself, so there is nothing to merge.
  if (!msg && !rec) {
    std::unique_ptr<RT_RecordInternal> built = build_record(apply_msg);
    if (!built) return RT_E_INVAL;
    rec = built.release();
    return RT_NO_ERROR;
  }
  // A message backing is first turned into a record and then merged. A key that does not fit
  // returns RT_E_INVAL and keeps msg.
  if (msg) {
    std::unique_ptr<RT_RecordInternal> built = build_record(*msg);
    if (!built) return RT_E_INVAL;
    rec = built.release();
    msg.reset();
  }
  RecordFigures figures(cache, rec);
  return rec->apply(apply_msg, expand_record);
}

std::ostream& operator<<(std::ostream& os, const RT_Record& rec) {
  int ksz = 0;
  const char* key = rec.get_key(&ksz);
  os << "Key: ";
  // The key is written as raw bytes of its stored length and is not escaped.
  if (key) os.write(key, ksz);
  os << " (NumFids = " << rec.count() << ")\n";
  for (const RT_FidField& f : rec) os << "     " << f << "\n";
  return os;
}

}  // namespace KVN
