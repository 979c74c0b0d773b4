// Fuzz target for the Level 2 market settings reader: any text is read to its
// end, and the orders it gives always rank by the side's price first and
// name each field at most once (a repeated column could never decide).
#include <Level2Filter>

#include <tavo/Logger>
#include <tavo/SimpleXMLParser>
#include <tavo/rt_fields>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace {

using kvn::datafeed::sort_order;

void check(const sort_order& order, int price_fid) {
  if (order.empty() || order.front().first != price_fid) __builtin_trap();
  std::set<int> seen;
  for (const auto& k : order)
    if (!seen.insert(k.first).second) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KVN::Logger::log_level(KVN::TAVO_LOG_NONE);
  KVN::SimpleXMLParser parser;
  if (parser.open_c_str(reinterpret_cast<const char*>(data), size) != 0) __builtin_trap();
  kvn::datafeed::Level2Rules rules;
  rules.load(parser);
  check(*rules.m_bid_default_order, KVN::FIDS::BID_1);
  check(*rules.m_ask_default_order, KVN::FIDS::ASK_1);
  if (rules.m_bid_sort_map.size() != rules.m_ask_sort_map.size()) __builtin_trap();
  for (const auto& m : rules.m_bid_sort_map) check(*m.second, KVN::FIDS::BID_1);
  for (const auto& m : rules.m_ask_sort_map) check(*m.second, KVN::FIDS::ASK_1);
  return 0;
}
