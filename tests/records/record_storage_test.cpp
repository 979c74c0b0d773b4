// Compact record storage: building from an image, slots that grow and keep
// dead bytes, merging updates with and without expansion, the field limit,
// stale and permission texts, key limits, copying, and a long random merge
// sequence checked against an independent std::map image.
#include <tavo/detail/RT_FieldMap>
#include <tavo/private/RT_FidCache>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "records_util.h"

namespace KVN {
namespace {

// Every test gets a fresh schema database, and the record's static counters are zeroed. Tests
// compare exact counter totals, which would otherwise carry over from earlier tests.
class RecordStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_schema_db();
    RT_RecordInternal::clear_counters();
  }
  void TearDown() override { SchemaDB::close(); }
};

TEST_F(RecordStorageTest, BuildsFromAFullImageInAscendingFidOrder) {
  const RT_Message m = make_msg("K", {{30, "abc"}, {10, "x"}});
  const RT_RecordInternal r(m);
  EXPECT_EQ(fields_of(r), (FieldList{{10, "x"}, {30, "abc"}}));
  int ksz = 0;
  EXPECT_EQ(std::string(r.get_key(&ksz), 1), "K");
  EXPECT_EQ(ksz, 1);
  // The 1-byte key takes offset 0, so the first field's slot starts at offset 1.
  EXPECT_EQ(r.offsets[0], 1u);
  // Each slot is a length byte plus the value: 1 for the key, 2 for "x", 4 for "abc", giving 7.
  EXPECT_EQ(r.used, 1u + 2 + 4);
  // 6/8 is 0 in integer division, so the capacity is 6 + 0 + 1 = 7, the same as used, and
  // bytes_used equals bytes_allocated.
  EXPECT_EQ(r.cap, 6u + 6 / 8 + 1);  // value buffer 6, an eighth of it, the key
  EXPECT_EQ(r.num_apply_upds, 1u);
  EXPECT_EQ(r.bytes_used(), 7u + 2 * (2 + 40));
  EXPECT_EQ(r.bytes_allocated(), 7u + 2 * (2 + 40));
  EXPECT_FALSE(r.is_stale());
  EXPECT_FALSE(r.is_permissioned());
  int sz = -1;
  EXPECT_EQ(r.get(20, &sz), nullptr);
  EXPECT_EQ(sz, 0);
  EXPECT_FALSE(r.exists(20));
  EXPECT_TRUE(r.exists(30));
  int fid = -1;
  // An index past the last field gives null and sets fid to 0.
  EXPECT_EQ(r.get_by_idx(2, &fid, &sz), nullptr);
  EXPECT_EQ(fid, 0);
  EXPECT_EQ(r.schema->ref_count(), 1u);
}

// Emptying field 10 keeps its 2-byte slot. "xyz" then needs 4 bytes, so the slot grows by 2 and
// field 30 moves from offset 3 to 5, making used 9. The capacity grows by 10, from 7 to 17.
TEST_F(RecordStorageTest, SlotsKeepDeadBytesAndGrowByMovingLaterFields) {
  RT_RecordInternal r(make_msg("K", {{30, "abc"}, {10, "x"}}));
  ASSERT_EQ(r.set(10, "", 0), RT_NO_ERROR);
  int sz = -1;
  const char* v = r.get(10, &sz);
  EXPECT_NE(v, nullptr);  // present, zero bytes
  EXPECT_EQ(sz, 0);
  EXPECT_EQ(r.offsets[1] - r.offsets[0], 2);  // the slot kept its dead byte
  EXPECT_EQ(r.used, 7u);

  ASSERT_EQ(r.set(10, "xyz", 3), RT_NO_ERROR);
  EXPECT_EQ(r.offsets[1], 5u);  // field 30 moved up by 2
  EXPECT_EQ(r.used, 9u);
  EXPECT_EQ(r.cap, 7u + 2 + 8);
  EXPECT_EQ(fields_of(r), (FieldList{{10, "xyz"}, {30, "abc"}}));
  EXPECT_EQ(RT_RecordInternal::num_field_expansions, 1u);
  EXPECT_EQ(RT_RecordInternal::size_field_expansions, 2u);
  EXPECT_EQ(RT_RecordInternal::num_capacity_expansions, 1u);
  EXPECT_EQ(RT_RecordInternal::size_capacity_expansions, 10u);

  // Fits now: written in place, nothing moves.
  ASSERT_EQ(r.set(10, "ab", 2), RT_NO_ERROR);
  EXPECT_EQ(r.offsets[1], 5u);
  EXPECT_EQ(r.used, 9u);
  EXPECT_EQ(fields_of(r), (FieldList{{10, "ab"}, {30, "abc"}}));
  EXPECT_EQ(RT_RecordInternal::num_field_expansions, 1u);
}

