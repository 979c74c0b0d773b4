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

L2SortKey::L2SortKey(const RT_Message& msg, BidAsk side) {
  const bool bid = side == L2_BID;
  const RT_Field price_field = msg.get(bid ? FIDS::BID_1 : FIDS::ASK_1);
  has_price = static_cast<bool>(price_field);
  price = price_field.to_double();
  time = msg.get(bid ? FIDS::BID_TIME_1 : FIDS::ASK_TIME_1).to_int();
  size = msg.get(bid ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1).to_int();
  mpart = msg.get(FIDS::MARKET_MAKER_ID).to_string();
}

bool comes_before(const L2SortKey& a, const L2SortKey& b, const sort_order& order) {
  for (const std::pair<int, bool>& k : order) {
    int c = 0;
    switch (k.first) {
      case FIDS::BID_1:
      case FIDS::ASK_1:
        // An order without a price ranks ahead.
        if (a.has_price != b.has_price) return !a.has_price;
        if (!a.has_price) continue;
        c = a.price < b.price ? -1 : a.price > b.price ? 1 : 0;
        break;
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

// ---- One side -----------------------------------------------------------------------

namespace {

// A block splits when it passes kBlockMax orders; neighbours merge when
// together they hold at most kMergeMax, so blocks stay between a few and a
// few hundred orders and a side of n orders has O(n / kMergeMax) blocks.
const size_t kBlockMax = 256;
const size_t kMergeMax = 128;

}  // namespace

struct L2Side::Entry {
  Entry(L2SortKey k) : key(std::move(k)) {}
  L2SortKey key;
  const std::string* id = nullptr;  // the key of its m_ids entry
  Block* block = nullptr;
};

struct L2Side::Block {
  std::vector<Entry*> items;
  size_t idx = 0;  // its position in m_blocks
};

L2Side::L2Side() = default;
L2Side::~L2Side() = default;

size_t L2Side::block_of(size_t i) const {
  return static_cast<size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), i) -
                             m_starts.begin()) -
         1;
}

const L2SortKey& L2Side::key_at(size_t i) const {
  const size_t b = block_of(i);
  return m_blocks[b]->items[i - m_starts[b]]->key;
}

const std::string& L2Side::id_at(size_t i) const {
  const size_t b = block_of(i);
  return *m_blocks[b]->items[i - m_starts[b]]->id;
}

unsigned int L2Side::index_of(const std::string& id) const {
  const auto it = m_ids.find(id);
  if (it == m_ids.end()) return NOT_FOUND;
  const Entry* e = it->second.get();
  const std::vector<Entry*>& items = e->block->items;
  return static_cast<unsigned int>(m_starts[e->block->idx] +
                                   (std::find(items.begin(), items.end(), e) - items.begin()));
}

void L2Side::renumber(size_t from) {
  for (size_t j = from; j < m_blocks.size(); ++j) m_blocks[j]->idx = j;
}

void L2Side::split(size_t b) {
  std::vector<Entry*>& items = m_blocks[b]->items;
  const size_t half = items.size() / 2;
  std::unique_ptr<Block> nb(new Block());
  nb->items.assign(items.begin() + static_cast<std::ptrdiff_t>(half), items.end());
  items.resize(half);
  for (Entry* e : nb->items) e->block = nb.get();
  m_starts.insert(m_starts.begin() + static_cast<std::ptrdiff_t>(b) + 1,
                  m_starts[b] + static_cast<uint32_t>(half));
  m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(nb));
  renumber(b + 1);
}

void L2Side::merge_into(size_t into, size_t from) {
  Block& dst = *m_blocks[into];
  for (Entry* e : m_blocks[from]->items) {
    e->block = &dst;
    dst.items.push_back(e);
  }
  m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(from));
  m_starts.erase(m_starts.begin() + static_cast<std::ptrdiff_t>(from));
  renumber(from);
}

void L2Side::merge_around(size_t b) {
  if (b + 1 < m_blocks.size() &&
      m_blocks[b]->items.size() + m_blocks[b + 1]->items.size() <= kMergeMax)
    merge_into(b, b + 1);
  if (b > 0 && m_blocks[b - 1]->items.size() + m_blocks[b]->items.size() <= kMergeMax)
    merge_into(b - 1, b);
}

unsigned int L2Side::remove_entry(const std::string& id) {
  const auto it = m_ids.find(id);
  if (it == m_ids.end()) return NOT_FOUND;
  Entry* e = it->second.get();
  const size_t b = e->block->idx;
  std::vector<Entry*>& items = e->block->items;
  const std::vector<Entry*>::iterator pos = std::find(items.begin(), items.end(), e);
  const unsigned int k = static_cast<unsigned int>(m_starts[b] + (pos - items.begin()));
  items.erase(pos);
  for (size_t j = b + 1; j < m_starts.size(); ++j) --m_starts[j];
  if (items.empty()) {
    m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(b));
    m_starts.erase(m_starts.begin() + static_cast<std::ptrdiff_t>(b));
    renumber(b);
  } else {
    merge_around(b);
  }
  m_ids.erase(it);
  return k;
}

