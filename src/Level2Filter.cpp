// The Level 2 book filter: ranking rules and their settings file, the sides
// of a book, and the stamping of order messages.
#include <Level2Filter>

#include <tavo/SimpleXMLParser>
#include <tavo/detail/RT_Message>
#include <tavo/private/RT_Request>
#include <tavo/private/logging>
#include <tavo/rt_fields>
#include <tavo/utils/numeric>
#include <tavo/utils/string>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

namespace kvn {
namespace datafeed {

using KVN::RT_Field;
using KVN::RT_Message;
namespace FIDS = KVN::FIDS;

const char* const LEVEL2_MARKETS_FILE = "Level2Markets.xml";

namespace {

bool iequals(const std::string& a, const char* b) {
  return KVN::casecmp(a.data(), a.size(), b, std::strlen(b)) == 0;
}

// A column's FIDs on the bid and the ask side; false for an unknown column.
bool column_fids(const std::string& column, int* bid_fid, int* ask_fid) {
  static const struct {
    const char* name;
    int bid, ask;
  } kColumns[] = {{"TIME", FIDS::BID_TIME_1, FIDS::ASK_TIME_1},
                  {"SIZE", FIDS::BID_VOL_1, FIDS::ASK_VOL_1},
                  {"MPART", FIDS::MARKET_MAKER_ID, FIDS::MARKET_MAKER_ID},
                  {"SEQ", FIDS::SEQUENCE, FIDS::SEQUENCE}};
  for (const auto& c : kColumns)
    if (column == c.name) {
      *bid_fid = c.bid;
      *ask_fid = c.ask;
      return true;
    }
  return false;
}

bool holds(const sort_order& order, int fid) {
  return std::any_of(order.begin(), order.end(),
                     [fid](const std::pair<int, bool>& k) { return k.first == fid; });
}

void stamp(RT_Message& msg, int fid, unsigned int index) {
  char text[16];
  const size_t n = KVN::itoa(text, static_cast<uint32_t>(index));
  msg.set(fid, text, static_cast<int>(n));
}

int compare(int a, int b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

bool is_level2(const char* key, size_t size) {
  if (size <= 2 || key == nullptr) return false;
  const char* s = key + size - 3;
  return KVN::casecmp(s, 3, ":L2", 3) == 0 || KVN::casecmp(s, 3, ":TV", 3) == 0;
}

std::string market_code(const char* key, size_t size) {
  if (size == 0) return std::string();
  const char* end = key + size;
  const char* dash = std::find(key + 1, end, '-');
  if (dash == end) return std::string(key, size);
  const char* code = dash + 1;
  // The last ':' of the code, unless that is its first byte.
  for (const char* p = end; p > code + 1;) {
    --p;
    if (*p == ':') return std::string(code, p);
  }
  return std::string(code, end);
}

// ---- Ranking rules ---------------------------------------------------------------

Level2Rules::Level2Rules()
    : m_bid_default_order(std::make_shared<sort_order>(1, std::make_pair(FIDS::BID_1, false))),
      m_ask_default_order(std::make_shared<sort_order>(1, std::make_pair(FIDS::ASK_1, true))) {}

void Level2Rules::load(KVN::SimpleXMLParser& parser) {
  KVN::SimpleXMLElement e;
  while (parser.get_next_element(e)) {
    const bool defaults = iequals(e.name, "MarketDefaults");
    if (!defaults && !iequals(e.name, "Market")) continue;
    const char* const end_tag = defaults ? "/MarketDefaults" : "/Market";
    const sort_order_ptr bids = defaults ? m_bid_default_order : std::make_shared<sort_order>();
    const sort_order_ptr asks = defaults ? m_ask_default_order : std::make_shared<sort_order>();
    std::vector<std::string> codes;
    // Up to the end tag, or the end of the file.
    while (parser.get_next_element(e) && !iequals(e.name, end_tag)) {
      if (iequals(e.name, "ISO")) {
        codes.push_back(KVN::to_upper(e.text));
        continue;
      }
      if (!iequals(e.name, "SortColumn")) continue;
      const std::string* direction = e.find_attribute("direction");
      int bid_fid = 0, ask_fid = 0;
      if (direction == nullptr || !column_fids(e.text, &bid_fid, &ask_fid)) continue;
      const bool ascending = !iequals(*direction, "descending");
      if (!holds(*bids, bid_fid)) bids->emplace_back(bid_fid, ascending);
      if (!holds(*asks, ask_fid)) asks->emplace_back(ask_fid, ascending);
    }
    if (codes.empty()) continue;
    if (!bids->empty()) {
      if (!holds(*bids, FIDS::BID_1))
        bids->insert(bids->begin(), std::make_pair(FIDS::BID_1, false));
      for (const std::string& c : codes) m_bid_sort_map.emplace(c, bids);
    }
    if (!asks->empty()) {
      if (!holds(*asks, FIDS::ASK_1))
        asks->insert(asks->begin(), std::make_pair(FIDS::ASK_1, true));
      for (const std::string& c : codes) m_ask_sort_map.emplace(c, asks);
    }
  }
}

const sort_order& Level2Rules::order(BidAsk side, const std::string& iso_upper) const {
  const sort_order_map& m = side == L2_BID ? m_bid_sort_map : m_ask_sort_map;
  const sort_order_map::const_iterator it = m.find(iso_upper);
  if (it != m.end()) return *it->second;
  return side == L2_BID ? *m_bid_default_order : *m_ask_default_order;
}

// ---- Ranking ------------------------------------------------------------------------

L2SortKey::L2SortKey(const RT_Message& msg, BidAsk side, int side_size) : size(side_size) {
  const bool bid = side == L2_BID;
  const RT_Field price_field = msg.get(bid ? FIDS::BID_1 : FIDS::ASK_1);
  has_price = static_cast<bool>(price_field);
  price = price_field.to_double();
  time = msg.get(bid ? FIDS::BID_TIME_1 : FIDS::ASK_TIME_1).to_int();
  mpart = msg.get(FIDS::MARKET_MAKER_ID).to_string();
}

namespace {

// The verdict of a price key: 1 when a ranks first, 0 when b does, -1 when
// they tie on it. An order without a price ranks ahead.
int price_verdict(bool a_has, double a, bool b_has, double b, bool ascending) {
  if (a_has != b_has) return !a_has;
  if (!a_has) return -1;
  const int c = a < b ? -1 : a > b ? 1 : 0;
  return c == 0 ? -1 : (c < 0) == ascending;
}

// comes_before over the keys of order from the first-th on.
bool comes_before_from(const L2SortKey& a, const L2SortKey& b, const sort_order& order,
                       size_t first) {
  for (size_t j = first; j < order.size(); ++j) {
    const std::pair<int, bool>& k = order[j];
    int c = 0;
    switch (k.first) {
      case FIDS::BID_1:
      case FIDS::ASK_1: {
        const int v = price_verdict(a.has_price, a.price, b.has_price, b.price, k.second);
        if (v >= 0) return v != 0;
        continue;
      }
      case FIDS::BID_TIME_1:
      case FIDS::ASK_TIME_1:
        c = compare(a.time, b.time);
        break;
      case FIDS::BID_VOL_1:
      case FIDS::ASK_VOL_1:
        c = compare(a.size, b.size);
        break;
      case FIDS::MARKET_MAKER_ID:
        c = KVN::casecmp(a.mpart.data(), a.mpart.size(), b.mpart.data(), b.mpart.size());
        break;
      default:
        continue;
    }
    if (c != 0) return (c < 0) == k.second;
  }
  return true;
}

}  // namespace

bool comes_before(const L2SortKey& a, const L2SortKey& b, const sort_order& order) {
  return comes_before_from(a, b, order, 0);
}

// ---- One side -----------------------------------------------------------------------

namespace {

// A block splits when it passes kBlockMax orders; neighbours merge when
// together they hold at most kMergeMax, so blocks stay between a few and a
// few hundred orders and a side of n orders has O(n / kMergeMax) blocks.
const size_t kBlockMax = 256;
const size_t kMergeMax = 128;

// The entry number of an empty bucket.
const uint32_t kNoEntry = ~0u;

uint32_t hash_id(const std::string& id) {
  return static_cast<uint32_t>(std::hash<std::string>()(id));
}

}  // namespace

struct L2Side::Entry {
  std::string id;
  L2SortKey key;
  // The message that placed the order on the side, in its wire encoding
  // (two copies of blocks, cheaper than picking its fields), for replays.
  // Reused with the entry, so that a steady book allocates none.
  std::vector<unsigned char> placed;
  Block* block = nullptr;  // null while the entry is free or being moved
};

namespace {

// Whether a field of an order message on side is kept for its replay.
bool replayed(int fid, BidAsk side) {
  switch (fid) {
    case FIDS::MSG_TYPE:
    case FIDS::BID_INDEX_1:
    case FIDS::ASK_INDEX_1:
      return false;
    case FIDS::BID_1:
    case FIDS::BID_DATE_1:
    case FIDS::BID_TIME_1:
    case FIDS::BID_VOL_1:
      return side == L2_BID;
    case FIDS::ASK_1:
    case FIDS::ASK_DATE_1:
    case FIDS::ASK_TIME_1:
    case FIDS::ASK_VOL_1:
      return side == L2_ASK;
    default:
      return true;
  }
}

}  // namespace

// An order's place in a block: its entry and a copy of its ranking price.
struct L2Side::Slot {
  double price;
  uint32_t entry;
  bool has_price;
};

struct L2Side::Block {
  std::vector<Slot> slots;
  size_t idx = 0;  // its position in m_blocks
};

struct L2Side::Bucket {
  uint32_t hash;
  uint32_t entry;  // kNoEntry when empty
};

// The order-code index is made with the first order: a book that never
// holds one (most of a large bulk request's) allocates nothing for it.
L2Side::L2Side(BidAsk side) : m_side(side) {}
L2Side::~L2Side() = default;

size_t L2Side::find_bucket(const std::string& id, uint32_t hash) const {
  if (m_table.empty()) return 0;  // = m_table.size(): not found
  const size_t mask = m_table.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Bucket& k = m_table[i];
    if (k.entry == kNoEntry) return m_table.size();
    if (k.hash == hash && m_entries[k.entry].id == id) return i;
  }
}

void L2Side::add_bucket(uint32_t hash, uint32_t entry) {
  // At most half full, so that probe runs stay short.
  if (2 * (m_count + 1) > m_table.size()) grow_table();
  put_bucket(Bucket{hash, entry});
}

void L2Side::put_bucket(const Bucket& k) {
  const size_t mask = m_table.size() - 1;
  size_t i = k.hash & mask;
  while (m_table[i].entry != kNoEntry) i = (i + 1) & mask;
  m_table[i] = k;
}

void L2Side::erase_bucket(size_t at) {
  // Backward shift: every later bucket of the run whose home does not lie
  // after the hole moves into it, so no run is broken.
  const size_t mask = m_table.size() - 1;
  for (size_t j = (at + 1) & mask; m_table[j].entry != kNoEntry; j = (j + 1) & mask) {
    const size_t home = m_table[j].hash & mask;
    if (((j - home) & mask) >= ((j - at) & mask)) {
      m_table[at] = m_table[j];
      at = j;
    }
  }
  m_table[at].entry = kNoEntry;
}

void L2Side::grow_table() {
  std::vector<Bucket> old(std::max<size_t>(16, 2 * m_table.size()), Bucket{0, kNoEntry});
  old.swap(m_table);
  for (const Bucket& k : old)
    if (k.entry != kNoEntry) put_bucket(k);
}

uint32_t L2Side::new_entry(const std::string& id) {
  uint32_t e;
  if (m_free.empty()) {
    e = static_cast<uint32_t>(m_entries.size());
    m_entries.emplace_back();
  } else {
    e = m_free.back();
    m_free.pop_back();
  }
  m_entries[e].id = id;
  return e;
}

size_t L2Side::block_of(size_t i) const {
  // The last block that starts at or before i (the first starts at 0), by a
  // bisection without branches on the data.
  const uint32_t* base = m_starts.data();
  for (size_t n = m_starts.size(); n > 1;) {
    const size_t half = n / 2;
    base = base[half] <= i ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - m_starts.data());
}

const L2Side::Slot& L2Side::slot_at(size_t i) const {
  const size_t b = block_of(i);
  return m_blocks[b]->slots[i - m_starts[b]];
}

const L2SortKey& L2Side::key_at(size_t i) const {
  return m_entries[slot_at(i).entry].key;
}

const std::string& L2Side::id_at(size_t i) const {
  return m_entries[slot_at(i).entry].id;
}

void L2Side::append_fields_at(size_t i, RT_Message& out) const {
  const std::vector<unsigned char>& placed = m_entries[slot_at(i).entry].placed;
  RT_Message msg;
  if (msg.deserialize(placed.data(), static_cast<unsigned int>(placed.size())) != KVN::RT_NO_ERROR)
    return;
  for (int k = 0, n = msg.count(); k < n; ++k) {
    const KVN::RT_FidField field = msg.get_by_idx(k);
    if (replayed(field.fid, m_side)) out.append(field);
  }
}

unsigned int L2Side::index_of(const std::string& id) const {
  const size_t at = find_bucket(id, hash_id(id));
  if (at == m_table.size()) return NOT_FOUND;
  const uint32_t e = m_table[at].entry;
  return static_cast<unsigned int>(m_starts[m_entries[e].block->idx] + offset_in_block(e));
}

size_t L2Side::offset_in_block(uint32_t e) const {
  const std::vector<Slot>& slots = m_entries[e].block->slots;
  return static_cast<size_t>(
      std::find_if(slots.begin(), slots.end(), [e](const Slot& s) { return s.entry == e; }) -
      slots.begin());
}

void L2Side::renumber(size_t from) {
  for (size_t j = from; j < m_blocks.size(); ++j) m_blocks[j]->idx = j;
}

void L2Side::split(size_t b) {
  std::vector<Slot>& slots = m_blocks[b]->slots;
  const size_t half = slots.size() / 2;
  std::unique_ptr<Block> nb(new Block());
  nb->slots.assign(slots.begin() + static_cast<std::ptrdiff_t>(half), slots.end());
  slots.resize(half);
  for (const Slot& s : nb->slots) m_entries[s.entry].block = nb.get();
  m_starts.insert(m_starts.begin() + static_cast<std::ptrdiff_t>(b) + 1,
                  m_starts[b] + static_cast<uint32_t>(half));
  m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(nb));
  renumber(b + 1);
}

void L2Side::merge_into(size_t into, size_t from) {
  Block& dst = *m_blocks[into];
  for (const Slot& s : m_blocks[from]->slots) {
    m_entries[s.entry].block = &dst;
    dst.slots.push_back(s);
  }
  m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(from));
  m_starts.erase(m_starts.begin() + static_cast<std::ptrdiff_t>(from));
  renumber(from);
}

void L2Side::merge_around(size_t b) {
  if (b + 1 < m_blocks.size() &&
      m_blocks[b]->slots.size() + m_blocks[b + 1]->slots.size() <= kMergeMax)
    merge_into(b, b + 1);
  if (b > 0 && m_blocks[b - 1]->slots.size() + m_blocks[b]->slots.size() <= kMergeMax)
    merge_into(b - 1, b);
}

unsigned int L2Side::detach(uint32_t e) {
  const size_t p = offset_in_block(e);
  Block& blk = *m_entries[e].block;
  m_entries[e].block = nullptr;
  const size_t b = blk.idx;
  std::vector<Slot>& slots = blk.slots;
  const unsigned int k = static_cast<unsigned int>(m_starts[b] + p);
  slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(p));
  --m_count;
  for (size_t j = b + 1; j < m_starts.size(); ++j) --m_starts[j];
  if (slots.empty()) {
    m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(b));
    m_starts.erase(m_starts.begin() + static_cast<std::ptrdiff_t>(b));
    renumber(b);
  } else {
    merge_around(b);
  }
  return k;
}

