// The Level 2 book filter against a plain model of its algorithm (long
// seeded runs over several markets and settings files), its edge cases as a
// table, the settings reader, the feature's switches, and the consumer's
// side: books end with their server subscription whether the feature is on
// or not, bulk batches are judged symbol by symbol, produced messages name
// their filter.
#include "../connection/conn_util.h"
#include "level2_model.h"

#include <net_peers.h>

#include <Level2Feature>
#include <Level2FeatureImpl>
#include <Level2Filter>

#include <tavo/SimpleXMLParser>
#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Record>
#include <tavo/detail/RT_Request>
#include <tavo/private/RT_Consumer>
#include <tavo/private/RT_Request>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace KVN;
using kvn::datafeed::L2Side;
using kvn::datafeed::Level2Filter;
using kvn::datafeed::Level2Rules;
using kvn_conn_test::LogCapture;
namespace model = l2_model;

// Keyed and ordered by field id, so comparing two of these compares every field and its text at
// once, whatever order the fields were set in; a stamped index or a rewritten action shows up as a
// differing entry.
typedef std::map<int, std::string> Fields;

// Walks every field the message holds and keeps each one's text under its field id, giving a view
// of filter output and model output that can be compared directly.
Fields fields_of(const RT_Message& m) {
  Fields f;
  for (const RT_FidField& x : m) f[x.fid] = x.data.to_string();
  return f;
}

// Reads a filter side position by position from 0, so the codes come best first, the same shape as
// the model's Side::ids, and the two vectors can be compared directly.
std::vector<std::string> ids(const L2Side& side) {
  std::vector<std::string> v;
  for (size_t i = 0; i < side.size(); ++i) v.push_back(side.id_at(i));
  return v;
}

// Runs each test in a scratch directory of its own: the filter reads its
// settings file from the current directory.
class Level2 : public ::testing::Test {
 protected:
  // Written in binary so the bytes reach the file exactly as given, including the malformed and
  // control bytes some cases use; the file goes to the scratch directory, where each new filter
  // looks for it.
  static void write_settings(const std::string& text) {
    std::ofstream(kvn::datafeed::LEVEL2_MARKETS_FILE, std::ios::binary) << text;
  }
  // The result of std::remove is not checked, so calling this when no file exists is harmless and
  // leaves the filter to run with its default rules.
  static void remove_settings() { std::remove(kvn::datafeed::LEVEL2_MARKETS_FILE); }
  // A filter of a consumer of this test, reading the current settings.
  Level2Filter& filter() {
    // Each call builds a new filter, and that filter reads the settings file as it is now, so a
    // test writes or removes the file first and then calls this. Filters stay owned by m_filters
    // until the fixture ends. Each lives in its own heap block, so references already handed out
    // stay valid as the vector grows.
    m_filters.emplace_back(new Level2Filter(*m_consumer.impl));
    return *m_filters.back();
  }
  // A book for srv_tag on f, as a Level 2 request makes it.
  static void open_book(Level2Filter& f, int srv_tag, const char* key) {
    // A request carrying only a key is enough for on_request to open a book for a Level 2 key
    // under this server tag.
    RT_RequestRep req;
    req.key = key;
    // A fatal assertion in a void helper returns only from the helper, so the calling test carries
    // on after a failure here.
    ASSERT_TRUE(f.on_request(srv_tag, req));
  }

  // Declared first, so it is built before the consumer and destroyed last. Members are destroyed
  // in reverse order, so the filters go before the consumer whose implementation they were built
  // on.
  kvn_test::NetScratchCwd m_cwd;
  RT_Consumer m_consumer;
  std::vector<std::unique_ptr<Level2Filter>> m_filters;
};

// ---- The filter against the model ---------------------------------------------------

// Settings files of the long runs: none, rules for some markets, defaults
// extended and markets with several columns, and a file that ends inside a
// block with odd columns.
std::vector<std::pair<bool, model::Settings>> run_settings() {
  // The first element of each pair says whether a file is written at all; entry 0 stays without
  // blocks and is run with no settings file.
  std::vector<std::pair<bool, model::Settings>> s(4);
  s[0].first = false;
  s[1].first = true;
  s[1].second.blocks = {
      {false, {"xnas"}, {{"TIME", "ascending"}}},
      {false, {"XLON", "XPAR"}, {{"MPART", "Descending"}, {"SIZE", "descending"}}},
      {false, {"XNAS"}, {{"SIZE", "ascending"}}},  // XNAS keeps its first mapping
  };
  s[2].first = true;
  s[2].second.blocks = {
      {true, {}, {{"SIZE", "descending"}}},
      {false, {"XTKS"}, {{"SEQ", "ascending"}, {"TIME", "down"}, {"MPART", "ascending"}}},
      {false, {}, {{"TIME", "ascending"}}},                              // names no market
      {false, {"XLON"}, {{"BOGUS", "ascending"}, {"TIME", "", false}}},  // nothing usable
      {false, {"XLON"}, {{"TIME", "descending"}, {"TIME", "ascending"}}},
  };
  s[3].first = true;
  s[3].second.blocks = {
      {false, {"XPAR"}, {{"MPART", "ASCENDING"}}},
      {false, {"xnas", "XTKS"}, {{"SIZE", "ascending"}, {"TIME", "descending"}}},
  };
  // The written text then ends inside the last Market block, with neither its closing tag nor the
  // root's.
  s[3].second.last_unclosed = true;
  return s;
}

