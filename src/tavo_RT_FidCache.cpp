// The record cache: the hash table of compact records with its memory
// figures and statistics module, and the locking facade RT_FidCache.
#include <tavo/StatsManager>
#include <tavo/detail/Lock>
#include <tavo/detail/RT_Record>
#include <tavo/private/RT_FidCache>
#include <tavo/private/logging>
#include <tavo/sys/time>

#include <cstring>
#include <ostream>

namespace KVN {

namespace {

// Beyond this many buckets the table stops growing with max_items: chains get
// longer instead of the table claiming gigabytes (and 2^32 would not fit).
const uint32_t MAX_HASH_SIZE = 1u << 24;

// The smallest power of two strictly greater than maxitems (2 for 0 and 1).
uint32_t table_size(unsigned maxitems) {
  // Doubles once per halving of maxitems, so the result always exceeds it: for 5 the halvings give
  // 4 then 8; for 8 they give 4, 8 and 16. Growth stops at MAX_HASH_SIZE.
  uint32_t size = 2;
  for (unsigned n = maxitems; n >= 2 && size < MAX_HASH_SIZE; n /= 2) size *= 2;
  return size;
}

// Only reinterprets the pointer, so hashing and memcmp see the bytes as unsigned; nothing is
// copied.
const unsigned char* key_bytes(const char* key) {
  return reinterpret_cast<const unsigned char*>(key);
}

// Holds the statistics registry, so that no print reaches a cache while it
// is built.
class RegistryLock {
 public:
  // The registry stays locked for exactly the object's lifetime; copying is deleted so each lock
  // has one matching unlock.
  RegistryLock() { StatsManager::lock(); }
  ~RegistryLock() { StatsManager::unlock(); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

}  // namespace

// ---- RT_FidCacheImpl --------------------------------------------------------

RT_FidCacheImpl::RT_FidCacheImpl(const char* name, unsigned int maxitems)
    : StatsClient(name ? name : "", true),
      cache_name(name ? name : ""),
      max_items(0),
      hash_size(0),
      hash_mask(0),
      num_items(0),
      mem_allocated(0),
      mem_used(0) {
  // The mutex must exist before the guard takes it. The members are then set under the same mutex
  // that on_print_stats takes.
  sys_mutex_init(&mtx, 0);
  ScopedLock<sys_mutex_t> guard(mtx);
  max_items = maxitems;
  // A power-of-two size lets hash & hash_mask pick the bucket: for maxitems 5, the size is 8 and
  // the mask is 7.
  hash_size = table_size(maxitems);
  hash_mask = hash_size - 1;
  TAVO_INFO("Cache: " << cache_name << " created(" << max_items << "," << hash_size << ")\n");
  // The trailing () value-initializes every bucket head to null, so every chain starts empty.
  h_table.reset(new CachedRecord*[hash_size]());
  // The counters are class-wide statics of RT_RecordInternal, so building any cache clears them
  // for all caches.
  on_clear_stats(sys_time(nullptr));
}

RT_FidCacheImpl::~RT_FidCacheImpl() {
  // No print may reach the cache while it is torn down.
  stats_unsubscribe();
  {
    ScopedLock<sys_mutex_t> guard(mtx);
    // Saves next before each delete, since the freed record's link cannot be read afterwards.
    for (uint32_t b = 0; b < hash_size; ++b) {
      CachedRecord* r = h_table[b];
      while (r) {
        CachedRecord* next = r->next;
        delete r;
        r = next;
      }
    }
    h_table.reset();
  }
  // Destroyed only after the inner block has released the guard; destroying a held mutex would be
  // undefined.
  sys_mutex_destroy(&mtx);
}

// lock and unlock are what ScopedLock<RT_FidCacheImpl> calls, and they are const so const callers
// such as size() can use them.
void RT_FidCacheImpl::lock() const {
  sys_mutex_lock(&mtx);
}

void RT_FidCacheImpl::unlock() const {
  sys_mutex_unlock(&mtx);
}

// Called from link, with sub_figures called from unlink, so the memory totals cover exactly the
// records in the table.
void RT_FidCacheImpl::add_figures(const RT_RecordInternal& rec) {
  mem_allocated += rec.bytes_allocated();
  mem_used += rec.bytes_used();
}

void RT_FidCacheImpl::sub_figures(const RT_RecordInternal& rec) {
  mem_allocated -= rec.bytes_allocated();
  mem_used -= rec.bytes_used();
}

// The stored full hash is compared before the size and bytes, so most mismatches in a chain skip
// memcmp. With key_size 0, memcmp is never reached, so an empty key may have a null pointer.
CachedRecord* RT_FidCacheImpl::find(const unsigned char* key, unsigned key_size) const {
  const uint32_t h = hash_binary(key, key + key_size);
  for (CachedRecord* r = h_table[h & hash_mask]; r; r = r->next)
    if (r->hash == h && r->key_size == key_size &&
        (key_size == 0 || std::memcmp(r->data(), key, key_size) == 0))
      return r;
  return nullptr;
}

// Takes ownership and pushes the record at the head of its bucket. The prev links let unlink
// remove it without walking the chain.
void RT_FidCacheImpl::link(std::unique_ptr<CachedRecord> rec) {
  CachedRecord* r = rec.release();
  const unsigned char* key = r->data();
  r->hash = hash_binary(key, key + r->key_size);
  CachedRecord*& head = h_table[r->hash & hash_mask];
  r->prev = nullptr;
  r->next = head;
  if (head) head->prev = r;
  head = r;
  ++num_items;
  add_figures(*r);
}

// A record with no prev is the bucket head, so the head slot is repointed. Ownership goes back to
// the caller; dropping the result deletes the record.
std::unique_ptr<CachedRecord> RT_FidCacheImpl::unlink(CachedRecord* r) {
  if (r->next) r->next->prev = r->prev;
  if (r->prev)
    r->prev->next = r->next;
  else
    h_table[r->hash & hash_mask] = r->next;
  r->next = r->prev = nullptr;
  --num_items;
  sub_figures(*r);
  return std::unique_ptr<CachedRecord>(r);
}

rt_errno RT_FidCacheImpl::apply(const RT_Message& m, bool do_insert, bool do_expand) {
  int ksz = 0;
  const unsigned char* key = key_bytes(m.get_key(&ksz));
  // A key that cannot fit in a record is never looked up. A hit is updated in place, with
  // RecordFigures built from this cache and the record for the span of the change.
  if (RT_RecordInternal* r = RT_RecordInternal::key_fits(ksz) ? find(key, ksz) : nullptr) {
    const RecordFigures figures(this, r);
    r->apply(m, do_expand);
    return RT_NO_ERROR;
  }
  // On a miss, a record is created only when do_insert is set, and only for a key that fits.
  if (!do_insert) return RT_E_NOT_FOUND;
  if (!RT_RecordInternal::key_fits(ksz)) return RT_E_INVAL;
  link(std::make_unique<CachedRecord>(m));
  return RT_NO_ERROR;
}

void RT_FidCacheImpl::to_message(const unsigned char* key, unsigned key_size,
                                 RT_Message* msg) const {
  // The message is cleared first, so on a miss it carries just the key and the not-found error.
  msg->clear();
  if (const RT_RecordInternal* r = find(key, key_size)) {
    r->to_message(msg);
    return;
  }
  msg->set_key(reinterpret_cast<const char*>(key), static_cast<int>(key_size));
  msg->set_error(RT_E_NOT_FOUND, "Symbol not found");
}

rt_errno RT_FidCacheImpl::rename(const unsigned char* key, unsigned key_size,
                                 const unsigned char* new_key, unsigned new_size) {
  CachedRecord* old = find(key, key_size);
  if (!old) return RT_E_NOT_FOUND;
  if (!RT_RecordInternal::key_fits(static_cast<int>(new_size))) return RT_E_INVAL;
  // The new record is complete before the old one leaves the table, so a
  // failed allocation leaves the cache as it was.
  RT_Message image;
  // The image carries the old record's contents under the new key.
  old->to_message(&image);
  image.set_key(reinterpret_cast<const char*>(new_key), static_cast<int>(new_size));
  std::unique_ptr<CachedRecord> renamed = std::make_unique<CachedRecord>(image);
  // The pointer unlink returns is dropped, which deletes the old record.
  unlink(old);
  link(std::move(renamed));
  return RT_NO_ERROR;
}

rt_errno RT_FidCacheImpl::erase(const unsigned char* key, unsigned key_size) {
  CachedRecord* r = find(key, key_size);
  if (!r) return RT_E_NOT_FOUND;
  unlink(r);
  return RT_NO_ERROR;
}

// The caller must hold the mutex: on_print_stats and operator<< both take it before calling.
void RT_FidCacheImpl::print_stats(std::ostream& os) const {
  os << "Items:" << num_items << "/" << max_items << " Memory: " << mem_used << "/" << mem_allocated
     << "\n"
     << "SchemaExps = " << RT_RecordInternal::num_schema_expansions
     << " FieldExps = " << RT_RecordInternal::num_field_expansions
     << " CapacityExps = " << RT_RecordInternal::num_capacity_expansions
     << "\nField_expansion(bytes) = " << RT_RecordInternal::size_field_expansions
     << " CapacityExpansions(bytes) = " << RT_RecordInternal::size_capacity_expansions
     << " CopyConstructs = " << RT_RecordInternal::num_copy_constructions << "\n";
  SchemaDB::print_stats(os);
}

void RT_FidCacheImpl::on_print_stats(std::ostream& os, sys_time_t, int) {
  // Taken here because the statistics module calls this directly, not through the locking facade.
  ScopedLock<sys_mutex_t> guard(mtx);
  print_stats(os);
}

void RT_FidCacheImpl::on_clear_stats(sys_time_t) {
  RT_RecordInternal::clear_counters();
}

void RT_FidCacheImpl::print(std::ostream& os) const {
  print_stats(os);
  // Each record is printed with the index of its bucket, so chain lengths can be read off the
  // output.
  for (uint32_t b = 0; b < hash_size; ++b)
    for (const CachedRecord* r = h_table[b]; r; r = r->next)
      os << "H[" << b << "] " << *r << std::endl;
}

// ---- RT_FidCache ------------------------------------------------------------

RT_FidCache::RT_FidCache(const char* name, unsigned int max_items) {
  // Released when the constructor returns, after impl is fully built.
  RegistryLock registry;
  impl = std::make_unique<RT_FidCacheImpl>(name, max_items);
}

RT_FidCache::~RT_FidCache() {
  std::unique_ptr<RT_FidCacheImpl> doomed;
  // Waits for any holder of the cache mutex, such as a live RT_Record view. It then unlocks before
  // doomed is destroyed at scope end, because the impl's destructor takes that mutex again and
  // destroys it.
  impl->lock();
  doomed.swap(impl);
  doomed->unlock();
}

rt_errno RT_FidCache::apply(const RT_Message& m, bool do_insert, bool do_expand) {
  ScopedLock<RT_FidCacheImpl> guard(*impl);
  return impl->apply(m, do_insert, do_expand);
}

std::unique_ptr<RT_Record> RT_FidCache::m_find(const char* key, int key_size, bool writable) const {
  // A negative size, or a null key with a nonzero size, finds nothing; a null key with size 0 is
  // looked up as the empty key.
  if (key_size < 0 || (!key && key_size)) return nullptr;
  ScopedLock<RT_FidCacheImpl> guard(*impl);
  RT_RecordInternal* r = impl->find(key_bytes(key), key_size);
  if (!r) return nullptr;
  // If building the view throws, the guard still owns the lock and releases it.
  std::unique_ptr<RT_Record> view = std::make_unique<RT_Record>(impl.get(), r);
  // The view releases the lock from here on.
  guard.dismiss();
  // The counter is changed under the lock, which the view now holds.
  if (writable) ++r->num_apply_upds;
  return view;
}

// The non-const overloads give writable views, which count an apply update; the const ones do not.
std::unique_ptr<RT_Record> RT_FidCache::find(const char* key, int key_size) {
  return m_find(key, key_size, true);
}

std::unique_ptr<RT_Record> RT_FidCache::find(const std::string& key) {
  return m_find(key.data(), static_cast<int>(key.size()), true);
}

std::unique_ptr<const RT_Record> RT_FidCache::find(const char* key, int key_size) const {
  return m_find(key, key_size, false);
}

std::unique_ptr<const RT_Record> RT_FidCache::find(const std::string& key) const {
  return m_find(key.data(), static_cast<int>(key.size()), false);
}

void RT_FidCache::to_message(const char* key, int key_size, RT_Message* msg) const {
  // A null key or a negative size becomes the empty key, and "" keeps the pointer non-null.
  if (key_size < 0 || !key) key_size = 0;
  ScopedLock<RT_FidCacheImpl> guard(*impl);
  impl->to_message(key ? key_bytes(key) : key_bytes(""), key_size, msg);
}

void RT_FidCache::to_message(const std::string& key, RT_Message* msg) const {
  to_message(key.data(), static_cast<int>(key.size()), msg);
}

rt_errno RT_FidCache::erase(const char* key, int key_size) {
  // Malformed arguments are reported as not found, as an absent key would be.
  if (key_size < 0 || (!key && key_size)) return RT_E_NOT_FOUND;
  ScopedLock<RT_FidCacheImpl> guard(*impl);
  return impl->erase(key_bytes(key), key_size);
}

rt_errno RT_FidCache::erase(const std::string& key) {
  return erase(key.data(), static_cast<int>(key.size()));
}

rt_errno RT_FidCache::rename(const char* key, int key_size, const char* new_key, int new_size) {
  if (key_size < 0 || (!key && key_size)) return RT_E_NOT_FOUND;
  // A malformed old key reads as not found, while a malformed new key is invalid.
  if (new_size < 0 || (!new_key && new_size)) return RT_E_INVAL;
  ScopedLock<RT_FidCacheImpl> guard(*impl);
  return impl->rename(key_bytes(key), key_size, key_bytes(new_key), new_size);
}

rt_errno RT_FidCache::rename(const std::string& key, const std::string& new_key) {
  return rename(key.data(), static_cast<int>(key.size()), new_key.data(),
                static_cast<int>(new_key.size()));
}

unsigned int RT_FidCache::size() const {
  ScopedLock<RT_FidCacheImpl> guard(*impl);
  return impl->size();
}

unsigned int RT_FidCache::capacity() const {
  ScopedLock<RT_FidCacheImpl> guard(*impl);
  return impl->capacity();
}

std::ostream& operator<<(std::ostream& os, const RT_FidCache& cache) {
  // The mutex is held for the whole dump, so no change interleaves with it.
  ScopedLock<RT_FidCacheImpl> guard(*cache.impl);
  cache.impl->print(os);
  return os;
}

}  // namespace KVN