void L2Side::attach(size_t i, uint32_t e) {
  if (m_blocks.empty()) {
    m_blocks.emplace_back(new Block());
    m_starts.push_back(0);
  }
  const size_t b = i >= m_count ? m_blocks.size() - 1 : block_of(i);
  Block& blk = *m_blocks[b];
  const L2SortKey& key = m_entries[e].key;
  blk.slots.insert(blk.slots.begin() + static_cast<std::ptrdiff_t>(i - m_starts[b]),
                   Slot{key.price, e, key.has_price});
  m_entries[e].block = &blk;
  ++m_count;
  for (size_t j = b + 1; j < m_starts.size(); ++j) ++m_starts[j];
  if (blk.slots.size() > kBlockMax) split(b);
}

unsigned int L2Side::remove_entry(const std::string& id) {
  const size_t at = find_bucket(id, hash_id(id));
  if (at == m_table.size()) return NOT_FOUND;
  const uint32_t e = m_table[at].entry;
  erase_bucket(at);
  m_free.push_back(e);
  return detach(e);
}

unsigned int L2Side::place(const std::string& id, L2SortKey key, const sort_order& order,
                           const RT_Message& msg) {
  const uint32_t hash = hash_id(id);
  const size_t at = find_bucket(id, hash);
  uint32_t e;
  if (at == m_table.size()) {
    e = new_entry(id);
    add_bucket(hash, e);
  } else {
    e = m_table[at].entry;
    detach(e);
  }
  Entry& entry = m_entries[e];
  entry.key = std::move(key);
  entry.placed.resize(msg.size());
  unsigned int written = 0;
  if (msg.serialize(entry.placed.data(), &written) != KVN::RT_NO_ERROR) written = 0;
  entry.placed.resize(written);
  const unsigned int i =
      m_count == 0 ? 0 : binary_search(entry.key, 0, static_cast<unsigned int>(m_count - 1), order);
  attach(i, e);
  return i;
}