// FID 11 is a valid number but not in the schema, so it gives RT_E_NOT_FOUND. These inputs give
// RT_E_INVAL: 256 bytes, a negative size, null with a nonzero size, and FIDs -1 and 65536.
// check_and_set answers -1 for each one.
TEST_F(RecordStorageTest, SetRefusesFidsOutsideTheSchemaAndValuesThatDoNotFitALengthByte) {
  RT_RecordInternal r(make_msg("K", {{10, "x"}}));
  const std::string big(256, 'b');
  struct Case {
    int fid;
    const char* value;
    int size;
    rt_errno set;
  } cases[] = {
      {11, "y", 1, RT_E_NOT_FOUND}, {10, big.data(), 256, RT_E_INVAL}, {10, "y", -1, RT_E_INVAL},
      {10, nullptr, 1, RT_E_INVAL}, {-1, "y", 1, RT_E_INVAL},          {65536, "y", 1, RT_E_INVAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.set(c.fid, c.value, c.size), c.set) << c.fid << "/" << c.size;
    EXPECT_EQ(r.check_and_set(c.fid, c.value, c.size), -1) << c.fid << "/" << c.size;
  }
  EXPECT_EQ(fields_of(r), (FieldList{{10, "x"}}));
  // used stays at the key byte plus the 2-byte slot of "x", showing no refused call wrote
  // anything.
  EXPECT_EQ(r.used, 3u);
  // A null value of 0 bytes is an empty value.
  EXPECT_EQ(r.set(10, nullptr, 0), RT_NO_ERROR);
  EXPECT_EQ(fields_of(r), (FieldList{{10, ""}}));
}

TEST_F(RecordStorageTest, CheckAndSetWritesOnlyChanges) {
  RT_RecordInternal r(make_msg("K", {{10, "x"}, {30, "abc"}}));
  // check_and_set answers 1 when the stored value is already equal and nothing is written, and 0
  // when it writes.
  EXPECT_EQ(r.check_and_set(30, "abc", 3), 1);
  EXPECT_EQ(r.check_and_set(10, "x", 1), 1);
  EXPECT_EQ(RT_RecordInternal::num_field_expansions, 0u);
  EXPECT_EQ(r.check_and_set(30, "abd", 3), 0);
  EXPECT_EQ(r.check_and_set(10, "longer", 6), 0);
  EXPECT_EQ(fields_of(r), (FieldList{{10, "longer"}, {30, "abd"}}));
  // The first empty value differs and is written; the second is equal.
  EXPECT_EQ(r.check_and_set(10, "", 0), 0);
  EXPECT_EQ(r.check_and_set(10, "", 0), 1);
}

TEST_F(RecordStorageTest, ValueTakenFromTheRecordItselfSurvivesGrowth) {
  RT_RecordInternal r(make_msg("K", {{1, "a"}, {2, std::string(200, 'q')}}));
  int sz = 0;
  const char* v = r.get(2, &sz);
  // v points into the record. Slot 1 grows from 2 to 201 bytes, and the block is reallocated, so
  // the value has to be read before the old block goes.
  ASSERT_EQ(r.set(1, v, sz), RT_NO_ERROR);  // grows slot 1 and reallocates
  EXPECT_EQ(fields_of(r), (FieldList{{1, std::string(200, 'q')}, {2, std::string(200, 'q')}}));
  v = r.get(1, &sz);
  // Source and destination overlap inside slot 1, so the shorter value is moved within the slot.
  ASSERT_EQ(r.set(1, v + 1, sz - 1), RT_NO_ERROR);  // overlapping, in place
  EXPECT_EQ(fields_of(r), (FieldList{{1, std::string(199, 'q')}, {2, std::string(200, 'q')}}));
}

