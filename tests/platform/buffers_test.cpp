// DynBuffer growth and front consumption; TmpBuffer inline and heap storage.
#include <tavo/DynBuffer>
#include <tavo/TmpBuffer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace KVN;

namespace {

std::vector<unsigned char> pattern(size_t n, unsigned char seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
  return v;
}

std::string content(const DynBuffer& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace

// The buffer starts at 512 bytes. After 500 bytes go in and 400 are erased, 100 live bytes sit at
// offset 400. Appending 300 more needs 400 bytes in all, which is within 512, so the test expects
// the consumed front to be used again rather than the block to grow.
TEST(DynBuffer, ConsumedFrontIsReusedBeforeGrowing) {
  DynBuffer b(512);
  auto first = pattern(500, 1);
  b.append(first.data(), first.size());
  b.erase(400);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(b[0], first[400]);

  auto second = pattern(300, 9);
  b.append(second.data(), second.size());
  EXPECT_EQ(b.capacity(), 512u);
  ASSERT_EQ(b.size(), 400u);
  EXPECT_EQ(
      std::string(first.begin() + 400, first.end()) + std::string(second.begin(), second.end()),
      content(b));

  auto third = pattern(200, 3);
  b.append(third.data(), third.size());
  // 600 bytes exceed the 512-byte block, and doubling to 1024 covers them, so the capacity
  // doubles.
  EXPECT_EQ(b.capacity(), 1024u);
  EXPECT_EQ(b.size(), 600u);
  EXPECT_EQ(b[599], third[199]);
}

// Erasing only moves the read position forward, so data() advances by the erased count. Erasing
// everything sends the position back to the start of the block.
TEST(DynBuffer, EraseKeepsPointerArithmeticOnly) {
  DynBuffer b(64);
  b.append("abcdefgh", 8);
  const unsigned char* start = b.data();
  b.erase(3);
  EXPECT_EQ(b.data(), start + 3);
  // c_str() writes a terminator after the five live bytes without changing size().
  EXPECT_STREQ(b.c_str(), "defgh");
  b.erase(b.size());
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), start);  // back at the block start
  EXPECT_EQ(b.capacity(), 64u);
  // The whole capacity is usable again without growing.
  b.reserve_write(64);
  // Once the buffer is empty and back at its block start, all 64 bytes can be reserved for
  // writing, so the capacity stays 64.
  EXPECT_EQ(b.capacity(), 64u);
}

// Each case starts from 512 bytes. A request of 2000 is above the doubled 1024, so it is met
// exactly. A request of 600 rounds up to double, 1024. Requests of 512 and 10 already fit and
// change nothing.
TEST(DynBuffer, ReserveGrowsToAtLeastDouble) {
  struct Case {
    size_t request, capacity;
  } cases[] = {{2000, 2000}, {600, 1024}, {512, 512}, {10, 512}};
  for (const Case& c : cases) {
    DynBuffer b(512);
    b.reserve(c.request);
    EXPECT_EQ(b.capacity(), c.capacity) << "reserve(" << c.request << ")";
  }
}

// release_excess(keep) shrinks to keep only when no content is left and the capacity is above
// keep. A 512-byte block filled exactly never grew, and a block already at 4096 stays as it is.
TEST(DynBuffer, ReleaseExcessShrinksOnlyAnEmptyBlockPastTheKeep) {
  struct Case {
    const char* what;
    size_t grown_to, content_left, keep, capacity_after;
  } cases[] = {
      {"emptied after a burst", 100000, 0, 4096, 4096},
      {"content still there", 100000, 10, 4096, 100000},
      {"never grew past the keep", 512, 0, 4096, 512},
      {"exactly the keep", 4096, 0, 4096, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DynBuffer b(512);
    const std::string bytes(c.grown_to, 'x');
    b.append(bytes.data(), bytes.size());
    b.erase(c.grown_to - c.content_left);
    b.release_excess(c.keep);
    EXPECT_EQ(b.capacity(), c.capacity_after);
    EXPECT_EQ(b.size(), c.content_left);
    EXPECT_EQ(std::string(b.c_str()), std::string(c.content_left, 'x'));
    // Still a working buffer.
    b.append("yz", 2);
    // The buffer must still accept appends after any shrink.
    EXPECT_EQ(std::string(b.c_str()), std::string(c.content_left, 'x') + "yz");
  }
}

TEST(DynBuffer, CStrTerminatesWithoutChangingContent) {
  DynBuffer b(4);
  b.append("wxyz", 4);  // exactly the capacity: the spare byte takes the NUL
  EXPECT_STREQ(b.c_str(), "wxyz");
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.capacity(), 4u);
}