bool L2Side::before(const L2SortKey& key, const Slot& s, const sort_order& order) const {
  // The leading price keys are decided from the slot; the first other key
  // needs the entry.
  for (size_t k = 0; k < order.size(); ++k) {
    const int fid = order[k].first;
    if (fid != FIDS::BID_1 && fid != FIDS::ASK_1)
      return comes_before_from(key, m_entries[s.entry].key, order, k);
    const int v = price_verdict(key.has_price, key.price, s.has_price, s.price, order[k].second);
    if (v >= 0) return v != 0;
  }
  return true;
}

unsigned int L2Side::binary_search(const L2SortKey& key, unsigned int min, unsigned int max,
                                   const sort_order& order) const {
  // The block of the last probe, kept while the probes stay inside it.
  const Block* blk = nullptr;
  size_t first = 0, end = 0;
  const auto probe = [&](unsigned int i) {
    if (i < first || i >= end) {
      const size_t b = block_of(i);
      blk = m_blocks[b].get();
      first = m_starts[b];
      end = first + blk->slots.size();
    }
    return before(key, blk->slots[i - first], order);
  };
  for (;;) {
    if (min == max) return probe(min) ? min : min + 1;
    const unsigned int mid = min + (max - min) / 2;
    if (probe(mid))
      max = max - min < 2 ? min : mid - 1;
    else
      min = mid + 1;
  }
}

