// Subjects of records on the NATS bus: the token escaping, its canonical
// decoding, and whole subjects.
#include <nats_subject.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace KVN::natsbus;

namespace {

// Bytes a NATS subject token cannot carry as they are.
bool token_safe(const std::string& token) {
  // Each byte must be printable ASCII above space and below 0x7f, other than '.', '*' and '>'; the
  // loop returns false at the first byte outside that set.
  for (const char ch : token) {
    // The cast to unsigned makes bytes of 0x80 and above compare as large values, so they fail the
    // 0x7f test instead of passing as negative chars.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '.' || c == '*' || c == '>') return false;
  }
  // An empty token is refused too, since a subject cannot carry an empty token between two dots;
  // encode_token therefore must never return an empty string.
  return !token.empty();
}

// Random bytes, up to max_len of them.
std::string random_bytes(std::mt19937* rng, size_t max_len) {
  // The length is drawn from 0 to max_len inclusive, so the empty string is among the inputs; with
  // max_len 23 about one draw in 24 is empty.
  std::string bytes((*rng)() % (max_len + 1), '\0');
  // Each byte takes the low eight bits of a draw, so all 256 values, NUL and bytes above 0x7f
  // included, can occur.
  for (char& c : bytes) c = static_cast<char>((*rng)() & 0xff);
  return bytes;
}

// One refusal case: the text handed to a decoder and the exact error message it must leave behind.
struct Refusal {
  std::string text, why;
};

// Each text is refused by decode, for the reason given.
void expect_refused(bool (*decode)(const std::string&, std::string*, std::string*),
                    const std::vector<Refusal>& cases) {
  // Both the false return and the exact message are checked, so changing the wording or the
  // reported offset of a decoder error breaks these tests.
  for (const Refusal& c : cases) {
    std::string out, error;
    EXPECT_FALSE(decode(c.text, &out, &error)) << c.text;
    EXPECT_EQ(error, c.why) << c.text;
  }
}

}  // namespace

// Each byte that is unsafe in a token, and '~' itself, becomes '~' plus two upper-case hex digits;
// the empty string becomes a lone "~". For example "BRK.A" keeps B, R, K and A and turns '.'
// (0x2E) into "~2E", giving "BRK~2EA".
TEST(SubjectToken, EncodesTheTable) {
  struct Case {
    std::string bytes, token;
  } cases[] = {
      {"IBM", "IBM"},
      {"", "~"},
      {"BRK.A", "BRK~2EA"},
      {"*", "~2A"},
      {">", "~3E"},
      {"A B", "A~20B"},
      {"\t\n\r\v\f", "~09~0A~0D~0B~0C"},
      {std::string("\0x", 2), "~00x"},
      {"\x1f\x7f", "~1F~7F"},
      {"~", "~7E"},
      {"~~", "~7E~7E"},
      {"\xc3\xa9t\xc3\xa9", "~C3~A9t~C3~A9"},  // UTF-8 "été"
      {"\xff", "~FF"},
      {"EUR=/-_+!#$%&'()^@", "EUR=/-_+!#$%&'()^@"},  // printable, not reserved: as they are
  };
  // Each case checks both directions: the encoding must be exactly the given token, and decoding
  // that token must give the original bytes back.
  for (const Case& c : cases) {
    EXPECT_EQ(encode_token(c.bytes), c.token);
    std::string back, error;
    ASSERT_TRUE(decode_token(c.token, &back, &error)) << c.token << ": " << error;
    EXPECT_EQ(back, c.bytes) << c.token;
  }
}

TEST(SubjectToken, RandomBytesRoundTrip) {
  // The fixed seed keeps the 2000 random inputs the same on every run, so a failing input can be
  // reproduced.
  std::mt19937 rng(31);
  for (int i = 0; i < 2000; ++i) {
    const std::string bytes = random_bytes(&rng, 23);
    const std::string token = encode_token(bytes);
    // token_safe also refuses an empty token, so an empty input must come back as a nonempty
    // token, the lone "~".
    EXPECT_TRUE(token_safe(token)) << token;
    std::string back, error;
    ASSERT_TRUE(decode_token(token, &back, &error)) << token << ": " << error;
    EXPECT_EQ(back, bytes);
  }
}

// Decoding accepts only the spelling encode_token produces, so each byte string has exactly one
// token. Errors give the fault and the zero-based offset of the escape or byte: in "ab~" the '~'
// sits at offset 2 with no digits after it, hence "escape cut short at 2".
TEST(SubjectToken, RefusesWhatIsNotCanonical) {
  expect_refused(
      decode_token,
      {
          {"", "empty token"},
          {"~7", "escape cut short at 0"},
          {"ab~", "escape cut short at 2"},
          {"~7E~", "escape cut short at 3"},
          {"~~4", "escape without two upper-case hex digits at 0"},
          {"~2e", "escape without two upper-case hex digits at 0"},  // a second spelling of '.'
          {"~G0", "escape without two upper-case hex digits at 0"},
          {"~41", "needless escape of byte 0x41 at 0"},  // 'A' stands for itself
          {"A~3D", "needless escape of byte 0x3D at 1"},
          {"A.B", "unescaped byte 0x2E at 1"},
          {"A B", "unescaped byte 0x20 at 1"},
          {"*", "unescaped byte 0x2A at 0"},
          {">", "unescaped byte 0x3E at 0"},
          {"\xc3\xa9", "unescaped byte 0xC3 at 0"},
          {std::string("a\0", 2), "unescaped byte 0x00 at 1"},
      });
}