// The source has 4 consumed bytes, so copies and assignments carry only the six readable bytes
// while keeping the capacity. Assigning into a 2-byte buffer has to grow it.
TEST(DynBuffer, CopyAssignSwapAreIndependent) {
  DynBuffer a(16);
  a.append("0123456789", 10);
  a.erase(4);
  DynBuffer copy(a);
  EXPECT_EQ(content(copy), "456789");
  EXPECT_EQ(copy.capacity(), a.capacity());
  copy[0] = 'X';
  EXPECT_EQ(content(a), "456789");

  DynBuffer small(2);
  small = a;
  EXPECT_EQ(content(small), "456789");
  DynBuffer& alias = small;
  small = alias;  // self-assignment keeps the content
  EXPECT_EQ(content(small), "456789");

  DynBuffer other(8);
  other.append("zz", 2);
  other.swap(a);
  EXPECT_EQ(content(other), "456789");
  EXPECT_EQ(content(a), "zz");
}

TEST(DynBuffer, AssignAndAppendFromOwnContent) {
  DynBuffer b(8);
  b.append("abcdefgh", 8);
  // The buffer is full at 8 bytes, so this append reallocates while its source points into the old
  // block. The bytes must be copied before that block is freed.
  b.append(b.data() + 2, 4);  // forces growth while the source is inside
  EXPECT_EQ(content(b), "abcdefghcdef");
  // Replaces the content with its own last four bytes, which overlap the current block.
  b.assign(b.data() + 8, 4);
  EXPECT_EQ(content(b), "cdef");
}

TEST(DynBuffer, WriteReserveCommit) {
  DynBuffer b(4);
  b.append("ab", 2);
  // This asks for room for 10 bytes after "ab" in a 4-byte block, so it grows. commit_write then
  // adds the written bytes to the content.
  unsigned char* w = b.get_data_for_writing(10);
  memcpy(w, "0123456789", 10);
  b.commit_write(10);
  EXPECT_EQ(content(b), "ab0123456789");
  b.resize(3);
  EXPECT_EQ(content(b), "ab0");
}

// With 256 inline bytes, 200 bytes fit. At 300 bytes the content moves to a heap block of double
// the inline size, 512.
TEST(TmpBuffer, MovesToHeapWhenOutgrown) {
  TmpBuffer<256> t;
  EXPECT_TRUE(t.is_inline());
  auto data = pattern(300, 5);
  t.append(data.data(), 200);
  EXPECT_TRUE(t.is_inline());
  EXPECT_EQ(t.capacity(), 256u);
  t.append(data.data() + 200, 100);
  EXPECT_FALSE(t.is_inline());
  EXPECT_EQ(t.capacity(), 512u);
  ASSERT_EQ(t.size(), 300u);
  EXPECT_TRUE(std::equal(t.begin(), t.end(), data.begin()));
  // Growing again frees the first heap block (ASan reports a leak otherwise).
  t.reserve(5000);
  // 5000 is above double the current 512, so it is met exactly.
  EXPECT_EQ(t.capacity(), 5000u);
  EXPECT_TRUE(std::equal(t.begin(), t.end(), data.begin()));
}

TEST(TmpBuffer, BytesWritesAndCStr) {
  TmpBuffer<4> t;
  t.append(static_cast<unsigned char>('a'));
  t.append("bcd", 3);
  EXPECT_STREQ(t.c_str(), "abcd");
  unsigned char* w = t.reserve_write(3);
  memcpy(w, "efg", 3);
  t.commit_write(3);
  EXPECT_STREQ(t.c_str(), "abcdefg");
  // 7 bytes copied from the buffer's own data while it grows to 14.
  t.append(t.data(), 7);  // source inside the buffer while it grows
  EXPECT_STREQ(t.c_str(), "abcdefgabcdefg");
  t.resize(2);
  EXPECT_STREQ(t.c_str(), "ab");
}