// Each of the four settings runs gets a new filter and matching model rules. Four books then take
// 20000 seeded messages, and the filter's result, every field of each message, and periodically
// the whole book order must equal the model's.
TEST_F(Level2, LongRunsEqualTheModel) {
  const char* const keys[] = {"VOD-XLON:L2", "ABC-XNAS:TV", "IBM:L2",   "x-XPAR:l2",
                              "Y-xtks:tv",   "Z-XNAS:L2",   "-XLON:L2", "Q-XPAR-B:ZZ:L2"};
  // Four books per run; each message picks one of them at random.
  const int kTags = 4;
  const int kMessages = 20000;
  // Incremented after each run, so every run draws different traffic and gives its tags different
  // keys.
  uint64_t seed = 7;
  for (const auto& settings : run_settings()) {
    SCOPED_TRACE(settings.first ? settings.second.xml() : "no settings file");
    if (settings.first)
      write_settings(settings.second.xml());
    else
      remove_settings();
    Level2Filter& f = filter();
    const model::Rules rules = settings.first ? model::Rules(settings.second) : model::Rules();
    std::map<int, model::Book> books;
    std::map<int, std::string> tag_key;
    for (int t = 1; t <= kTags; ++t) {
      // For seed 7 this gives tag 1 "IBM:L2" ((3+7)%8 = 2), tag 2 "Z-XNAS:L2" (5), tag 3
      // "VOD-XLON:L2" (0) and tag 4 "x-XPAR:l2" (3).
      tag_key[t] = keys[(t * 3 + seed) % 8];
      open_book(f, t, tag_key[t].c_str());
      // operator[] default-constructs an empty model book for the tag, the counterpart of the one
      // open_book made in the filter.
      books[t];
    }
    model::Rng r(seed++);
    size_t stamped = 0, removed = 0, both = 0;
    for (int n = 0; n < kMessages; ++n) {
      const int tag = 1 + r.below(kTags);
      // Mostly the tag's own key, sometimes another market's.
      const std::string key = r.chance(95) ? tag_key[tag] : keys[r.below(8)];
      RT_Message msg;
      // chance(0) is never true, since below(100) is at least 0, but it still draws from the
      // generator and so keeps the stream fixed. The stale notice therefore comes only when n %
      // 4999 == 4998, that is at messages 4998, 9997, 14996 and 19995, and each time it empties
      // the book in both filter and model.
      if (r.chance(0) || n % 4999 == 4998) {
        msg.set_stale(true, "Server Closed Connection");  // the stale notice
      } else {
        // The code pool grows with the tag, from 100 codes for tag 1 to 280 for tag 4, so the
        // books reach different depths and different rates of reuse.
        msg = model::random_order(r, key, 40 + tag * 60);
        if (r.chance(1)) msg.set(FIDS::BID_1, "nan.00000000001");  // a price that never orders
      }
      // Set after the message is built, so both the filter's copy and the model's copy carry the
      // tag.
      msg.set_tag(tag);
      // Copied before the filter touches msg, so the model starts from the same message and adds
      // its own stamps.
      RT_Message expect(msg);
      const bool skip = f.filter_off(tag, msg);
      // The filter may skip only messages that are neither stale nor on a Level 2 key; a stale
      // notice has no key but must still be processed.
      ASSERT_EQ(skip, !(msg.is_stale() || model::is_level2(msg.get_key()))) << n;
      if (skip) continue;
      RT_Record rec;
      const bool changed = f.on_message(tag, msg, rec);
      const bool model_changed = model::on_message(books[tag], expect, rules);
      ASSERT_EQ(changed, model_changed) << "message " << n << ": " << expect;
      // Stamped indexes, an action rewritten to "D" and every untouched field must all agree, not
      // just the return value.
      ASSERT_EQ(fields_of(msg), fields_of(expect)) << "message " << n << ": " << expect;
      // Counts messages that came out with at least one index, messages that carried both sides'
      // indexes, and messages whose action reads "D" afterwards. The last count covers incoming
      // deletes as well as size-0 leaves rewritten to "D".
      stamped += msg.exists(FIDS::BID_INDEX_1) || msg.exists(FIDS::ASK_INDEX_1);
      both += msg.exists(FIDS::BID_INDEX_1) && msg.exists(FIDS::ASK_INDEX_1);
      removed += std::string(msg.get(FIDS::MSG_TYPE).to_string()) == "D";
      // Every 997th message, starting with the first, the full order of both sides is compared.
      // This catches a book that drifted even when the stamped index happened to match.
      if (n % 997 == 0) {
        ASSERT_EQ(ids(*f.book(tag)->m_bids), books[tag].bids.ids()) << n;
        ASSERT_EQ(ids(*f.book(tag)->m_asks), books[tag].asks.ids()) << n;
      }
    }
    for (int t = 1; t <= kTags; ++t) {
      EXPECT_EQ(ids(*f.book(t)->m_bids), books[t].bids.ids());
      EXPECT_EQ(ids(*f.book(t)->m_asks), books[t].asks.ids());
    }
    // The flow reached every path.
    EXPECT_GT(stamped, kMessages / 3u);
    EXPECT_GT(removed, kMessages / 20u);
    EXPECT_GT(both, 50u);
  }
}

// Deep books: thousands of orders per side cross many blocks; indexes and
// orders stay those of the model through entries, moves and removals.
TEST_F(Level2, DeepBooksEqualTheModel) {
  // With no settings file, both sides are ranked by price only: bids highest first, asks lowest
  // first, and a tie ranks the newer order ahead.
  remove_settings();
  Level2Filter& f = filter();
  open_book(f, 1, "DEEP-XLON:L2");
  // A default Rules holds only the price key for each side, matching a filter that found no file.
  const model::Rules rules;
  model::Book book;
  model::Rng r(99);
  for (int n = 0; n < 30000; ++n) {
    RT_Message msg;
    msg.set_key("DEEP-XLON:L2");
    // Even codes are always bids and odd codes always asks, so an order never changes side. 3000
    // codes give each side room for well over a thousand orders.
    const int id = r.below(3000);
    msg.set(FIDS::ORDER_CODE, ("D" + std::to_string(id)).c_str());
    // Only the second half of the run takes orders off. About half of those leaves are "D" actions
    // and half are "A" messages carrying size 0, so both ways of leaving are exercised on deep
    // books.
    const bool leave = n > 15000 && r.chance(45);
    msg.set(FIDS::MSG_TYPE, leave && r.chance(50) ? "D" : "A");
    const bool bid = id % 2 == 0;
    msg.set(bid ? FIDS::BID_1 : FIDS::ASK_1, std::to_string(100 + r.below(40)).c_str());
    msg.set(bid ? FIDS::BID_VOL_1 : FIDS::ASK_VOL_1, leave ? "0" : "100");
    // With neither size positive on a size-0 leave, the model's side rules fall to the time field.
    // Setting it on the order's own side is what picks that side for removal.
    msg.set(bid ? FIDS::BID_TIME_1 : FIDS::ASK_TIME_1, "1");
    RT_Message expect(msg);
    RT_Record rec;
    ASSERT_EQ(f.on_message(1, msg, rec), model::on_message(book, expect, rules));
    ASSERT_EQ(fields_of(msg), fields_of(expect)) << n;
  }
  // A deep book is needed for insertion and removal to reach well inside the side rather than only
  // near its ends.
  EXPECT_GT(book.bids.msgs.size(), 500u);
  EXPECT_EQ(ids(*f.book(1)->m_bids), book.bids.ids());
  EXPECT_EQ(ids(*f.book(1)->m_asks), book.asks.ids());
  // Every 37th position is checked both ways: the code found at a position must map back to that
  // same position, so the filter's code-to-index lookup agrees with its ordering.
  for (size_t i = 0; i < book.bids.msgs.size(); i += 37)
    EXPECT_EQ(f.book(1)->m_bids->index_of(f.book(1)->m_bids->id_at(i)), i);
}