L2Cache::L2Cache()
    : m_bids(std::make_shared<L2Side>(L2_BID)), m_asks(std::make_shared<L2Side>(L2_ASK)) {}

// ---- The filter -----------------------------------------------------------------------

Level2Filter::Level2Filter(KVN::RT_ConsumerImpl& cons) : RT_FilterBase(&cons) {
  load_sorting();
}

Level2Filter::Level2Filter(KVN::RT_ConsumerImpl* cons, const Level2Rules& rules)
    : RT_FilterBase(cons), m_rules(rules) {}

void Level2Filter::load_sorting() {
  KVN::SimpleXMLParser parser;
  // A directory opens as a stream but reads nothing: it counts as unreadable.
  std::error_code ec;
  if (std::filesystem::is_directory(LEVEL2_MARKETS_FILE, ec) ||
      parser.open(LEVEL2_MARKETS_FILE) != 0) {
    TAVO_ERROR("Could not load " << LEVEL2_MARKETS_FILE << "\n");
    return;
  }
  m_rules.load(parser);
}

const std::type_info& Level2Filter::feature_type() const {
  return typeid(Level2Filter);
}

const L2Cache* Level2Filter::book(int srv_tag) const {
  const auto it = m_cache.find(srv_tag);
  return it == m_cache.end() ? nullptr : &it->second;
}

