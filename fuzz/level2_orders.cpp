// Fuzz target for the Level 2 book filter: the input is a settings choice and
// a sequence of order messages (six bytes each: action, order code, sides and
// prices, sizes, time and participant; the first 200 count) over three
// subscriptions, with stale notices among them. Every return value and every
// rewritten message must equal those of the plain model of the tests.
#include "../tests/consumer/level2_model.h"

#include <Level2Filter>

#include <tavo/Logger>
#include <tavo/SimpleXMLParser>
#include <tavo/detail/RT_Record>
#include <tavo/private/RT_Request>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace {

namespace model = l2_model;
using namespace KVN;

// Maps choice % 4 to the settings under test, so inputs whose first byte is 0, 4, 8 and so on all
// get the default settings with no blocks. Each block is a flag, a list of exchange codes and a
// list of (column, direction) pairs, and case 3 also sets last_unclosed.
model::Settings settings(uint8_t choice) {
  model::Settings s;
  switch (choice % 4) {
    case 1:
      s.blocks = {{false, {"XLON"}, {{"TIME", "ascending"}, {"MPART", "descending"}}},
                  {false, {"XNAS"}, {{"SIZE", "descending"}}}};
      break;
    case 2:
      s.blocks = {{true, {}, {{"MPART", "ascending"}}},
                  {false, {"XNAS", "XLON"}, {{"TIME", "Descending"}, {"SIZE", "up"}}}};
      break;
    case 3:
      s.blocks = {{false, {"XLON"}, {{"SIZE", "ascending"}, {"TIME", "ascending"}}}};
      s.last_unclosed = true;
      break;
    default:
      break;
  }
  return s;
}

// Keys the fields by FID, so the comparisons below ignore field order and a repeated FID keeps
// only its last value.
std::map<int, std::string> fields_of(const RT_Message& m) {
  std::map<int, std::string> f;
  for (const RT_FidField& x : m) f[x.fid] = x.data.to_string();
  return f;
}

// Builds one order from six bytes. b[0] bits 0-2 pick the type (index 6 leaves MSG_TYPE out) and
// bit 3 adds ORDER_CODE from the low nibble of b[1]. b[2] bits 0 and 1 switch on bid and ask, and
// its bits 2-4 and 5-7 pick their prices. b[3] bits 0-2 and 3-5 pick their sizes, b[4] adds times
// and a bid date, and b[5] bits 0-2 pick the participant. A null table entry leaves that field
// out. Example: b[0] = 0x09 gives type "U" plus an ORDER_CODE.
RT_Message order(const uint8_t* b, const char* key) {
  static const char* const kTypes[] = {"A", "U", "D", "S", "X", "", nullptr, "A"};
  static const char* const kPrices[] = {"10", "10.5", "10.50", "11", "9.95", "", "x", nullptr};
  static const char* const kSizes[] = {"0", "100", "200", "-5", "100", "0", "", nullptr};
  static const char* const kParts[] = {"ab", "AB", "abc", "", "b", "Ab", "AC", nullptr};
  RT_Message m;
  m.set_key(key);
  if (kTypes[b[0] & 7]) m.set(FIDS::MSG_TYPE, kTypes[b[0] & 7]);
  if ((b[0] >> 3) & 1) m.set(FIDS::ORDER_CODE, std::to_string(b[1] & 15).c_str());
  const bool bid = b[2] & 1, ask = b[2] & 2;
  if (bid) {
    if (kPrices[(b[2] >> 2) & 7]) m.set(FIDS::BID_1, kPrices[(b[2] >> 2) & 7]);
    if (kSizes[b[3] & 7]) m.set(FIDS::BID_VOL_1, kSizes[b[3] & 7]);
    if (b[4] & 1) m.set(FIDS::BID_TIME_1, std::to_string((b[4] >> 1) & 7).c_str());
    if (b[4] & 16) m.set(FIDS::BID_DATE_1, "20240101");
  }
  if (ask) {
    if (kPrices[(b[2] >> 5) & 7]) m.set(FIDS::ASK_1, kPrices[(b[2] >> 5) & 7]);
    if (kSizes[(b[3] >> 3) & 7]) m.set(FIDS::ASK_VOL_1, kSizes[(b[3] >> 3) & 7]);
    if (b[4] & 32) m.set(FIDS::ASK_TIME_1, std::to_string((b[4] >> 6) & 3).c_str());
  }
  if (kParts[b[5] & 7]) m.set(FIDS::MARKET_MAKER_ID, kParts[b[5] & 7]);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Logger::log_level(TAVO_LOG_NONE);
  if (size < 1) return 0;
  const model::Settings s = settings(data[0]);
  SimpleXMLParser parser;
  parser.open_string(s.xml());
  kvn::datafeed::Level2Rules rules;
  rules.load(parser);
  kvn::datafeed::Level2Filter filter(nullptr, rules);
  const model::Rules model_rules(s);
  // Subscriptions 1..3 take kKeys[1..3], and kKeys[0] is used only as the key of a message sent
  // under another tag (bit 4 of b[1]).
  static const char* const kKeys[] = {"V-XLON:L2", "A-XNAS:TV", "IBM:L2", "B-XNAS:L2"};
  std::map<int, model::Book> books;
  for (int tag = 1; tag <= 3; ++tag) {
    RT_RequestRep req;
    req.key = kKeys[tag];
    filter.on_request(tag, req);
    // Creates an empty model book for each subscribed tag, so the final comparison has a book for
    // each tag even when it got no message.
    books[tag];
  }
  RT_Record rec;
  // Short sequences keep the runs fast; books of a few orders reach every
  // path.
  const size_t end = std::min(size, size_t(1) + 6 * 200);
  // Each step consumes six bytes after the settings byte, and a trailing group shorter than six is
  // ignored.
  for (size_t at = 1; at + 6 <= end; at += 6) {
    const uint8_t* b = data + at;
    // Bits 3-4 of b[5] choose the subscription 1..3, and when bits 5-7 are all set (b[5] >= 224)
    // the message is a stale notice instead of an order.
    const int tag = 1 + (b[5] >> 3) % 3;
    RT_Message msg;
    if ((b[5] >> 5) == 7)
      msg.set_stale(true, "Service Closed Connection");
    else
      msg = order(b, kKeys[((b[1] >> 4) & 1) ? 0 : tag]);
    // The copy is taken before the filter rewrites msg, and the model then rewrites this copy, so
    // both start from the same fields.
    RT_Message expect(msg);
    // A message the filter leaves alone reaches neither the filter's book nor the model.
    if (filter.filter_off(tag, msg)) continue;
    const bool changed = filter.on_message(tag, msg, rec);
    // The filter and the model must agree on whether the message changed, and afterwards on every
    // field they wrote.
    if (changed != model::on_message(books[tag], expect, model_rules)) __builtin_trap();
    if (fields_of(msg) != fields_of(expect)) __builtin_trap();
  }
  // After the sequence, each side of each book must hold the same order ids in the same rank as
  // the model's book.
  for (int tag = 1; tag <= 3; ++tag) {
    const kvn::datafeed::L2Cache* book = filter.book(tag);
    const std::vector<std::string> bids = books[tag].bids.ids(), asks = books[tag].asks.ids();
    if (book->m_bids->size() != bids.size() || book->m_asks->size() != asks.size())
      __builtin_trap();
    for (size_t i = 0; i < bids.size(); ++i)
      if (book->m_bids->id_at(i) != bids[i]) __builtin_trap();
    for (size_t i = 0; i < asks.size(); ++i)
      if (book->m_asks->id_at(i) != asks[i]) __builtin_trap();
  }
  return 0;
}