TEST_F(RecordStorageTest, UpdatesExpandTheRecordOrSkipUnknownFids) {
  RT_RecordInternal r(make_msg("K", {{10, "x"}, {30, "abc"}}));
  const RT_Message upd = make_msg("K", {{30, "new"}, {20, "mid"}, {10, "yy"}, {40, ""}});

  // The copy shares r's schema, so applying without expansion writes only FIDs 10 and 30 and skips
  // 20 and 40.
  RT_RecordInternal fixed(r);
  ASSERT_EQ(fixed.apply(upd, false), RT_NO_ERROR);
  EXPECT_EQ(fields_of(fixed), (FieldList{{10, "yy"}, {30, "new"}}));
  EXPECT_EQ(fixed.schema.get(), r.schema.get());
  EXPECT_EQ(RT_RecordInternal::num_schema_expansions, 0u);

  ASSERT_EQ(r.apply(upd, true), RT_NO_ERROR);
  EXPECT_EQ(fields_of(r), (FieldList{{10, "yy"}, {20, "mid"}, {30, "new"}, {40, ""}}));
  EXPECT_EQ(RT_RecordInternal::num_schema_expansions, 1u);
  EXPECT_EQ(r.num_apply_upds, 2u);
  // After widening to four fields, the end of the last slot is exactly used.
  EXPECT_EQ(r.used, r.offsets[4]);
  EXPECT_LE(r.used, r.cap);
  EXPECT_EQ(r.schema->ref_count(), 1u);
  // Once r moved to the widened schema, the copy is the only holder of the old one.
  EXPECT_EQ(fixed.schema->ref_count(), 1u);
  // Later fields of the widened record still take in-place writes.
  ASSERT_EQ(r.set(20, "MID", 3), RT_NO_ERROR);
  EXPECT_EQ(fields_of(r), (FieldList{{10, "yy"}, {20, "MID"}, {30, "new"}, {40, ""}}));
}

// A record of n fields FID 1..n, values "v<fid>".
RT_Message wide_image(int n) {
  RT_Message m;
  m.set_key("W");
  for (int fid = 1; fid <= n; ++fid) m.append(fid, ("v" + std::to_string(fid)).c_str());
  return m;
}

TEST_F(RecordStorageTest, ExpansionStopsShortOf255Fields) {
  LogCapture log(TAVO_LOG_WARN);
  RT_RecordInternal r(wide_image(250));
  // 250 + 4 = 254 fields: allowed.
  RT_Message four = make_msg("W", {{1, "one"}, {1001, "a"}, {1002, "b"}, {1003, "c"}, {1004, "d"}});
  ASSERT_EQ(r.apply(four, true), RT_NO_ERROR);
  ASSERT_EQ(r.num_fids(), 254);
  EXPECT_EQ(value_of(r, 1), "one");
  // Recorded so the next update can be shown to intern no new schema.
  const unsigned schemas = schema_stats().num;

  // One more would make 255: refused once per update, the known field still
  // applied, the unknown ones skipped, no capped list interned.
  RT_Message more = make_msg("W", {{2001, "x"}, {2, "two"}, {2002, "y"}});
  ASSERT_EQ(r.apply(more, true), RT_NO_ERROR);
  EXPECT_EQ(r.num_fids(), 254);
  EXPECT_EQ(value_of(r, 2), "two");
  EXPECT_FALSE(r.exists(2001));
  // Both the accepted and the refused expansion attempts are counted, so the total is 2.
  EXPECT_EQ(RT_RecordInternal::num_schema_expansions, 2u);
  EXPECT_EQ(log.count("Can not expand record, field_count exceeds 255 Current rec:R: key(1): W"),
            1u);
  EXPECT_EQ(log.count(" Msg:  T:0 K:W"), 1u);
  EXPECT_EQ(log.count("SchemaCache: NUM_FIDS"), 0u);
  EXPECT_EQ(schema_stats().num, schemas);
}