bool Level2Filter::on_request(int srv_tag, const KVN::RT_RequestRep& req) {
  if (!req.tags.empty()) {
    // A batch of a bulk request, shown for each of its children in turn,
    // first child first: its symbols are judged once, at its first child,
    // and each child is found at the position after the last one's.
    if (&req != m_batch || srv_tag == req.tags.front()) {
      m_batch = &req;
      m_batch_next = 0;
      m_batch_level2.clear();
      // The symbols as decode_key gives them (trimmed, empty ones left out),
      // judged where they stand in the key rather than copied out.
      const char* p = req.key.c_str();
      const char* const end = p + req.key.size();
      for (;;) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', end - p));
        const char* piece_end = comma ? comma : end;
        const char* b = std::min(KVN::skip_ws(p), piece_end);
        const size_t n = KVN::rtrim_size(b, static_cast<size_t>(piece_end - b));
        if (n > 0) m_batch_level2.push_back(is_level2(b, n));
        if (!comma) break;
        p = comma + 1;
      }
      if (m_batch_level2.size() != req.tags.size()) m_batch_level2.clear();
    }
    size_t pos = m_batch_next;
    if (pos >= req.tags.size() || req.tags[pos] != srv_tag)
      pos = static_cast<size_t>(std::find(req.tags.begin(), req.tags.end(), srv_tag) -
                                req.tags.begin());
    m_batch_next = pos + 1;
    if (pos >= m_batch_level2.size() || !m_batch_level2[pos]) return false;
  } else if (!is_level2(req.key.data(), req.key.size())) {
    return false;
  }
  m_cache.emplace(srv_tag, L2Cache());
  return true;
}