void L2Side::insert(size_t i, const std::string& id, L2SortKey key) {
  const size_t n = size();
  const auto ins = m_ids.emplace(id, std::unique_ptr<Entry>(new Entry(std::move(key))));
  Entry* e = ins.first->second.get();
  e->id = &ins.first->first;
  if (m_blocks.empty()) {
    m_blocks.emplace_back(new Block());
    m_starts.push_back(0);
  }
  const size_t b = i >= n ? m_blocks.size() - 1 : block_of(i);
  Block& blk = *m_blocks[b];
  blk.items.insert(blk.items.begin() + static_cast<std::ptrdiff_t>(i - m_starts[b]), e);
  e->block = &blk;
  for (size_t j = b + 1; j < m_starts.size(); ++j) ++m_starts[j];
  if (blk.items.size() > kBlockMax) split(b);
}

unsigned int L2Side::binary_search(const L2SortKey& key, unsigned int min, unsigned int max,
                                   const sort_order& order) const {
  for (;;) {
    if (min == max) return comes_before(key, key_at(min), order) ? min : min + 1;
    const unsigned int mid = min + (max - min) / 2;
    if (comes_before(key, key_at(mid), order))
      max = max - min < 2 ? min : mid - 1;
    else
      min = mid + 1;
  }
}

L2Cache::L2Cache() : m_bids(std::make_shared<L2Side>()), m_asks(std::make_shared<L2Side>()) {}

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
    // A batch of a bulk request, shown once for each child of the whole
    // request: judge the symbol of this batch that srv_tag stands for.
    const auto pos = std::find(req.tags.begin(), req.tags.end(), srv_tag);
    std::vector<std::string> symbols;
    if (pos == req.tags.end() || req.decode_key(symbols) != 0 || symbols.size() != req.tags.size())
      return false;
    const std::string& symbol = symbols[static_cast<size_t>(pos - req.tags.begin())];
    if (!is_level2(symbol.data(), symbol.size())) return false;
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

BidAsk Level2Filter::determine_order_side(const RT_Message& msg) {
  if (msg.get(FIDS::BID_VOL_1).to_int() > 0) return L2_BID;
  if (msg.get(FIDS::ASK_VOL_1).to_int() > 0) return L2_ASK;
  if (msg.get(FIDS::BID_DATE_1).to_int() > 0 || msg.get(FIDS::BID_TIME_1).to_int() > 0)
    return L2_BID;
  if (msg.get(FIDS::ASK_DATE_1).to_int() > 0 || msg.get(FIDS::ASK_TIME_1).to_int() > 0)
    return L2_ASK;
  if (msg.get(FIDS::BID_1).to_double() > 0) return L2_BID;
  if (msg.get(FIDS::ASK_1).to_double() > 0) return L2_ASK;
  return L2_BID;
}

bool Level2Filter::remove_stamped(L2Side& side, BidAsk which, const std::string& id,
                                  RT_Message& msg) {
  const unsigned int k = side.remove_entry(id);
  if (k == L2Side::NOT_FOUND) return false;
  stamp(msg, which == L2_BID ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1, k);
  return true;
}

void Level2Filter::place(L2Side& side, BidAsk which, const std::string& id, const sort_order& order,
                         RT_Message& msg) {
  side.remove_entry(id);
  L2SortKey key(msg, which);
  const unsigned int n = static_cast<unsigned int>(side.size());
  const unsigned int i = n == 0 ? 0 : side.binary_search(key, 0, n - 1, order);
  side.insert(i, id, std::move(key));
  stamp(msg, which == L2_BID ? FIDS::BID_INDEX_1 : FIDS::ASK_INDEX_1, i);
}

bool Level2Filter::on_message(int srv_tag, RT_Message& msg, KVN::RT_Record&) {
  const auto it = m_cache.find(srv_tag);
  if (it == m_cache.end()) return false;
  L2Cache& book = it->second;
  if (msg.is_stale()) {
    book = L2Cache();
    return true;
  }
  const std::string id = msg.get(FIDS::ORDER_CODE).to_string();
  const RT_Field type = msg.get(FIDS::MSG_TYPE);
  const bool has_action = type.size > 0;
  const char action = has_action ? type.ptr[0] : '\0';

  if (has_action && action == 'D') {
    const bool bid = remove_stamped(*book.m_bids, L2_BID, id, msg);
    const bool ask = remove_stamped(*book.m_asks, L2_ASK, id, msg);
    return bid || ask;
  }

  const int bid_vol = msg.get(FIDS::BID_VOL_1).to_int();
  const int ask_vol = msg.get(FIDS::ASK_VOL_1).to_int();
  // With an action other than S, a side whose size is 0 loses the order.
  const bool may_leave = has_action && action != 'S';
  if (may_leave) {
    const BidAsk side = determine_order_side(msg);
    if ((side == L2_BID ? bid_vol : ask_vol) == 0) {
      // No positive size: the order leaves every side whose size is 0.
      bool removed = false;
      if (bid_vol == 0) removed |= remove_stamped(*book.m_bids, L2_BID, id, msg);
      if (ask_vol == 0) removed |= remove_stamped(*book.m_asks, L2_ASK, id, msg);
      if (removed) msg.set(FIDS::MSG_TYPE, "D", 1);
      return true;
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
    place(*book.m_bids, L2_BID, id, *book.m_bid_order, msg);
  else if (may_leave && bid_vol == 0)
    remove_stamped(*book.m_bids, L2_BID, id, msg);
  if (has_ask)
    place(*book.m_asks, L2_ASK, id, *book.m_ask_order, msg);
  else if (may_leave && ask_vol == 0)
    remove_stamped(*book.m_asks, L2_ASK, id, msg);
  return true;
}

}  // namespace datafeed
}  // namespace kvn