// Deep books under market rules that go past the price: ties on the price are
// decided by time, participant and size, across many blocks, through
// entries, moves and removals, as the model decides them.
TEST_F(Level2, DeepBooksUnderMarketRulesEqualTheModel) {
  // Settings run 1: XNAS ranks by time ascending (its first mapping; codes are upper-cased), and
  // XLON and XPAR rank by participant descending, then size descending.
  const model::Settings settings = run_settings()[1].second;
  write_settings(settings.xml());
  Level2Filter& f = filter();
  const model::Rules rules(settings);
  // "IBM:L2" has no dash after its first character, so its whole key is taken as the market code.
  // That code is mapped by no block, so this book runs on the default order.
  const char* const keys[] = {"ABC-XNAS:L2", "VOD-XLON:L2", "IBM:L2"};
  for (int t = 1; t <= 3; ++t) {
    SCOPED_TRACE(keys[t - 1]);
    open_book(f, t, keys[t - 1]);
    model::Book book;
    model::Rng r(500 + t);
    for (int n = 0; n < 12000; ++n) {
      // A pool of 2000 codes keeps most entries new, so both sides grow deep under rules with
      // several keys.
      RT_Message msg = model::random_order(r, keys[t - 1], 2000);
      RT_Message expect(msg);
      RT_Record rec;
      ASSERT_EQ(f.on_message(t, msg, rec), model::on_message(book, expect, rules)) << n;
      ASSERT_EQ(fields_of(msg), fields_of(expect)) << "message " << n << ": " << expect;
    }
    // Both sides span several blocks.
    EXPECT_GT(book.bids.msgs.size(), 600u);
    EXPECT_GT(book.asks.msgs.size(), 600u);
    EXPECT_EQ(ids(*f.book(t)->m_bids), book.bids.ids());
    EXPECT_EQ(ids(*f.book(t)->m_asks), book.asks.ids());
  }
}

// ---- Edge cases ---------------------------------------------------------------------

struct Msg {
  // Fields are set in list order, one call each.
  const char* key;
  std::vector<std::pair<int, const char*>> fields;
};

// Builds a fresh message from the table entry, with the key first and then each field in the
// listed order.
RT_Message make(const Msg& m) {
  RT_Message msg;
  msg.set_key(m.key);
  for (const auto& f : m.fields) msg.set(f.first, f.second);
  return msg;
}

// The code is written in lower case; a message on an XNAS key still gets this rule, since codes
// are matched without case.
const char* const kXnasTime =
    "<Level2Markets>\n<Market>\n<ISO>xnas</ISO>\n"
    "<SortColumn direction=\"ascending\">TIME</SortColumn>\n</Market>\n</Level2Markets>\n";