bool Level2Filter::filter_off(int srv_tag, const RT_Message& msg) {
  int ksz = 0;
  const char* key = msg.get_key(&ksz);
  if (ksz == 0 && msg.is_stale() && m_cache.count(srv_tag)) return false;
  return !is_level2(key, static_cast<size_t>(ksz));
}

void Level2Filter::on_cancel(int srv_tag) {
  m_cache.erase(srv_tag);
}

BidAsk Level2Filter::determine_order_side(const RT_Message& msg, int bid_vol, int ask_vol) {
  if (bid_vol > 0) return L2_BID;
  if (ask_vol > 0) return L2_ASK;
  if (msg.get(FIDS::BID_DATE_1).to_int() > 0 || msg.get(FIDS::BID_TIME_1).to_int() > 0)
    return L2_BID;
  if (msg.get(FIDS::ASK_DATE_1).to_int() > 0 || msg.get(FIDS::ASK_TIME_1).to_int() > 0)
    return L2_ASK;
  if (msg.get(FIDS::BID_1).to_double() > 0) return L2_BID;
  if (msg.get(FIDS::ASK_1).to_double() > 0) return L2_ASK;
  return L2_BID;
}

bool Level2Filter::remove_stamped(L2Side& side, BidAsk which, const std::string& id,
                                  RT_Message& msg, bool on) {
  const unsigned int k = side.remove_entry(id);
  if (k == L2Side::NOT_FOUND) return false;
  if (on) stamp(msg, which == L2_BID ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1, k);
  return true;
}

void Level2Filter::place(L2Side& side, BidAsk which, const std::string& id, int size,
                         const sort_order& order, RT_Message& msg, bool on) {
  const unsigned int i = side.place(id, L2SortKey(msg, which, size), order, msg);
  if (on) stamp(msg, which == L2_BID ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1, i);
}

bool Level2Filter::follows_while_off() const {
  return true;
}

