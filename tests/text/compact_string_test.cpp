// CompactString: contents, the C string it gives, and assignment across the
// inline and heap forms (the 15-byte boundary), including from itself.
#include <tavo/private/CompactString>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using KVN::CompactString;

namespace {

// Checks every view of the contents at once: size, bytes, emptiness, the NUL written just past the
// last byte, comparison with a std::string, and how much heap storage the current form holds.
void expect_holds(const CompactString& s, const std::string& want) {
  EXPECT_EQ(s.size(), want.size());
  EXPECT_EQ(s.str(), want);
  EXPECT_EQ(s.empty(), want.empty());
  EXPECT_EQ(s.data()[want.size()], '\0');
  EXPECT_EQ(s, want);
  // Only contents longer than INLINE_MAX live on the heap, taking one byte more for the
  // terminator: 300 bytes expect 301 heap bytes, while short contents expect none.
  EXPECT_EQ(s.heap_bytes(), want.size() > CompactString::INLINE_MAX ? want.size() + 1 : 0u);
}

// Lengths on both sides of the inline limit, plus an embedded NUL and bytes above 0x7F, so the
// pairings both cross between the forms and stay within each one.
const std::vector<std::string> kLengths = {
    "",
    "A",
    "IBM.N",
    std::string(14, 'k'),
    std::string(15, 'x'),
    std::string(16, 'y'),
    std::string(300, 'z'),
    std::string("a\0b", 3),
    "\xff\xfe\x80 bytes",
};

}  // namespace

TEST(CompactString, EveryAssignmentBetweenLengthsHoldsTheNewBytes) {
  for (const std::string& first : kLengths) {
    for (const std::string& second : kLengths) {
      SCOPED_TRACE("from " + std::to_string(first.size()) + " to " + std::to_string(second.size()));
      CompactString s(first);
      expect_holds(s, first);
      s = second;
      expect_holds(s, second);
      CompactString copy(s);
      expect_holds(copy, second);
      CompactString other(first);
      other = copy;
      expect_holds(other, second);
      // Clearing other must leave copy intact, since other was assigned from it.
      other.clear();
      expect_holds(other, "");
      expect_holds(copy, second);
    }
  }
}

TEST(CompactString, AssignmentFromItsOwnBytes) {
  for (const std::string& text : kLengths) {
    SCOPED_TRACE(text.size());
    CompactString s(text);
    // Self-assignment must leave the contents as they were, in either form.
    s = s;
    expect_holds(s, text);
    // A part of its own contents, crossing from the heap to the inline form
    // and staying on the heap.
    s.assign(s.view().substr(s.size() / 2));
    // For 300 bytes the tail from index 150 is 150 bytes and stays on the heap; for 16 bytes the
    // 8-byte tail fits inline; for "a\0b" the tail is the NUL and 'b'.
    expect_holds(s, text.substr(text.size() / 2));
  }
}

TEST(CompactString, ComparesAndPrintsItsBytes) {
  const CompactString a("SVC"), b(std::string(20, 'k'));
  EXPECT_TRUE(a == "SVC");
  EXPECT_TRUE(std::string("SVC") == a);
  EXPECT_TRUE(a != b);
  EXPECT_FALSE(a == "SVC2");
  EXPECT_FALSE(a == CompactString("SV"));
  EXPECT_TRUE(b == CompactString(std::string(20, 'k')));
  std::ostringstream os;
  // Streaming writes every byte including the embedded NUL, so the expected text is 7 bytes long
  // rather than cut at the NUL.
  os << a << "|" << CompactString(std::string("x\0y", 3));
  EXPECT_EQ(os.str(), std::string("SVC|x\0y", 7));
}
