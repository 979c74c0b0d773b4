// RT_Message field storage against a plain model of its lookup rules: a
// 512-slot direct index whose entries name the field that last claimed the
// slot (never cleared, checked on use), a Bloom filter, and a scan from the
// start when the slot does not name the FID. Random edits with repeated FIDs,
// FIDs sharing a slot, in-place shrinks, copies, assignments and decoding
// must leave every lookup where the model says: with repeated FIDs the
// message must return the very field the model picks, which the values
// (unique per edit) tell apart.
#include <tavo/detail/RT_Message>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace KVN {
namespace {

struct ModelField {
  int fid;
  std::string value;
  size_t room;  // value bytes the field's slot holds
};

struct Model {
  std::vector<ModelField> fields;
  int index[512];
  uint64_t bloom = 0;

  Model() { std::fill(index, index + 512, 0xFF); }

  int n() const { return static_cast<int>(fields.size()); }
  int find(int fid) const {
    const int i = index[fid & 511];
    if (i < n() && fields[i].fid == fid) return i;
    if (!(bloom >> (fid & 63) & 1)) return n();
    for (int j = 0; j < n(); ++j)
      if (fields[j].fid == fid) return j;
    return n();
  }
  rt_errno append(int fid, const std::string& v) {
    if (n() >= MAX_FIDS_PER_MSG) return RT_E_LIMIT;
    index[fid & 511] = n();
    fields.push_back({fid, v, v.size()});
    bloom |= uint64_t(1) << (fid & 63);
    return RT_NO_ERROR;
  }
  void remove(int i) {
    fields.erase(fields.begin() + i);
    for (int j = i; j < n(); ++j) index[fields[j].fid & 511] = j;
  }
  rt_errno set(int fid, const std::string& v) {
    const int i = find(fid);
    if (i < n() && fields[i].room >= v.size()) {
      fields[i].value = v;
      return RT_NO_ERROR;
    }
    if (i == n() && n() >= MAX_FIDS_PER_MSG) return RT_E_LIMIT;
    if (i < n()) remove(i);
    return append(fid, v);
  }
  void erase(int fid) {
    const int i = find(fid);
    if (i < n()) remove(i);
  }
  void clear() {
    fields.clear();
    bloom = 0;
  }
  // What decoding the message's encoding yields: a fresh index, slots exactly
  // as long as the values.
  void decoded() {
    std::fill(index, index + 512, 0xFF);
    bloom = 0;
    for (int k = 0; k < n(); ++k) {
      fields[k].room = fields[k].value.size();
      index[fields[k].fid & 511] = k;
      bloom |= uint64_t(1) << (fields[k].fid & 63);
    }
  }
};

void expect_same(const RT_Message& m, const Model& model, const std::vector<int>& pool, int step) {
  ASSERT_EQ(m.count(), model.n()) << "step " << step;
  for (int i = 0; i < model.n(); ++i) {
    const RT_FidField f = m.get_by_idx(i);
    ASSERT_EQ(f.fid, model.fields[i].fid) << "step " << step << " idx " << i;
    ASSERT_EQ(std::string(f.data.ptr, f.data.size), model.fields[i].value) << "step " << step;
  }
  for (int fid : pool) {
    const int i = model.find(fid);
    int size = -1;
    const char* p = m.get(fid, &size);
    if (i == model.n()) {
      ASSERT_EQ(p, nullptr) << "step " << step << " fid " << fid;
    } else {
      ASSERT_NE(p, nullptr) << "step " << step << " fid " << fid;
      ASSERT_EQ(std::string(p, size), model.fields[i].value) << "step " << step << " fid " << fid;
    }
  }
  // The encoding carries the live values only, whatever slots were shrunk.
  ASSERT_EQ(
      m.size(), 11 +
                    [&] {
                      size_t s = 0;
                      for (const ModelField& f : model.fields) s += f.value.size() + 3;
                      return s;
                    }())
      << "step " << step;
}

std::vector<unsigned char> encode(const RT_Message& m) {
  std::vector<unsigned char> body(m.size());
  unsigned written = 0;
  EXPECT_EQ(m.serialize(body.data(), &written), RT_NO_ERROR);
  return body;
}

// Edits chosen at random over a small pool of FIDs in which 1, 513, 1025
// and 65025 share a slot (and a Bloom bit with 65 and 129), so repeated FIDs
// and slot collisions are frequent; now and then a burst of appends takes the
// message to its limit. The message is copied, assigned over a different
// message, and decoded into a used message along the way.
TEST(MessageModel, RandomEditsFollowTheLookupRules) {
  const std::vector<int> pool = {0, 1, 2, 65, 129, 513, 1025, 1026, 65025, 7, 300, 811, 65535};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    RT_Message m;
    Model model;
    int serial = 0;
    auto value = [&] {
      // Unique per edit; from 0 to 14 bytes, so that sets both fit their
      // slot and outgrow it.
      std::string v = std::to_string(serial++);
      v.resize(rng() % 15, '.');
      return v;
    };
    for (int step = 0; step < 3000; ++step) {
      const int fid = pool[rng() % pool.size()];
      const unsigned op = rng() % 100;
      if (op < 35) {
        const std::string v = value();
        ASSERT_EQ(m.append(fid, v.data(), static_cast<int>(v.size())), model.append(fid, v));
      } else if (op < 65) {
        const std::string v = value();
        ASSERT_EQ(m.set(fid, v.data(), static_cast<int>(v.size())), model.set(fid, v));
      } else if (op < 88) {
        m.erase(fid);
        model.erase(fid);
      } else if (op < 90) {
        m.clear();
        model.clear();
      } else if (op < 93) {
        for (int k = 0; k < 120; ++k) {
          const int f = pool[rng() % pool.size()];
          const std::string v = value();
          ASSERT_EQ(m.append(f, v.data(), static_cast<int>(v.size())), model.append(f, v));
        }
      } else if (op < 96) {
        // Over a message with fields, and over new ones.
        RT_Message copy(m);
        RT_Message other;
        other.append(fid, "other");
        other = copy;
        RT_Message fresh;
        fresh = other;
        m = fresh;
      } else {
        // Into a message that held many fields, or into a new one.
        const std::vector<unsigned char> body = encode(m);
        RT_Message into;
        if (op % 2)
          for (int f = 0; f < 40; ++f) into.append(f * 97, "xx");
        ASSERT_EQ(into.deserialize(body.data(), static_cast<unsigned>(body.size())), RT_NO_ERROR);
        m = into;
        model.decoded();
      }
      expect_same(m, model, pool, step);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace KVN