void Level2Filter::replay(int srv_tag, std::vector<RT_Message>& out) const {
  const auto it = m_cache.find(srv_tag);
  if (it == m_cache.end()) return;
  for (const BidAsk which : {L2_BID, L2_ASK}) {
    const L2Side& side = which == L2_BID ? *it->second.m_bids : *it->second.m_asks;
    // Each resting order in rank order, entered at the end of what came
    // before, so the stamps build the side as it stands.
    for (size_t i = 0; i < side.size(); ++i) {
      out.emplace_back();
      RT_Message& m = out.back();
      side.append_fields_at(i, m);
      m.set(FIDS::MSG_TYPE, "A", 1);
      stamp(m, which == L2_BID ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1,
            static_cast<unsigned int>(i));
      m.set_originator_id(feature_type().name());
    }
  }
}

bool Level2Filter::on_message(int srv_tag, RT_Message& msg, KVN::RT_Record&) {
  const auto it = m_cache.find(srv_tag);
  if (it == m_cache.end()) return false;
  L2Cache& book = it->second;
  // Switched off, the books follow the flow but no message is changed, so
  // that stamps are right again as soon as the feature is back on.
  const bool on = is_active();
  if (msg.is_stale() || msg.is_closed()) {
    // The stream is lost (stale) or ended: the book starts again from the
    // next image.
    book = L2Cache();
    return on && msg.is_stale();
  }
  const std::string id = msg.get(FIDS::ORDER_CODE).to_string();
  const RT_Field type = msg.get(FIDS::MSG_TYPE);
  const bool has_action = type.size > 0;
  const char action = has_action ? type.ptr[0] : '\0';

  if (has_action && action == 'D') {
    const bool bid = remove_stamped(*book.m_bids, L2_BID, id, msg, on);
    const bool ask = remove_stamped(*book.m_asks, L2_ASK, id, msg, on);
    return on && (bid || ask);
  }

  const RT_Field bid_field = msg.get(FIDS::BID_VOL_1);
  const RT_Field ask_field = msg.get(FIDS::ASK_VOL_1);
  const int bid_vol = bid_field.to_int();
  const int ask_vol = ask_field.to_int();
  // Only a size the message carries, and that is 0, takes the order off its
  // side: a side whose fields are absent is not spoken of.
  const bool bid_zero = bid_field && bid_vol == 0;
  const bool ask_zero = ask_field && ask_vol == 0;
  // With an action other than S, a side whose size is 0 loses the order.
  const bool may_leave = has_action && action != 'S';
  if (may_leave) {
    const BidAsk side = determine_order_side(msg, bid_vol, ask_vol);
    if (side == L2_BID ? bid_zero : ask_zero) {
      // No positive size: the order leaves every side whose size is 0.
      bool removed = false;
      if (bid_zero) removed |= remove_stamped(*book.m_bids, L2_BID, id, msg, on);
      if (ask_zero) removed |= remove_stamped(*book.m_asks, L2_ASK, id, msg, on);
      if (removed && on) msg.set(FIDS::MSG_TYPE, "D", 1);
      return on;
    }
  }
  const bool has_bid = bid_vol > 0;
  const bool has_ask = ask_vol > 0;
  if (!has_bid && !has_ask) return false;

  int ksz = 0;
  const char* key = msg.get_key(&ksz);
  if (book.m_bid_order == nullptr ||
      book.m_last_key.compare(0, std::string::npos, key, static_cast<size_t>(ksz)) != 0) {
    const std::string iso = KVN::to_upper(market_code(key, static_cast<size_t>(ksz)));
    book.m_last_key.assign(key, static_cast<size_t>(ksz));
    book.m_bid_order = &m_rules.order(L2_BID, iso);
    book.m_ask_order = &m_rules.order(L2_ASK, iso);
  }
  if (has_bid)
    place(*book.m_bids, L2_BID, id, bid_vol, *book.m_bid_order, msg, on);
  else if (may_leave && bid_zero)
    remove_stamped(*book.m_bids, L2_BID, id, msg, on);
  if (has_ask)
    place(*book.m_asks, L2_ASK, id, ask_vol, *book.m_ask_order, msg, on);
  else if (may_leave && ask_zero)
    remove_stamped(*book.m_asks, L2_ASK, id, msg, on);
  return on;
}

}  // namespace datafeed
}  // namespace kvn