// Each case runs against a fresh filter with its own settings. It feeds the lead-up messages, then
// checks the last message's return value, every field after filtering, and both sides' order codes
// best first.
TEST_F(Level2, EdgeCases) {
  const int T = FIDS::MSG_TYPE, ID = FIDS::ORDER_CODE, B = FIDS::BID_1, BV = FIDS::BID_VOL_1,
            BT = FIDS::BID_TIME_1, A = FIDS::ASK_1, AV = FIDS::ASK_VOL_1, AT = FIDS::ASK_TIME_1,
            MP = FIDS::MARKET_MAKER_ID;
  // The book is opened under this key, but a message may carry another key, and its ranking
  // follows that message's market rather than the book's.
  const char* const k = "VOD-XLON:L2";
  struct Case {
    const char* name;
    const char* settings;  // null: no file
    std::vector<Msg> before;
    Msg last;
    // The value on_message must return for the last message.
    bool changed;
    Fields expect;  // the last message after the filter: every field
    std::vector<std::string> bids, asks;
  } cases[] = {
      {"bids by price, a later tie goes ahead",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10.0"}, {BV, "100"}}},
        {k, {{T, "A"}, {ID, "O2"}, {B, "10.5"}, {BV, "100"}}}},
       {k, {{T, "A"}, {ID, "O3"}, {B, "10.0"}, {BV, "100"}}},
       true,
       {{T, "A"}, {ID, "O3"}, {B, "10.0"}, {BV, "100"}, {FIDS::BID_INDEX_1, "1"}},
       {"O2", "O3", "O1"},
       {}},
      {"a market ranked by time, earliest first",
       kXnasTime,
       {{"ABC-XNAS:L2", {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}, {BT, "3"}}}},
       {"ABC-XNAS:L2", {{T, "A"}, {ID, "O2"}, {B, "10"}, {BV, "1"}, {BT, "5"}}},
       true,
       {{T, "A"}, {ID, "O2"}, {B, "10"}, {BV, "1"}, {BT, "5"}, {FIDS::BID_INDEX_1, "1"}},
       {"O1", "O2"},
       {}},
      {"other markets keep the default",
       kXnasTime,
       {{"ABC-XLON:L2", {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}, {BT, "3"}}}},
       {"ABC-XLON:L2", {{T, "A"}, {ID, "O2"}, {B, "10"}, {BV, "1"}, {BT, "5"}}},
       true,
       {{T, "A"}, {ID, "O2"}, {B, "10"}, {BV, "1"}, {BT, "5"}, {FIDS::BID_INDEX_1, "0"}},
       {"O2", "O1"},
       {}},
      {"'Descending' is descending",
       "<Market><ISO>XLON</ISO>\n<SortColumn direction='Descending'>TIME</SortColumn>\n</Market>",
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}, {BT, "3"}}}},
       {k, {{T, "A"}, {ID, "O2"}, {B, "10"}, {BV, "1"}, {BT, "5"}}},
       true,
       {{T, "A"}, {ID, "O2"}, {B, "10"}, {BV, "1"}, {BT, "5"}, {FIDS::BID_INDEX_1, "0"}},
       {"O2", "O1"},
       {}},
      {"'down' is ascending",
       "<Market><ISO>XLON</ISO>\n<SortColumn direction='down'>TIME</SortColumn>\n</Market>",
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}, {BT, "3"}}}},
       {k, {{T, "A"}, {ID, "O2"}, {B, "10"}, {BV, "1"}, {BT, "5"}}},
       true,
       {{T, "A"}, {ID, "O2"}, {B, "10"}, {BV, "1"}, {BT, "5"}, {FIDS::BID_INDEX_1, "1"}},
       {"O1", "O2"},
       {}},
      {"a delete for an unknown order changes nothing",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}}}},
       {k, {{T, "D"}, {ID, "O9"}}},
       false,
       {{T, "D"}, {ID, "O9"}},
       {"O1"},
       {}},
      {"a delete stamps the former index",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}}},
        {k, {{T, "A"}, {ID, "O2"}, {B, "11"}, {BV, "1"}}}},
       {k, {{T, "D"}, {ID, "O1"}}},
       true,
       {{T, "D"}, {ID, "O1"}, {FIDS::BID_INDEX_1, "1"}},
       {"O2"},
       {}},
      {"size 0 with a time removes the order, stamped \"D\"",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}}},
        {k, {{T, "A"}, {ID, "O2"}, {B, "11"}, {BV, "1"}}}},
       {k, {{T, "A"}, {ID, "O1"}, {BT, "5"}, {BV, "0"}}},
       true,
       {{T, "D"}, {ID, "O1"}, {BT, "5"}, {BV, "0"}, {FIDS::BID_INDEX_1, "1"}},
       {"O2"},
       {}},
      {"size 0 for an order not in the book passes unchanged",
       nullptr,
       {},
       {k, {{T, "A"}, {ID, "O1"}, {BT, "5"}, {BV, "0"}}},
       true,
       {{T, "A"}, {ID, "O1"}, {BT, "5"}, {BV, "0"}},
       {},
       {}},
      {"size 0 with action S stays",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}}}},
       {k, {{T, "S"}, {ID, "O1"}, {BT, "5"}, {BV, "0"}}},
       false,
       {{T, "S"}, {ID, "O1"}, {BT, "5"}, {BV, "0"}},
       {"O1"},
       {}},
      {"an order on both sides carries both indexes",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {A, "12"}, {AV, "1"}}}},
       {k, {{T, "A"}, {ID, "O2"}, {B, "10"}, {BV, "1"}, {A, "11"}, {AV, "1"}}},
       true,
       {{T, "A"},
        {ID, "O2"},
        {B, "10"},
        {BV, "1"},
        {A, "11"},
        {AV, "1"},
        {FIDS::BID_INDEX_1, "0"},
        {FIDS::ASK_INDEX_1, "0"}},
       {"O2"},
       {"O2", "O1"}},
      {"an update moves the order and carries only its new index",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}}},
        {k, {{T, "A"}, {ID, "O2"}, {B, "11"}, {BV, "1"}}}},
       {k, {{T, "U"}, {ID, "O1"}, {B, "12"}, {BV, "1"}}},
       true,
       {{T, "U"}, {ID, "O1"}, {B, "12"}, {BV, "1"}, {FIDS::BID_INDEX_1, "0"}},
       {"O1", "O2"},
       {}},
      {"an order without a price ranks ahead",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}}}},
       {k, {{T, "A"}, {ID, "O2"}, {BV, "1"}}},
       true,
       {{T, "A"}, {ID, "O2"}, {BV, "1"}, {FIDS::BID_INDEX_1, "0"}},
       {"O2", "O1"},
       {}},
      {"participants compare without case, by their whole length",
       "<Market><ISO>XLON</ISO>\n<SortColumn direction=\"ascending\">MPART</SortColumn>\n</Market>",
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}, {MP, "abc"}}},
        {k, {{T, "A"}, {ID, "O2"}, {B, "10"}, {BV, "1"}, {MP, "ABD"}}}},
       {k, {{T, "A"}, {ID, "O3"}, {B, "10"}, {BV, "1"}, {MP, "AB"}}},
       true,
       {{T, "A"}, {ID, "O3"}, {B, "10"}, {BV, "1"}, {MP, "AB"}, {FIDS::BID_INDEX_1, "0"}},
       {"O3", "O1", "O2"},
       {}},
      {"one side of a two-sided order leaves by size 0, the other moves",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}, {A, "11"}, {AV, "1"}}},
        {k, {{T, "A"}, {ID, "O2"}, {B, "10"}, {BV, "1"}}}},
       {k, {{T, "U"}, {ID, "O1"}, {B, "10"}, {BV, "0"}, {A, "13"}, {AV, "2"}}},
       true,
       {{T, "U"},
        {ID, "O1"},
        {B, "10"},
        {BV, "0"},
        {A, "13"},
        {AV, "2"},
        {FIDS::BID_INDEX_1, "1"},
        {FIDS::ASK_INDEX_1, "0"}},
       {"O2"},
       {"O1"}},
      {"both sizes 0 remove a two-sided order from both sides",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}, {A, "11"}, {AV, "1"}}}},
       {k, {{T, "U"}, {ID, "O1"}, {BV, "0"}, {AV, "0"}}},
       true,
       {{T, "D"},
        {ID, "O1"},
        {BV, "0"},
        {AV, "0"},
        {FIDS::BID_INDEX_1, "0"},
        {FIDS::ASK_INDEX_1, "0"}},
       {},
       {}},
      {"a message with no positive size and no action passes",
       nullptr,
       {},
       {k, {{ID, "O1"}, {B, "10"}}},
       false,
       {{ID, "O1"}, {B, "10"}},
       {},
       {}},
      // A side whose size field the message does not carry is not spoken of.
      {"size 0 on the ask side leaves a bid-only order where it is",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}}}},
       {k, {{T, "U"}, {ID, "O1"}, {AT, "5"}, {AV, "0"}}},
       true,
       {{T, "U"}, {ID, "O1"}, {AT, "5"}, {AV, "0"}},
       {"O1"},
       {}},
      {"an update of the ask side alone keeps the bid entry",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}, {A, "11"}, {AV, "1"}}},
        {k, {{T, "A"}, {ID, "O2"}, {B, "11"}, {BV, "1"}}}},
       {k, {{T, "U"}, {ID, "O1"}, {A, "12"}, {AV, "2"}}},
       true,
       {{T, "U"}, {ID, "O1"}, {A, "12"}, {AV, "2"}, {FIDS::ASK_INDEX_1, "0"}},
       {"O2", "O1"},
       {"O1"}},
      {"an action without any size takes nothing off",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}}}},
       {k, {{T, "U"}, {ID, "O1"}, {BT, "5"}}},
       false,
       {{T, "U"}, {ID, "O1"}, {BT, "5"}},
       {"O1"},
       {}},
      {"size 0 on one side of a two-sided order, the other side absent",
       nullptr,
       {{k, {{T, "A"}, {ID, "O1"}, {B, "10"}, {BV, "1"}, {A, "11"}, {AV, "1"}}}},
       {k, {{T, "U"}, {ID, "O1"}, {AT, "6"}, {AV, "0"}}},
       true,
       {{T, "D"}, {ID, "O1"}, {AT, "6"}, {AV, "0"}, {FIDS::ASK_INDEX_1, "0"}},
       {"O1"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.settings)
      write_settings(c.settings);
    else
      remove_settings();
    // A fresh filter for each case, because a filter reads the settings only when it is built and
    // each case needs an empty book.
    Level2Filter& f = filter();
    open_book(f, 3, k);
    RT_Record rec;
    for (const Msg& m : c.before) {
      RT_Message msg = make(m);
      // The return values of the lead-up messages are not checked; only the state they leave
      // behind matters.
      f.on_message(3, msg, rec);
    }
    RT_Message last = make(c.last);
    // The last message is on a Level 2 key with a book, so it must reach on_message.
    ASSERT_FALSE(f.filter_off(3, last));
    // In the first case, O2 at 10.5 sits at 0 and O1 at 10.0 at 1. O3 at 10.0 ties O1 on price, a
    // full tie counts as coming before, so O3 lands at 1 ahead of O1 and is stamped "1".
    EXPECT_EQ(f.on_message(3, last, rec), c.changed);
    EXPECT_EQ(fields_of(last), c.expect);
    EXPECT_EQ(ids(*f.book(3)->m_bids), c.bids);
    EXPECT_EQ(ids(*f.book(3)->m_asks), c.asks);
  }
}