// A subject is the prefix followed by the encoded service and the encoded key as two more tokens.
// The prefix may itself hold dots, as "site.feed" shows, but the service and key never add one
// because '.' is escaped. An empty service and key each become "~", giving "kvn.~.~".
TEST(RecordSubject, BuildsAndParsesSubjects) {
  struct Case {
    std::string prefix, service, key, subject;
  } cases[] = {
      {"kvn", "KVN1", "IBM", "kvn.KVN1.IBM"},
      {"kvn", "KVN1", "BRK.A", "kvn.KVN1.BRK~2EA"},
      {"kvn", "", "", "kvn.~.~"},
      {"kvn", "A B", "x>y", "kvn.A~20B.x~3Ey"},
      {"site.feed", "S", "K", "site.feed.S.K"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_subject(c.prefix, c.service, c.key), c.subject);
    std::string service, key, error;
    ASSERT_TRUE(parse_record_subject(c.prefix, c.subject, &service, &key, &error))
        << c.subject << ": " << error;
    EXPECT_EQ(service, c.service);
    EXPECT_EQ(key, c.key);
  }
  // The default prefix is pinned, so changing it changes every subject on the bus.
  EXPECT_EQ(DEFAULT_SUBJECT_PREFIX, std::string("kvn"));
}

// The prefix must be followed by a dot, so "kvnA.B.C" is refused although it begins with "kvn".
// After it, the service runs to the next dot and the rest is the key, so a fourth token shows up
// as an unescaped '.' at offset 1 of the key "B.C". Token errors carry "service token: " or "key
// token: " before the decoder's message.
TEST(RecordSubject, RefusesOtherSubjects) {
  struct Case {
    std::string subject, why;
  } cases[] = {
      {"kvn", "subject does not start with kvn."},
      {"kvx.A.B", "subject does not start with kvn."},
      {"kvnA.B.C", "subject does not start with kvn."},
      {"kvn.A", "subject has no key token"},
      {"kvn..B", "service token: empty token"},
      {"kvn.A.", "key token: empty token"},
      {"kvn.A.B.C", "key token: unescaped byte 0x2E at 1"},
      {"kvn.*.B", "service token: unescaped byte 0x2A at 0"},
      {"kvn.A.~4", "key token: escape cut short at 0"},
  };
  for (const Case& c : cases) {
    std::string service, key, error;
    EXPECT_FALSE(parse_record_subject("kvn", c.subject, &service, &key, &error)) << c.subject;
    EXPECT_EQ(error, c.why) << c.subject;
  }
}

// A prefix is one or more nonempty dot-separated tokens of letters, digits, '-' and '_'; empty
// tokens, leading or trailing dots, wildcards, spaces and non-ASCII bytes are refused.
TEST(RecordSubject, PrefixesOfPlainTokens) {
  for (const char* good : {"kvn", "site.kvn", "a-b_c.D9"})
    EXPECT_TRUE(valid_subject_prefix(good)) << good;
  for (const char* bad : {"", ".", "kvn.", ".kvn", "a..b", "kvn.*", "kvn.>", "a b", "\xc3\xa9"})
    EXPECT_FALSE(valid_subject_prefix(bad)) << bad;
}

// Bucket keys escape with '=' instead of '~': a byte outside letters, digits and "-_/=." becomes
// '=' plus two upper-case hex digits, and '=' itself is escaped too. The '~' of "BRK~2EA" thus
// becomes "=7E", giving "BRK=7E2EA", and "EUR=" becomes "EUR=3D", while '/', '-', '_' and '.' stay
// as they are.
TEST(BucketKey, EscapesWhatBucketKeysCannotHold) {
  struct Case {
    std::string subject, key;
  } cases[] = {
      {"kvn.KVN1.IBM", "kvn.KVN1.IBM"},
      {"kvn.KVN1.BRK~2EA", "kvn.KVN1.BRK=7E2EA"},
      {"kvn.~.~", "kvn.=7E.=7E"},
      {"kvn.S.EUR=", "kvn.S.EUR=3D"},
      {"kvn.S.a!b#c/d-e_f", "kvn.S.a=21b=23c/d-e_f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bucket_key(c.subject), c.key);
    std::string back, error;
    ASSERT_TRUE(subject_of_bucket_key(c.key, &back, &error)) << c.key << ": " << error;
    EXPECT_EQ(back, c.subject);
  }
  // Every record's subject has a bucket key of the allowed bytes only, and
  // back.
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    // The random service and key go through record_subject first, so bucket_key is tested on the
    // subjects encoding can actually produce.
    const std::string subject =
        record_subject("kvn", random_bytes(&rng, 5), random_bytes(&rng, 19));
    const std::string k = bucket_key(subject);
    for (const char c : k)
      EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || strchr("-_/=.", c)) << k;
    std::string back, error;
    ASSERT_TRUE(subject_of_bucket_key(k, &back, &error)) << k << ": " << error;
    EXPECT_EQ(back, subject);
  }
}

// As with tokens, only the canonical spelling passes: a short or lower-case escape, an escape of a
// byte that needs none, and a raw byte that must be escaped, such as a subject's '~', are each
// refused with their offset.
TEST(BucketKey, RefusesWhatIsNotCanonical) {
  expect_refused(subject_of_bucket_key,
                 {
                     {"", "empty key"},
                     {"a=7", "escape cut short at 1"},
                     {"a=2e", "escape without two upper-case hex digits at 1"},
                     {"a=41", "needless escape of byte 0x41 at 1"},
                     {"a~2E", "unescaped byte 0x7E at 1"},
                     {"a b", "unescaped byte 0x20 at 1"},
                 });
}
