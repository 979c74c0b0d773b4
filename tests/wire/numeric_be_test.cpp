// Big-endian integers and length-prefixed strings: byte layout at unaligned
// addresses, sign handling, and the bounded parsers refusing short input
// without touching their target.
#include <tavo/utils/numeric>

#include <gtest/gtest.h>

#include "wire_util.h"

#include <climits>
#include <string>

namespace KVN {
namespace {

// Each setter returns the number of bytes it wrote, so a caller can advance a cursor by the
// result. Running every check at buf + 1 shows that none of the accessors needs an aligned
// address.
TEST(NumericBE, IntegersAtOddAddresses) {
  unsigned char buf[16] = {};
  unsigned char* p = buf + 1;  // deliberately unaligned
  EXPECT_EQ(setint32be(p, 0x01020304), 4);
  EXPECT_EQ(hex(Bytes(p, p + 4)), "01 02 03 04");
  EXPECT_EQ(getint32be(p), 0x01020304);
  // In two's complement, -2 is ff ff ff fe. The signed and unsigned getters read the same four
  // bytes and give -2 and 0xFFFFFFFE.
  EXPECT_EQ(setint32be(p, -2), 4);
  EXPECT_EQ(hex(Bytes(p, p + 4)), "ff ff ff fe");
  EXPECT_EQ(getint32be(p), -2);
  EXPECT_EQ(getuint32be(p), 0xFFFFFFFEu);
  int i = 0;
  EXPECT_EQ(parse_int32be(p, &i), 4);
  EXPECT_EQ(i, -2);
  // INT_MIN has only the sign bit set, 80 00 00 00, and it must come back from getint32be
  // unchanged.
  setint32be(p, INT_MIN);
  EXPECT_EQ(hex(Bytes(p, p + 4)), "80 00 00 00");
  EXPECT_EQ(getint32be(p), INT_MIN);

  unsigned char* q = buf + 7;
  // -53 as 16 bits is 65536 - 53 = 65483 = 0xFFCB, the same bytes the message codec uses for an
  // error code.
  EXPECT_EQ(setint16be(q, -53), 2);
  EXPECT_EQ(hex(Bytes(q, q + 2)), "ff cb");
  EXPECT_EQ(getint16be(q), -53);
  EXPECT_EQ(getuint16be(q), 0xFFCB);
  short s = 0;
  unsigned short us = 0;
  EXPECT_EQ(parse_int16be(q, &s), 2);
  EXPECT_EQ(s, -53);
  EXPECT_EQ(parse_uint16be(q, &us), 2);
  EXPECT_EQ(us, 0xFFCB);
  setint16be(q, 0x1234);
  EXPECT_EQ(hex(Bytes(q, q + 2)), "12 34");
  // buf starts zeroed, so a nonzero byte just after q + 1 would mean the 16-bit setter wrote more
  // than two bytes.
  EXPECT_EQ(buf[9], 0) << "wrote past two bytes";

  // bswap64 reverses all eight bytes of a long. Applying it twice gives the input back, and 0xFF
  // moves to the top byte.
  EXPECT_EQ(bswap64(0x0102030405060708L), 0x0807060504030201L);
  EXPECT_EQ(bswap64(bswap64(-5L)), -5L);
  EXPECT_EQ(bswap64(0xFFL), static_cast<long>(0xFF00000000000000UL));
}

// The layout is a 16-bit big-endian length followed by the raw bytes, so an embedded NUL survives.
// The return value is 2 plus the text length.
TEST(NumericBE, ShortStrings) {
  const std::string text("a\0b", 3);
  Bytes buf(1 + 2 + 3);
  EXPECT_EQ(setstringbe(buf.data() + 1, text), 5u);
  EXPECT_EQ(Bytes(buf.begin() + 1, buf.end()), wire({0, 3, 'a', 0, 'b'}));

  std::string out = "old";
  EXPECT_EQ(parse_stringbe(buf.data() + 1, &out), 5u);
  EXPECT_EQ(out, text);

  const unsigned char* b = buf.data() + 1;
  const unsigned char* end = buf.data() + buf.size();
  out = "old";
  EXPECT_EQ(parse_stringbe(b, end, &out), 5u);
  EXPECT_EQ(out, text);
  // One byte short of the string, short of the length, nothing at all.
  for (const unsigned char* e : {end - 1, b + 1, b}) {
    out = "old";
    // The three ends leave 4 bytes (one byte of text missing), 1 byte (half the length) and 0
    // bytes. Each time the bounded parser returns 0 and leaves out as "old".
    EXPECT_EQ(parse_stringbe(b, e, &out), 0u) << (e - b) << " bytes";
    EXPECT_EQ(out, "old");
  }
  // The empty string: just its length.
  const Bytes empty = wire({0, 0});
  // An empty string still consumes its two length bytes, so the parser returns 2, not 0.
  EXPECT_EQ(parse_stringbe(empty.data(), empty.data() + 2, &out), 2u);
  EXPECT_EQ(out, "");

  // The length is the size modulo 65536.
  const std::string big(65536 + 3, 'z');
  Bytes wide(big.size() + 2);
  // 65539 mod 65536 = 3, so the setter writes 00 03 and three 'z' bytes (0x7a) and returns 5. The
  // rest of wide is not checked.
  EXPECT_EQ(setstringbe(wide.data(), big), 5u);
  EXPECT_EQ(hex(Bytes(wide.begin(), wide.begin() + 5)), "00 03 7a 7a 7a");
}

TEST(NumericBE, LongStrings) {
  const std::string text(70000, 'k');
  Bytes buf(text.size() + 4);
  // The long form uses a 4-byte length: 70000 = 0x00011170, and the return value is 70000 + 4.
  EXPECT_EQ(setlongstringbe(buf.data(), text), text.size() + 4);
  EXPECT_EQ(hex(Bytes(buf.begin(), buf.begin() + 4)), "00 01 11 70");  // 70000
  const unsigned char* b = buf.data();
  std::string out = "old";
  EXPECT_EQ(parse_longstringbe(b, b + buf.size(), &out), text.size() + 4);
  EXPECT_EQ(out, text);
  // The cases are one byte of text short, exactly the length with no text, one byte short of the
  // length, and nothing at all.
  for (size_t avail : {buf.size() - 1, size_t(4), size_t(3), size_t(0)}) {
    out = "old";
    EXPECT_EQ(parse_longstringbe(b, b + avail, &out), 0u) << avail << " bytes";
    EXPECT_EQ(out, "old");
  }
  // A length near 2^32 must not wrap the bound check.
  const Bytes huge = wire({0xFF, 0xFF, 0xFF, 0xFF, 'x'});
  // 0xFFFFFFFF announces about 4 GiB while one byte follows. The result must be 0, and out keeps
  // the "old" left by the loop above.
  EXPECT_EQ(parse_longstringbe(huge.data(), huge.data() + huge.size(), &out), 0u);
  EXPECT_EQ(out, "old");
}

}  // namespace
}  // namespace KVN