TEST_F(RecordStorageTest, TheLongestKeyAndTheLargestRecordStayAddressable) {
  // 255-byte key and 254 values of 255 bytes: 255 + 254 * 256 bytes, the
  // largest image a record can hold.
  const std::string key(255, 'k');
  RT_Message m;
  m.set_key(key.data(), 255);
  for (int fid = 0; fid < MAX_FIDS_PER_MSG; ++fid)
    ASSERT_EQ(m.append(fid * 3, std::string(255, static_cast<char>('A' + fid % 26)).c_str()),
              RT_NO_ERROR);
  const RT_RecordInternal r(m);
  // The key's 255 bytes plus 254 slots of a length byte and 255 value bytes: 255 + 65024 = 65279.
  EXPECT_EQ(r.used, 255u + 254 * 256);
  int ksz = 0;
  EXPECT_EQ(std::string(r.get_key(&ksz), 255), key);
  for (int i = 0; i < MAX_FIDS_PER_MSG; ++i)
    ASSERT_EQ(value_of(r, i * 3), std::string(255, static_cast<char>('A' + i % 26))) << i;
  RT_Message back;
  r.to_message(&back);
  EXPECT_EQ(fields_of(back), fields_of(m));
}

TEST_F(RecordStorageTest, KeysLongerThan255BytesAreRefused) {
  RT_Message m = make_msg(std::string(300, 'k'), {{1, "a"}});
  EXPECT_FALSE(RT_RecordInternal::key_fits(300));
  EXPECT_TRUE(RT_RecordInternal::key_fits(255));
  // The constructor throws before it takes any schema, so the allocation count stays 0.
  EXPECT_THROW(RT_RecordInternal{m}, std::length_error);
  EXPECT_EQ(schema_stats().allocs, 0u);  // nothing was taken
}

TEST_F(RecordStorageTest, StaleStateFollowsErrorsAndStaleUpdates) {
  RT_Message err = make_msg("K", {{1, "a"}});
  err.set_error(RT_E_NOT_FOUND, "gone");
  err.set_stale(true, "ignored");
  // An error message makes the record stale with the error text "gone". The message's own stale
  // reason, "ignored", is not used.
  RT_RecordInternal r(err);
  int sz = 0;
  ASSERT_TRUE(r.is_stale());
  EXPECT_EQ(stale_of(r), "gone");

  RT_Message plain = make_msg("K", {{1, "b"}});
  // A plain update clears the stale state and its reason.
  r.apply(plain, true);
  EXPECT_FALSE(r.is_stale());
  EXPECT_EQ(r.get_stale_reason(&sz), nullptr);
  EXPECT_EQ(sz, 0);

  // An update with no fields still carries stale state and a reason.
  RT_Message stale = make_msg("K", {});
  stale.set_stale(true, "feed down");
  r.apply(stale, true);
  EXPECT_EQ(stale_of(r), "feed down");
  r.set_stale(false, "x", 1);
  EXPECT_FALSE(r.is_stale());
}

TEST_F(RecordStorageTest, PermissionsComeWithTheImageOnly) {
  RT_Message m = make_msg("K", {{1, "a"}});
  m.set_permissions("P1");
  RT_RecordInternal r(m);
  int sz = 0;
  EXPECT_EQ(perms_of(r), "P1");
  RT_Message upd = make_msg("K", {{1, "b"}});
  upd.set_permissions("P2");
  // Permissions come only from the image the record is built from, so P2 is ignored.
  r.apply(upd, true);
  EXPECT_EQ(perms_of(r), "P1");
  r.set_permissions("", 0);  // empty but not null: still permissioned
  EXPECT_TRUE(r.is_permissioned());
  sz = -1;
  EXPECT_NE(r.get_permissions(&sz), nullptr);
  EXPECT_EQ(sz, 0);
  r.set_permissions(nullptr, 0);
  EXPECT_FALSE(r.is_permissioned());
}

