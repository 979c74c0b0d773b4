// RT_Message lookups after the ways a message's storage is reused: the
// direct index is written line by line as fields arrive, so lookups of absent
// FIDs in lines never written, decoding into a message that held other
// fields, clearing, copying and assigning between messages whose index holds
// different lines must all answer as a message built afresh would.
#include <tavo/detail/RT_Message>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace KVN {
namespace {

typedef std::vector<std::pair<int, std::string>> Fields;

// FIDs that reach every slot of the 512-entry index, the first FIDs of the
// next two index rounds (same slots, other FIDs) and the largest FIDs.
std::vector<int> probe_fids() {
  std::vector<int> fids;
  for (int f = 0; f < 1536; ++f) fids.push_back(f);
  for (int f = 65535 - 600; f <= 65535; ++f) fids.push_back(f);
  return fids;
}

// Every probe answers as the model says: present with its value, or null
// with length 0.
void expect_lookups(const RT_Message& m, const Fields& model, const std::string& where) {
  static const std::vector<int> probes = probe_fids();
  ASSERT_EQ(m.count(), static_cast<int>(model.size())) << where;
  for (int fid : probes) {
    const std::string* want = nullptr;
    for (const auto& f : model)
      if (f.first == fid) want = &f.second;
    int n = -1;
    const char* p = m.get(fid, &n);
    if (want) {
      ASSERT_TRUE(p != nullptr) << where << ": fid " << fid;
      ASSERT_EQ(std::string(p, n), *want) << where << ": fid " << fid;
      ASSERT_TRUE(m.exists(fid)) << where << ": fid " << fid;
    } else {
      ASSERT_TRUE(p == nullptr) << where << ": fid " << fid;
      ASSERT_EQ(n, 0) << where << ": fid " << fid;
      ASSERT_FALSE(m.exists(fid)) << where << ": fid " << fid;
    }
  }
  for (size_t i = 0; i < model.size(); ++i)
    ASSERT_EQ(m.get_by_idx(static_cast<int>(i)).fid, model[i].first) << where;
}

RT_Message build(const Fields& fields) {
  RT_Message m;
  for (const auto& f : fields)
    EXPECT_EQ(m.append(f.first, f.second.data(), static_cast<int>(f.second.size())), RT_NO_ERROR);
  return m;
}

std::vector<unsigned char> encode(const RT_Message& m) {
  std::vector<unsigned char> body(m.size());
  unsigned written = 0;
  EXPECT_EQ(m.serialize(body.data(), &written), RT_NO_ERROR);
  EXPECT_EQ(written, body.size());
  return body;
}

// Distinct FIDs: n of them, spaced so that they fall in every index line
// (spread) or all in one line (line * 64 + small offsets, several rounds).
Fields spread_fields(int n, int step, int first, size_t value_size) {
  Fields f;
  for (int i = 0; i < n; ++i)
    f.emplace_back(first + i * step, std::string(value_size, static_cast<char>('a' + i % 26)));
  return f;
}

TEST(MessageIndex, NothingIsFoundBeforeAnyFieldOrAfterClear) {
  RT_Message fresh;
  expect_lookups(fresh, {}, "new message");

  RT_Message m = build(spread_fields(200, 7, 3, 4));
  m.clear();
  expect_lookups(m, {}, "after clear");
  // After a clear the index holds stale entries for every line; a new field
  // must still be the only one found.
  ASSERT_EQ(m.append(1027, "x"), RT_NO_ERROR);
  expect_lookups(m, {{1027, "x"}}, "append after clear");
}

// One message decodes a sequence of bodies, each unlike the one before:
// growing past the initial buffer, shrinking to other index lines, empty,
// and a body refused before its fields are installed.
TEST(MessageIndex, DecodingIntoAUsedMessage) {
  const struct {
    const char* name;
    Fields fields;
  } bodies[] = {
      {"one line", spread_fields(10, 1, 64 * 3, 2)},
      {"every line, over the initial buffer", spread_fields(254, 5, 1, 9)},
      {"other round of the same slots", spread_fields(20, 3, 512 + 130, 1)},
      {"empty", {}},
      {"high FIDs in the last line", spread_fields(30, 1, 65535 - 29, 255)},
      {"zero-length values", spread_fields(12, 64, 7, 0)},
  };
  RT_Message m;
  for (const auto& b : bodies) {
    const std::vector<unsigned char> body = encode(build(b.fields));
    ASSERT_EQ(m.deserialize(body.data(), static_cast<unsigned>(body.size())), RT_NO_ERROR)
        << b.name;
    expect_lookups(m, b.fields, b.name);
    EXPECT_EQ(encode(m), body) << b.name;
  }

  // A body whose values do not make up its count is refused before anything
  // is installed: the fields of the last good body stay findable.
  // No key or flags: the data length is bytes 8-9; three values of 2 bytes
  // make it 1 + 6 + 9. One less, with the body one byte shorter, leaves the
  // last value overrunning its area.
  std::vector<unsigned char> bad = encode(build(spread_fields(3, 100, 5, 2)));
  ASSERT_EQ(bad[8], 0);
  ASSERT_EQ(bad[9], 16);
  bad[9] = 15;
  bad.pop_back();
  EXPECT_EQ(m.deserialize(bad.data(), static_cast<unsigned>(bad.size())), RT_E_PROTOCOL);
  expect_lookups(m, bodies[5].fields, "after a refused body");
}

// Copies and assignments carry the index lines the source wrote, and only
// those: a target whose own index held other lines must not find its old
// fields afterwards, and fields added later land in a clean line.
TEST(MessageIndex, CopiesAndAssignmentsBetweenDifferentIndexes) {
  const Fields narrow = spread_fields(8, 1, 64 * 2 + 5, 3);  // one line
  const Fields wide = spread_fields(120, 13, 0, 2);          // every line
  const RT_Message src = build(narrow);

  RT_Message target = build(wide);
  target = src;
  expect_lookups(target, narrow, "wide = narrow");
  ASSERT_EQ(target.set(5 * 64 + 1, "new"), RT_NO_ERROR);
  Fields grown = narrow;
  grown.emplace_back(5 * 64 + 1, "new");
  expect_lookups(target, grown, "set in a line the source never wrote");

  RT_Message copy(target);
  expect_lookups(copy, grown, "copy");
  copy.erase(narrow[0].first);
  ASSERT_EQ(copy.append(7 * 64 + 63, "z"), RT_NO_ERROR);
  expect_lookups(target, grown, "source after the copy changed");

  RT_Message empty_target = build(wide);
  empty_target = RT_Message();
  expect_lookups(empty_target, {}, "wide = new");
}

// Random edits, decodes, clears, copies and assignments across every index
// line, against a plain list of (FID, value) pairs per message.
TEST(MessageIndex, RandomReuseMatchesAModel) {
  std::mt19937 rng(2024);
  const int kMessages = 3;
  std::vector<RT_Message> msgs(kMessages);
  std::vector<Fields> models(kMessages);
  auto find = [](const Fields& f, int fid) {
    for (size_t i = 0; i < f.size(); ++i)
      if (f[i].first == fid) return static_cast<int>(i);
    return -1;
  };
  for (int step = 0; step < 6000; ++step) {
    const int a = static_cast<int>(rng() % kMessages);
    const int b = static_cast<int>(rng() % kMessages);
    RT_Message& m = msgs[a];
    Fields& model = models[a];
    // Slots anywhere in the index, in two rounds, with Bloom bits shared.
    const int fid = static_cast<int>(rng() % 1024);
    const std::string value(rng() % 20, static_cast<char>('A' + step % 26));
    const int op = static_cast<int>(rng() % 100);
    if (op < 50) {
      const int at = find(model, fid);
      ASSERT_EQ(m.set(fid, value.data(), static_cast<int>(value.size())),
                at >= 0 || model.size() < 254 ? RT_NO_ERROR : RT_E_LIMIT);
      if (at >= 0) {
        // In place or moved to the end: follow the message's order.
        model[at].second = value;
        if (m.get_by_idx(m.count() - 1).fid == fid && at != static_cast<int>(model.size()) - 1) {
          const auto moved = model[at];
          model.erase(model.begin() + at);
          model.push_back(moved);
        }
      } else if (model.size() < 254) {
        model.emplace_back(fid, value);
      }
    } else if (op < 75) {
      m.erase(fid);
      const int at = find(model, fid);
      if (at >= 0) model.erase(model.begin() + at);
    } else if (op < 88) {
      const std::vector<unsigned char> body = encode(msgs[b]);
      ASSERT_EQ(m.deserialize(body.data(), static_cast<unsigned>(body.size())), RT_NO_ERROR);
      model = models[b];
    } else if (op < 96) {
      m = msgs[b];
      model = models[b];
    } else if (op < 98) {
      m = RT_Message(msgs[b]);
      model = models[b];
    } else {
      m.clear();
      model.clear();
    }
    if (step % 10 == 0) expect_lookups(m, model, "step " + std::to_string(step));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace KVN