TEST_F(Level2, StaleNoticeEmptiesTheBook) {
  remove_settings();
  Level2Filter& f = filter();
  open_book(f, 2, "VOD-XLON:L2");
  RT_Record rec;
  // These carry no action, so they can only be placed, never taken off; a positive size places
  // each on the bid side.
  for (const char* id : {"O1", "O2"}) {
    RT_Message m =
        make({"VOD-XLON:L2", {{FIDS::ORDER_CODE, id}, {FIDS::BID_1, "1"}, {FIDS::BID_VOL_1, "5"}}});
    f.on_message(2, m, rec);
  }
  RT_Message notice;
  // A stale notice sets no key. It matters only for tags that have a book.
  notice.set_stale(true, "Service Closed Connection");
  EXPECT_FALSE(f.filter_off(2, notice)) << "the notice of a tag with a book is processed";
  EXPECT_TRUE(f.filter_off(5, notice)) << "a tag without a book skips it";
  // A stale notice empties the book and reports a change; a closed notice also empties it but
  // reports none.
  EXPECT_TRUE(f.on_message(2, notice, rec));
  EXPECT_EQ(f.book(2)->m_bids->size(), 0u);
  RT_Message next = make(
      {"VOD-XLON:L2", {{FIDS::ORDER_CODE, "O3"}, {FIDS::BID_1, "0.5"}, {FIDS::BID_VOL_1, "5"}}});
  EXPECT_TRUE(f.on_message(2, next, rec));
  EXPECT_EQ(next.get(FIDS::BID_INDEX_1).to_string(), "0");
  // A message for a tag without a book (a request that bypassed the
  // filters) passes unchanged.
  RT_Message other = next;
  // Tag 9 never had a book opened, so the message comes back untouched and no change is reported.
  EXPECT_FALSE(f.on_message(9, other, rec));
  EXPECT_EQ(fields_of(other), fields_of(next));
}

