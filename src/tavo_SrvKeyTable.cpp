// The (service, key) table of server tags: its hash, probing, growth and
// deletion by shifting entries back.
#include <tavo/private/RT_Consumer>
#include <tavo/private/SrvKeyTable>

#include <cassert>

namespace KVN {

uint64_t srv_key_hash(std::string_view service, std::string_view key) {
  uint64_t h = 0;
  for (char c : service)
    h = h * 5 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
  for (char c : key)
    h = h * 5 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
  return h;
}

namespace {

// The hash a slot keeps: its 32 low bits, mixed, since h * 5 + byte leaves
// keys that differ in their last characters next to each other.
uint32_t slot_hash(uint64_t h) {
  return static_cast<uint32_t>((h * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

SrvKeyTable::Entry SrvKeyTable::const_iterator::operator*() const {
  const SrvSubscription* s = m_table->m_subs[m_table->m_slots[m_at].tag];
  return Entry{{s->service, s->key}, m_table->m_slots[m_at].tag};
}

SrvKeyTable::const_iterator& SrvKeyTable::const_iterator::operator++() {
  ++m_at;
  skip_free();
  return *this;
}

void SrvKeyTable::const_iterator::skip_free() {
  while (m_at < m_table->m_slots.size() && m_table->m_slots[m_at].tag == 0) ++m_at;
}

void SrvKeyTable::clear() {
  std::vector<Slot>().swap(m_slots);
  m_size = 0;
}

SrvKeyTable::const_iterator SrvKeyTable::begin() const {
  const_iterator it(this, 0);
  it.skip_free();
  return it;
}

size_t SrvKeyTable::home(uint32_t hash, size_t n) {
  // The high bits of the mixed hash: n is a power of two.
  return static_cast<size_t>((static_cast<uint64_t>(hash) * n) >> 32);
}

size_t SrvKeyTable::probe(std::string_view service, std::string_view key, uint32_t h) const {
  const size_t mask = m_slots.size() - 1;
  for (size_t i = home(h, m_slots.size());; i = (i + 1) & mask) {
    const Slot& slot = m_slots[i];
    if (slot.tag == 0) return i;
    if (slot.hash == h) {
      const SrvSubscription* s = m_subs[slot.tag];
      if (s->key == key && s->service == service) return i;
    }
  }
}

int SrvKeyTable::find(std::string_view service, std::string_view key) const {
  if (m_size == 0) return -1;
  const int tag = m_slots[probe(service, key, slot_hash(srv_key_hash(service, key)))].tag;
  return tag == 0 ? -1 : tag;
}

void SrvKeyTable::grow() {
  std::vector<Slot> old(m_slots.empty() ? 16 : m_slots.size() * 2);
  old.swap(m_slots);
  const size_t mask = m_slots.size() - 1;
  for (const Slot& slot : old) {
    if (slot.tag == 0) continue;
    size_t i = home(slot.hash, m_slots.size());
    while (m_slots[i].tag != 0) i = (i + 1) & mask;
    m_slots[i] = slot;
  }
}

int SrvKeyTable::insert(int srv_tag) {
  assert(srv_tag > 0);
  // At most three quarters full: probes stay short.
  if ((m_size + 1) * 4 > m_slots.size() * 3) grow();
  const SrvSubscription* s = m_subs[srv_tag];
  const uint32_t h = slot_hash(srv_key_hash(s->service, s->key));
  Slot& slot = m_slots[probe(s->service, s->key, h)];
  if (slot.tag != 0) return slot.tag;
  slot.tag = srv_tag;
  slot.hash = h;
  ++m_size;
  return -1;
}

void SrvKeyTable::replace(int srv_tag) {
  const SrvSubscription* s = m_subs[srv_tag];
  assert(m_size > 0);
  Slot& slot = m_slots[probe(s->service, s->key, slot_hash(srv_key_hash(s->service, s->key)))];
  assert(slot.tag != 0);
  slot.tag = srv_tag;
}

bool SrvKeyTable::erase(int srv_tag) {
  if (m_size == 0) return false;
  const SrvSubscription* s = m_subs[srv_tag];
  size_t i = probe(s->service, s->key, slot_hash(srv_key_hash(s->service, s->key)));
  if (m_slots[i].tag != srv_tag) return false;
  // Entries after the freed slot move back into it when their home slot
  // does not lie between the two (cyclically): every entry stays reachable
  // from its home slot without gaps.
  const size_t mask = m_slots.size() - 1;
  for (size_t j = (i + 1) & mask; m_slots[j].tag != 0; j = (j + 1) & mask) {
    const size_t k = home(m_slots[j].hash, m_slots.size());
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (!stays) {
      m_slots[i] = m_slots[j];
      i = j;
    }
  }
  m_slots[i] = Slot();
  --m_size;
  return true;
}

}  // namespace KVN