// The stale reason and the permissions are kept together: changing either
// leaves the other as it was, and a copy carries both.
TEST_F(RecordStorageTest, StaleReasonAndPermissionsChangeIndependently) {
  RT_RecordInternal r(make_msg("K", {{1, "a"}}));
  const std::string kNone = "<null>";  // what the helpers give for an absent text
  // Holds both flags and both texts, so each step checks that the untouched text survived.
  const auto state = [](const RT_RecordInternal& rec) {
    return std::make_tuple(rec.is_stale(), stale_of(rec), rec.is_permissioned(), perms_of(rec));
  };
  struct Step {
    const char* what;
    std::function<void(RT_RecordInternal&)> change;
    std::tuple<bool, std::string, bool, std::string> after;
  };
  const std::vector<Step> steps = {
      {"permissions",
       [](RT_RecordInternal& x) { x.set_permissions("P", 1); },
       {false, kNone, true, "P"}},
      {"stale",
       [](RT_RecordInternal& x) { x.set_stale(true, "why", 3); },
       {true, "why", true, "P"}},
      {"longer permissions",
       [](RT_RecordInternal& x) { x.set_permissions("PERMS", 5); },
       {true, "why", true, "PERMS"}},
      {"fresh",
       [](RT_RecordInternal& x) { x.set_stale(false, nullptr, 0); },
       {false, kNone, true, "PERMS"}},
      {"stale, no reason",
       [](RT_RecordInternal& x) { x.set_stale(true, nullptr, 7); },
       {true, "", true, "PERMS"}},
      {"no permissions",
       [](RT_RecordInternal& x) { x.set_permissions(nullptr, 0); },
       {true, "", false, kNone}},
      {"reason again",
       [](RT_RecordInternal& x) { x.set_stale(true, "again", 5); },
       {true, "again", false, kNone}},
      {"both gone",
       [](RT_RecordInternal& x) { x.set_stale(false, nullptr, 0); },
       {false, kNone, false, kNone}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(r);
    EXPECT_EQ(state(r), step.after);
    // A copy made after every step must carry the same stale reason and permissions.
    const RT_RecordInternal copy(r);
    EXPECT_EQ(state(copy), step.after);
  }
}

TEST_F(RecordStorageTest, TextsLongerThan255BytesKeepTheirFirst255) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  RT_RecordInternal r(make_msg("K", {{1, "a"}}));
  r.set_stale(true, text.data(), 300);
  r.set_permissions(text.data(), 300);
  EXPECT_EQ(stale_of(r), text.substr(0, 255));
  EXPECT_EQ(perms_of(r), text.substr(0, 255));
  // 256 bytes are cut to 255 as well.
  r.set_stale(true, text.data(), 256);
  EXPECT_EQ(stale_of(r), text.substr(0, 255));
}

TEST_F(RecordStorageTest, ToMessageWritesTheFullImage) {
  RT_Message m = make_msg("IBM", {{30, "abc"}, {10, "x"}, {20, ""}});
  m.set_permissions("perm");
  m.set_stale(true, "old");
  const RT_RecordInternal r(m);
  RT_Message out;
  r.to_message(&out);
  EXPECT_EQ(std::string(out.get_key()), "IBM");
  EXPECT_EQ(fields_of(out), (FieldList{{10, "x"}, {20, ""}, {30, "abc"}}));
  // The message is written as a complete response image, without the error flag.
  EXPECT_TRUE(out.is_response());
  EXPECT_TRUE(out.is_complete());
  EXPECT_FALSE(out.is_error());
  EXPECT_TRUE(out.is_stale());
  EXPECT_STREQ(out.get_stale_reason(), "old");
  EXPECT_STREQ(out.get_permissions(), "perm");
}