TEST_F(Level2, KeysAndMarketCodes) {
  // Worked codes: "A-B:C:L2" keeps what follows the first dash, then drops from its last colon,
  // giving "B:C". The dash search starts at the second character, so "-XLON:L2" has no dash and
  // keeps its whole key. In "A-:L2" the only colon is the first character of the code, so it is
  // kept. "L2" is too short for a three-character suffix, while ":L2" just fits.
  struct {
    const char* key;
    bool level2;
    const char* code;
  } cases[] = {{"VOD-XLON:L2", true, "XLON"},
               {"IBM:L2", true, "IBM:L2"},
               {"ibm:tv", true, "ibm:tv"},
               {"L2", false, "L2"},
               {":L2", true, ":L2"},
               {"A-B:C:L2", true, "B:C"},
               {"-XLON:L2", true, "-XLON:L2"},
               {"A-:L2", true, ":L2"},
               {"AB-X-Y:tV", true, "X-Y"},
               {"VOD-XLON", false, "XLON"},
               {"", false, ""},
               {"A-", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Both functions take the length explicitly rather than stopping at a terminator, so the key
    // is passed with its strlen.
    const size_t n = std::strlen(c.key);
    EXPECT_EQ(kvn::datafeed::is_level2(c.key, n), c.level2);
    EXPECT_EQ(model::is_level2(c.key), c.level2);
    EXPECT_EQ(kvn::datafeed::market_code(c.key, n), c.code);
    EXPECT_EQ(model::iso_code(c.key), c.code);
  }
  // Keys are read by their length: bytes after it do not count.
  EXPECT_TRUE(kvn::datafeed::is_level2("AB:L2xyz", 5));
  // The first seven bytes are "V-XL:L2"; the code after the dash is "XL:L2", cut at its last
  // colon.
  EXPECT_EQ(kvn::datafeed::market_code("V-XL:L2:zz", 7), "XL");
}

// ---- Settings ---------------------------------------------------------------------

TEST_F(Level2, SettingsFiles) {
  typedef std::vector<std::pair<int, bool>> O;
  const O price_bid{{FIDS::BID_1, false}};
  const O bid_time_asc{{FIDS::BID_1, false}, {FIDS::BID_TIME_1, true}};
  // In the columns case, direction words match without case, but column names must match exactly:
  // lower-case "time", a column with no direction and the unknown PRICE are dropped. The rest keep
  // file order behind the price. An unclosed Market block absorbs the next block's codes, so XLON
  // and XNAS both take TIME.
  struct Case {
    const char* name;
    std::string text;
    O xlon, xnas, other;  // bid orders
  } cases[] = {
      {"empty", "", price_bid, price_bid, price_bid},
      {"malformed", "<<<>>> <Market <ISO>XLON</ISO> >\n\x01\x02</", price_bid, price_bid,
       price_bid},
      {"columns, directions and codes",
       "<Market>\n<ISO>XLON</ISO><ISO>xnas</ISO>\n"
       "<SortColumn direction=\"ASCENDING\">TIME</SortColumn>\n"
       "<SortColumn direction=\"descending\">SIZE</SortColumn>\n"
       "<SortColumn direction=\"descending\">MPART</SortColumn>\n"
       "<SortColumn direction=\"descending\">SEQ</SortColumn>\n"
       "<SortColumn direction=\"descending\">time</SortColumn>\n"
       "<SortColumn>SIZE</SortColumn>\n"
       "<SortColumn direction=\"up\">PRICE</SortColumn>\n</Market>\n",
       {{FIDS::BID_1, false},
        {FIDS::BID_TIME_1, true},
        {FIDS::BID_VOL_1, false},
        {FIDS::MARKET_MAKER_ID, false},
        {FIDS::SEQUENCE, false}},
       {{FIDS::BID_1, false},
        {FIDS::BID_TIME_1, true},
        {FIDS::BID_VOL_1, false},
        {FIDS::MARKET_MAKER_ID, false},
        {FIDS::SEQUENCE, false}},
       price_bid},
      {"a block that names no market is ignored",
       "<market><SortColumn direction=\"ascending\">TIME</SortColumn></market>", price_bid,
       price_bid, price_bid},
      {"a code keeps its first mapping",
       "<Market><ISO>XLON</ISO><SortColumn direction=\"ascending\">TIME</SortColumn></Market>\n"
       "<Market><ISO>XLON</ISO><ISO>XNAS</ISO><SortColumn direction=\"ascending\">SIZE</SortColumn>"
       "</Market>",
       bid_time_asc,
       {{FIDS::BID_1, false}, {FIDS::BID_VOL_1, true}},
       price_bid},
      {"a block without a usable column leaves its codes free",
       "<Market><ISO>XLON</ISO><SortColumn direction=\"ascending\">NONE</SortColumn></Market>\n"
       "<Market><ISO>XLON</ISO><SortColumn direction=\"ascending\">TIME</SortColumn></Market>",
       bid_time_asc, price_bid, price_bid},
      {"defaults extend every unmapped market",
       "<MarketDefaults><SortColumn direction=\"ascending\">TIME</SortColumn></MarketDefaults>\n"
       "<Market><ISO>XNAS</ISO><SortColumn direction=\"descending\">SIZE</SortColumn></Market>",
       bid_time_asc,
       {{FIDS::BID_1, false}, {FIDS::BID_VOL_1, false}},
       bid_time_asc},
      {"a file that ends inside a block that named a market uses it",
       "<Market><ISO>XLON</ISO>\n<SortColumn direction=\"ascending\">TIME</SortColumn>\n",
       bid_time_asc, price_bid, price_bid},
      {"a file that ends inside a block without a market ignores it",
       "<Market><ISO>XNAS</ISO><SortColumn direction=\"ascending\">SIZE</SortColumn></Market>\n"
       "<Market>\n<SortColumn direction=\"ascending\">TIME</SortColumn>\n<ISO>XLON",
       bid_time_asc,
       {{FIDS::BID_1, false}, {FIDS::BID_VOL_1, true}},
       price_bid},
      {"an unclosed block takes what follows",
       "<Market><ISO>XLON</ISO>\n<Market><ISO>XNAS</ISO>\n"
       "<SortColumn direction=\"ascending\">TIME</SortColumn>\n",
       bid_time_asc, bid_time_asc, price_bid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings(c.text);
    // The new filter reads the file just written; it stays alive in m_filters, so the reference
    // outlives this statement.
    const Level2Rules& rules = filter().rules();
    EXPECT_EQ(rules.order(kvn::datafeed::L2_BID, "XLON"), c.xlon);
    EXPECT_EQ(rules.order(kvn::datafeed::L2_BID, "XNAS"), c.xnas);
    EXPECT_EQ(rules.order(kvn::datafeed::L2_BID, "XPAR"), c.other);
    // The ask side follows the same columns with its own fields.
    const O& ask = rules.order(kvn::datafeed::L2_ASK, "XLON");
    ASSERT_EQ(ask.size(), c.xlon.size());
    EXPECT_EQ(ask[0], std::make_pair(int(FIDS::ASK_1), true));
  }
}

// The settings file shipped in data/ gives each simulator market rules of
// its own.
TEST_F(Level2, ShippedSettingsFile) {
  // The file is copied into the scratch directory under the name the filter reads.
  std::filesystem::copy_file(std::string(KVN_SOURCE_DIR) + "/data/Level2Markets.xml",
                             kvn::datafeed::LEVEL2_MARKETS_FILE);
  const Level2Rules& rules = filter().rules();
  typedef std::vector<std::pair<int, bool>> O;
  const std::pair<int, bool> price(FIDS::BID_1, false), time_up(FIDS::BID_TIME_1, true),
      time_down(FIDS::BID_TIME_1, false), size_down(FIDS::BID_VOL_1, false),
      mpart_up(FIDS::MARKET_MAKER_ID, true);
  EXPECT_EQ(rules.order(kvn::datafeed::L2_BID, "XLON"), (O{price, time_up, size_down}));
  EXPECT_EQ(rules.order(kvn::datafeed::L2_BID, "XNAS"), (O{price, size_down, time_up}));
  EXPECT_EQ(rules.order(kvn::datafeed::L2_BID, "XPAR"), (O{price, mpart_up, time_up}));
  EXPECT_EQ(rules.order(kvn::datafeed::L2_BID, "XTKS"), (O{price, time_down}));
  // A code the file does not list gets the defaults, which here carry time ascending after the
  // price.
  EXPECT_EQ(rules.order(kvn::datafeed::L2_BID, "XOTH"), (O{price, time_up}));
}

TEST_F(Level2, MissingSettingsFileIsLogged) {
  remove_settings();
  // Collects log output for the rest of the test, so each failed load can be counted.
  LogCapture log;
  const Level2Rules& rules = filter().rules();
  EXPECT_EQ(log.count("Could not load Level2Markets.xml\n"), 1u) << log.text();
  EXPECT_TRUE(log.has("Level2Filter.cpp")) << log.text();
  // With no file, no market is mapped and each side keeps only its price key.
  EXPECT_TRUE(rules.m_bid_sort_map.empty());
  EXPECT_EQ(rules.order(kvn::datafeed::L2_ASK, "XLON").size(), 1u);
  // A settings "file" that cannot be read is reported the same way.
  std::filesystem::create_directory(kvn::datafeed::LEVEL2_MARKETS_FILE);
  filter();
  EXPECT_EQ(log.count("Could not load Level2Markets.xml\n"), 2u) << log.text();
}

// A huge file is read to its end; repeated columns do not grow the orders.
TEST_F(Level2, HugeSettingsFile) {
  std::string text;
  // Twenty thousand defaults blocks all naming TIME, each followed by a market Mi mapped to SIZE.
  for (int i = 0; i < 20000; ++i)
    text +=
        "<MarketDefaults><SortColumn direction=\"ascending\">TIME</SortColumn>"
        "</MarketDefaults>\n<Market><ISO>M" +
        std::to_string(i) +
        "</ISO><SortColumn direction=\"ascending\">SIZE</SortColumn></Market>\n";
  // A line of 300 characters comes before the last block; the filter's reader treats it as the end
  // of the file, so LATE is never mapped.
  text += std::string(300, 'x') +
          "\n<Market><ISO>LATE</ISO>"
          "<SortColumn direction=\"ascending\">SIZE</SortColumn></Market>\n";
  write_settings(text);
  const Level2Rules& rules = filter().rules();
  EXPECT_EQ(rules.m_bid_sort_map.size(), 20000u) << "a line over the reader's limit ends the file";
  // The price plus a single TIME key, however many defaults blocks repeat that column.
  EXPECT_EQ(rules.m_bid_default_order->size(), 2u);
  // The market's own SIZE key comes after the price, and the defaults do not add to it.
  EXPECT_EQ(rules.order(kvn::datafeed::L2_BID, "M19999").size(), 2u);
}

// ---- Bad order messages ------------------------------------------------------------

TEST_F(Level2, BadOrderMessages) {
  remove_settings();
  Level2Filter& f = filter();
  open_book(f, 1, "B-XLON:L2");
  RT_Record rec;
  // An order code 255 characters long, to go with price and size texts that overflow or do not
  // parse.
  const std::string long_id(255, 'i');
  const std::vector<Msg> bad = {
      {"B-XLON:L2", {{FIDS::BID_1, "10"}, {FIDS::BID_VOL_1, "1"}}},  // no order code
      {"B-XLON:L2", {{FIDS::ORDER_CODE, ""}, {FIDS::BID_1, ""}, {FIDS::BID_VOL_1, "1"}}},
      {"B-XLON:L2",
       {{FIDS::ORDER_CODE, long_id.c_str()},
        {FIDS::BID_1, "1e999"},
        {FIDS::BID_VOL_1, "99999999999999999999"}}},
      {"B-XLON:L2", {{FIDS::ORDER_CODE, "x"}, {FIDS::BID_1, "-"}, {FIDS::BID_VOL_1, "abc"}}},
      {"B-XLON:L2", {{FIDS::MSG_TYPE, "Q"}, {FIDS::ORDER_CODE, "y"}, {FIDS::ASK_VOL_1, "+7"}}},
      {"B-XLON:L2", {{FIDS::MSG_TYPE, "D"}}},
      {"B-XLON:L2", {{FIDS::MSG_TYPE, ""}, {FIDS::ORDER_CODE, "z"}, {FIDS::BID_TIME_1, "x"}}},
  };
  model::Book book;
  const model::Rules rules;
  for (const Msg& m : bad) {
    // Two separate messages from one table entry, so filter and model each modify their own copy.
    RT_Message msg = make(m), expect = make(m);
    EXPECT_EQ(f.on_message(1, msg, rec), model::on_message(book, expect, rules)) << expect;
    EXPECT_EQ(fields_of(msg), fields_of(expect));
  }
  EXPECT_EQ(ids(*f.book(1)->m_bids), book.bids.ids());
  EXPECT_EQ(ids(*f.book(1)->m_asks), book.asks.ids());
}

// ---- Requests ---------------------------------------------------------------------

TEST_F(Level2, RequestsMakeBooksForLevel2KeysOnly) {
  remove_settings();
  Level2Filter& f = filter();
  RT_RequestRep req;
  req.key = "IBM";
  // A key without a Level 2 suffix opens no book, and the call reports false.
  EXPECT_FALSE(f.on_request(1, req));
  EXPECT_EQ(f.book(1), nullptr);
  req.key = "ibm:tv";
  EXPECT_TRUE(f.on_request(2, req));
  ASSERT_NE(f.book(2), nullptr);
  // An existing book is kept.
  const kvn::datafeed::L2Cache* before = f.book(2);
  RT_Message m = make({"ibm:tv", {{FIDS::ORDER_CODE, "O"}, {FIDS::BID_VOL_1, "3"}}});
  RT_Record rec;
  f.on_message(2, m, rec);
  EXPECT_TRUE(f.on_request(2, req));
  EXPECT_EQ(f.book(2), before);
  EXPECT_EQ(f.book(2)->m_bids->size(), 1u);
  // Cancelling the server tag drops its book.
  f.on_cancel(2);
  EXPECT_EQ(f.book(2), nullptr);

  // A bulk batch: each child is judged by its own symbol, and children of
  // other batches get nothing from this one.
  RT_RequestRep batch;
  // Symbol i of the key belongs to tag i of tags, so 5 is A-XLON:L2, 6 is B and 7 is C-XNAS:TV.
  batch.key = "A-XLON:L2,B,C-XNAS:TV";
  batch.tags = {5, 6, 7};
  batch.tag = 7;
  EXPECT_TRUE(f.on_request(5, batch));
  EXPECT_FALSE(f.on_request(6, batch));
  EXPECT_TRUE(f.on_request(7, batch));
  // Tag 8 is not one of this batch's tags, so it gets nothing even though the key holds Level 2
  // symbols.
  EXPECT_FALSE(f.on_request(8, batch));
  EXPECT_NE(f.book(5), nullptr);
  EXPECT_EQ(f.book(6), nullptr);
  EXPECT_EQ(f.book(8), nullptr);

  // Symbols are read as the request's key decodes them: trimmed, empty ones
  // left out; children may be shown in any order.
  RT_RequestRep spaced;
  // After trimming and dropping the empty symbol, the list is D, E-XPAR:L2 and F-xtks:tv for tags
  // 9, 10 and 11; the tags are then asked in a different order.
  spaced.key = " D ,, E-XPAR:L2 \t, F-xtks:tv";
  spaced.tags = {9, 10, 11};
  EXPECT_TRUE(f.on_request(11, spaced));
  EXPECT_FALSE(f.on_request(9, spaced));
  EXPECT_TRUE(f.on_request(10, spaced));
  EXPECT_EQ(f.book(9), nullptr);
}

// Through the consumer: a bulk request shows each child with its batch;
// only the Level 2 children get books. Requests with bypass_filters make none.
TEST_F(Level2, ConsumerBulkAndBypass) {
  remove_settings();
  Level2Feature feature;
  ASSERT_TRUE(m_consumer.enable(feature));
  RT_ConsumerImpl& impl = *m_consumer.impl;
  impl.available_services.insert("KVN1");  // requests go "out" (nothing is open)
  // The feature's filter is the only one the consumer holds.
  auto* f = static_cast<Level2Filter*>(impl.m_filters.at(0));
  std::vector<int> tags;
  // Three symbols give four tags; the loop below skips tags[0] and reads the children in symbol
  // order: A, B-XLON:TV, C.
  ASSERT_EQ(m_consumer.request(RT_Request("KVN1", "A,B-XLON:TV,C", false), nullptr, nullptr, tags),
            RT_NO_ERROR);
  ASSERT_EQ(tags.size(), 4u);
  std::vector<bool> has_book;
  for (size_t i = 1; i < tags.size(); ++i)
    has_book.push_back(f->book(impl.clnt_subs[tags[i]]->srv_tag) != nullptr);
  EXPECT_EQ(has_book, (std::vector<bool>{false, true, false}));

  RT_Request bypass("KVN1", "D-XLON:L2", false);
  // A request that bypasses the filters never reaches on_request, so even this Level 2 key gets no
  // book.
  bypass.rep->bypass_filters(true);
  int tag = 0;
  ASSERT_EQ(m_consumer.request(bypass, nullptr, nullptr, &tag), RT_NO_ERROR);
  EXPECT_EQ(f->book(impl.clnt_subs[tag]->srv_tag), nullptr);
}

// A server subscription that ends while the feature is off loses its book
// too, so a later subscription on the same tag starts from an empty one.
TEST_F(Level2, BookEndsWithItsSubscriptionWhileDisabled) {
  remove_settings();
  Level2Feature feature;
  ASSERT_TRUE(feature.enable(m_consumer));
  RT_ConsumerImpl& impl = *m_consumer.impl;
  impl.available_services.insert("KVN1");
  auto* f = static_cast<Level2Filter*>(impl.m_filters.at(0));
  int tag = 0;
  ASSERT_EQ(m_consumer.request(RT_Request("KVN1", "VOD-XLON:L2", false), nullptr, nullptr, &tag),
            RT_NO_ERROR);
  const int srv = impl.clnt_subs[tag]->srv_tag;
  RT_Message m = make({"VOD-XLON:L2", {{FIDS::ORDER_CODE, "O"}, {FIDS::BID_VOL_1, "3"}}});
  RT_Record rec;
  f->on_message(srv, m, rec);
  ASSERT_EQ(f->book(srv)->m_bids->size(), 1u);
  // The book was filled while the feature was on; the cancel comes only after it is switched off,
  // and the book must still go.
  ASSERT_TRUE(feature.disable(m_consumer));
  ASSERT_EQ(m_consumer.cancel(tag, nullptr), RT_NO_ERROR);
  EXPECT_EQ(f->book(srv), nullptr);
}

// Switched off, the filter keeps its books current and changes no message;
// switched on again, its stamps are those of a model that saw the whole flow,
// including the stretch while it was off.
TEST_F(Level2, ReenabledFeatureStampsFromCurrentBooks) {
  // Three phases of 3000 messages each: on, off, on again. The model sees every message, so it
  // stands for a book that was never interrupted.
  remove_settings();
  Level2Feature feature;
  ASSERT_TRUE(m_consumer.enable(feature));
  RT_ConsumerImpl& impl = *m_consumer.impl;
  impl.available_services.insert("KVN1");
  const std::string key = "VOD-XLON:L2";
  int tag = 0;
  ASSERT_EQ(m_consumer.request(RT_Request("KVN1", key.c_str(), false), nullptr, nullptr, &tag),
            RT_NO_ERROR);
  const int srv = impl.clnt_subs[tag]->srv_tag;
  model::Book book;
  const model::Rules rules;
  model::Rng r(31);
  size_t stamped_after = 0;
  for (int phase = 0; phase < 3; ++phase) {
    SCOPED_TRACE(phase);
    if (phase == 1) {
      ASSERT_TRUE(feature.disable(m_consumer));
    } else if (phase == 2) {
      ASSERT_TRUE(feature.enable(m_consumer));
    }
    for (int n = 0; n < 3000; ++n) {
      RT_Message msg = model::random_order(r, key, 120);
      msg.set_tag(srv);
      // The message as sent, kept for the off phase, where the filter must change nothing.
      const RT_Message sent(msg);
      RT_Message expect(msg);
      model::on_message(book, expect, rules);
      RT_Record rec;
      // Runs every filter the consumer has, enabled or not, the way a message arriving from the
      // server is handled.
      impl.process_filters(msg, rec);
      ASSERT_EQ(fields_of(msg), fields_of(phase == 1 ? sent : expect)) << n << ": " << sent;
      if (phase == 2) stamped_after += msg.exists(FIDS::BID_INDEX_1);
    }
  }
  // More than a third of the re-enabled phase must carry a bid index, so the match is not passing
  // on unstamped messages alone.
  EXPECT_GT(stamped_after, 1000u);
}

// ---- The feature ------------------------------------------------------------------

TEST_F(Level2, FeatureSwitches) {
  remove_settings();
  Level2Feature feature;
  RT_ConsumerImpl& impl = *m_consumer.impl;
  EXPECT_FALSE(feature.is_active(m_consumer)) << "never enabled";
  EXPECT_FALSE(m_consumer.is_active(feature));
  // The feature is identified by the type of filter it installs.
  EXPECT_EQ(feature.feature_type(), typeid(Level2Filter));

  EXPECT_TRUE(feature.enable(m_consumer));
  ASSERT_EQ(impl.m_filters.size(), 1u);
  RT_FilterBase* const made = impl.m_filters[0];
  // Enabling an enabled feature succeeds, and the filter count below shows it adds nothing.
  EXPECT_TRUE(m_consumer.enable(feature)) << "enabling twice";
  {
    Level2Feature other;  // another handle of the same feature
    EXPECT_TRUE(other.enable(m_consumer));
  }
  EXPECT_EQ(impl.m_filters.size(), 1u) << "one filter per feature";
  EXPECT_TRUE(m_consumer.is_active(feature));

  // Disable keeps the filter and its books; enable restarts the same one.
  RT_RequestRep req;
  req.key = "VOD-XLON:L2";
  // Opens a book through the base-class pointer, to check later that disable and re-enable keep
  // it.
  made->on_request(4, req);
  EXPECT_TRUE(m_consumer.disable(feature));
  EXPECT_FALSE(feature.is_active(m_consumer));
  // Disabling an already disabled feature still reports success.
  EXPECT_TRUE(feature.disable(m_consumer)) << "disabling a disabled feature";
  EXPECT_TRUE(feature.enable(m_consumer));
  EXPECT_TRUE(feature.is_active(m_consumer));
  ASSERT_EQ(impl.m_filters.size(), 1u);
  EXPECT_EQ(impl.m_filters[0], made);
  // Re-enabling restarts the same filter, and the book opened before disabling is still there.
  EXPECT_NE(static_cast<Level2Filter*>(made)->book(4), nullptr);

  // The implementation's own entry points reach the same consumer functions.
  kvn::datafeed::Level2FeatureImpl impl_only;
  // Here the implementation's calls take the consumer's implementation or the consumer itself, and
  // must act on the same filter.
  EXPECT_TRUE(impl_only.is_active(static_cast<const RT_ConsumerImpl&>(impl)));
  EXPECT_TRUE(impl_only.disable(impl));
  EXPECT_FALSE(impl_only.is_active(m_consumer));
  EXPECT_TRUE(impl_only.enable(m_consumer));
  EXPECT_EQ(impl.m_filters.size(), 1u);
}

TEST_F(Level2, FeatureWithoutImplementationThrows) {
  try {
    // Constructing a feature with no implementation throws std::runtime_error, and the message
    // text is checked exactly.
    RT_Feature f(nullptr);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "NULL impl ctor parameter");
  }
}

// A message a filter produces names the filter's feature.
TEST_F(Level2, ProducedMessagesNameTheirFilter) {
  remove_settings();
  Level2Filter& f = filter();
  RT_Message m;
  m.set_tag(3);
  m.set_key("VOD-XLON:L2");
  // The produced message is queued on the consumer's implementation.
  f.produce_msg(m);
  ASSERT_EQ(m_consumer.impl->m_produced_messages.size(), 1u);
  const RT_Message& queued = *m_consumer.impl->m_produced_messages.front().get();
  // The originator is the filter's type name as typeid gives it.
  EXPECT_STREQ(queued.get_originator_id(), typeid(Level2Filter).name());
  RT_Message copy(queued);
  // A copy keeps the originator, and reset clears it to an empty string.
  EXPECT_STREQ(copy.get_originator_id(), typeid(Level2Filter).name());
  copy.reset();
  EXPECT_STREQ(copy.get_originator_id(), "");
}

}  // namespace