TEST_F(RecordStorageTest, CopiesShareTheSchemaButNotTheValues) {
  RT_RecordInternal a(make_msg("A", {{1, "one"}, {2, "two"}}));
  a.set_stale(true, "s", 1);
  RT_RecordInternal b(a);
  EXPECT_EQ(b.schema.get(), a.schema.get());
  // The copy takes a second reference to the same schema but gets its own value bytes, so b's
  // change leaves a alone.
  EXPECT_EQ(a.schema->ref_count(), 2u);
  EXPECT_EQ(RT_RecordInternal::num_copy_constructions, 1u);
  b.set(1, "uno", 3);
  EXPECT_EQ(value_of(a, 1), "one");
  EXPECT_TRUE(b.is_stale());

  RT_RecordInternal c(make_msg("C", {{7, "seven"}}));
  c = a;
  EXPECT_EQ(fields_of(c), fields_of(a));
  // Assignment drops c's one-field schema and takes a third reference to a's.
  EXPECT_EQ(a.schema->ref_count(), 3u);
  EXPECT_EQ(schema_stats().unref, 1u);  // {7} is no longer held
  EXPECT_EQ(key_of(c), "A");
}

TEST_F(RecordStorageTest, PrintsKeyFiguresAndNamedFields) {
  const char dict[] = "<Fields><Field name=\"BID\" id=\"22\" type=\"4\"/></Fields>";
  // sizeof dict - 1 leaves out the terminating NUL.
  RT_FieldMap* map = RT_FieldMap::create(dict, sizeof dict - 1, true);
  ASSERT_NE(map, nullptr);
  const RT_RecordInternal r(make_msg("K", {{22, "1.5"}, {23, ""}}));
  std::ostringstream os;
  os << r;
  std::ostringstream expected;
  expected << "R: key(1): K upds: 1 num_fids: 2 schema:" << r.schema->schema_id() << "/1 used: 6/"
           << r.cap << "\nBID[22] Val=1.5 Size=3\n????[23] Val= Size=0\n";
  EXPECT_EQ(os.str(), expected.str());
  RT_FieldMap::destroy(map);
  std::ostringstream nomap;
  nomap << r;
  // With the map destroyed, names print as "{NOMAP}".
  EXPECT_NE(nomap.str().find("{NOMAP}[22] Val=1.5 Size=3\n"), std::string::npos) << nomap.str();
}

// ---- random merge sequence --------------------------------------------------

std::string random_value(std::mt19937& rng) {
  const unsigned pick = rng() % 100;
  // For pick 0–9 the length is 0. For 10–14 it is 255, the largest value. For 15–84 it is 1–20,
  // and for 85–99 it is 21–254. Bytes take any value, NUL included.
  size_t len = pick < 10 ? 0 : pick < 15 ? 255 : pick < 85 ? 1 + rng() % 20 : 21 + rng() % 234;
  std::string v(len, '\0');
  for (char& c : v) c = static_cast<char>(rng() % 256);
  return v;
}

// FIDs spread over the whole range, with pairs that share an index slot.
int random_fid(std::mt19937& rng) {
  const unsigned pick = rng() % 4;
  const int base = static_cast<int>(rng() % 300);
  // base is 0–299, so FIDs span 0–299, 2048–2347, 65236–65535 and multiples of 97 up to 29003.
  return pick == 0 ? base : pick == 1 ? base + 2048 : pick == 2 ? 65535 - base : base * 97;
}

// The rule the record follows: new FIDs come in with expansion allowed while
// the record stays below 255 fields; otherwise only known FIDs are written.
// Whether the record holds exactly the image, in ascending FID order;
// allocation-free so that it can run after every update.
bool same(const RT_RecordInternal& r, const Image& image) {
  if (r.num_fids() != static_cast<int>(image.size())) return false;
  int i = 0;
  for (const auto& f : image) {
    int fid = 0, sz = 0;
    const char* v = r.get_by_idx(i++, &fid, &sz);
    if (fid != f.first || sz != static_cast<int>(f.second.size()) ||
        std::memcmp(v, f.second.data(), sz) != 0)
      return false;
  }
  return true;
}

// Counts the updates that ask for expansion and those refused.
void model_apply(Image& image, const FieldList& upd, bool expand, unsigned* attempts,
                 unsigned* refusals) {
  std::set<int> fresh;
  for (const auto& f : upd)
    if (!image.count(f.first)) fresh.insert(f.first);
  // Growth is allowed only if the image plus its new FIDs stays below 255. With 250 fields and 5
  // new FIDs the sum is 255, so the update is refused, and only its known FIDs are written.
  const bool grow = expand && image.size() + fresh.size() < 255;
  if (expand && !fresh.empty()) ++*attempts;
  if (expand && !fresh.empty() && !grow) ++*refusals;
  for (const auto& f : upd)
    if (grow || image.count(f.first)) image[f.first] = f.second;
}

TEST_F(RecordStorageTest, RandomMergesKeepEveryOtherValueIntact) {
  // Refused expansions log the whole record at WARN; only errors are kept.
  LogCapture log(TAVO_LOG_ERROR);
  // A fixed seed makes every step repeatable, so a failing step number reproduces.
  std::mt19937 rng(20240611);
  Image image;
  FieldList initial;
  while (initial.size() < 12) {
    const int fid = random_fid(rng);
    if (image.count(fid)) continue;
    initial.emplace_back(fid, random_value(rng));
    image[fid] = initial.back().second;
  }
  RT_RecordInternal r(make_msg("RND", initial));
  unsigned attempts = 0, refusals = 0;
  for (int step = 0; step < 20000; ++step) {
    FieldList upd;
    std::set<int> seen;
    // Each update has 1 to 8 distinct FIDs. Nine in ten are taken from the image and one in ten
    // from the whole range, so new FIDs keep arriving and trigger expansions.
    const int n = 1 + static_cast<int>(rng() % 8);
    while (static_cast<int>(upd.size()) < n) {
      int fid;
      if (rng() % 10 != 0) {
        auto it = image.begin();
        std::advance(it, rng() % image.size());
        fid = it->first;
      } else {
        fid = random_fid(rng);
      }
      if (seen.insert(fid).second) upd.emplace_back(fid, random_value(rng));
    }
    // One update in ten has expansion disabled, which exercises skipping unknown FIDs.
    const bool expand = rng() % 10 != 0;
    ASSERT_EQ(r.apply(make_msg("RND", upd), expand), RT_NO_ERROR);
    model_apply(image, upd, expand, &attempts, &refusals);
    // same() is run after every step because it allocates nothing. fields_of builds a readable
    // difference only once a mismatch is found.
    if (!same(r, image)) {
      ASSERT_EQ(fields_of(r), fields_of(image)) << "step " << step;
    }
    // The end of the last slot must equal used, and used must stay within cap.
    ASSERT_EQ(r.used, r.offsets[r.num_fids()]) << "step " << step;
    ASSERT_LE(r.used, r.cap) << "step " << step;
    // Every 500 steps the full image is written out and copied, and both must match the model.
    if (step % 500 == 0) {
      RT_Message out;
      r.to_message(&out);
      ASSERT_EQ(fields_of(out), fields_of(image));
      RT_RecordInternal copy(r);
      ASSERT_EQ(fields_of(copy), fields_of(image));
    }
  }
  EXPECT_EQ(r.num_fids(), 254) << "the sequence should reach the field limit";
  EXPECT_GT(refusals, 0u);
  // Each update that asks for expansion with new FIDs counts one schema expansion, whether it is
  // accepted or refused.
  EXPECT_EQ(RT_RecordInternal::num_schema_expansions, attempts);
  // Refused expansions warn at WARN, below the captured level, so any ERROR text means a real
  // failure.
  EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
  EXPECT_GT(RT_RecordInternal::num_field_expansions, 0u);
  EXPECT_GT(RT_RecordInternal::num_capacity_expansions, 0u);
}

}  // namespace
}  // namespace KVN
