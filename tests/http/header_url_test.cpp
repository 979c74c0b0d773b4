// HTTP header lines (case-insensitive index, append and set, the size
// bound, the text codec) and the URL model.
#include <tavo/HttpHeader2>
#include <tavo/detail/HttpUrl>

#include <sstream>
#include <string>
#include <vector>

#include "../logger/log_fixture.h"

namespace KVN {
namespace {

// Deriving from LogFixture gives these tests path() and read_file(), which the malformed-header
// test uses to open a log and read back the parser's complaint.
class HttpHeaderTest : public LogFixture {};

// Serializes into a buffer of exactly serialize_size() bytes and checks that the reported length
// excludes the terminating NUL. For an empty header the size is 1 and n comes back as 0.
std::string written(const HttpHeader2& h) {
  // The '?' fill makes any byte that serialize fails to write show up in the result.
  std::string out(h.serialize_size(), '?');
  // Presetting n to 99 makes the length check fail if serialize never writes it.
  size_t n = 99;
  EXPECT_EQ(h.serialize(&out[0], &n), 0);
  EXPECT_EQ(n + 1, h.serialize_size());
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

TEST_F(HttpHeaderTest, NamesAreOneLineWhateverTheirCase) {
  HttpHeader2 h;
  EXPECT_EQ(written(h), "");
  // The second set names the same line in another case, so it replaces the value and keeps the
  // first spelling, "Content-Type".
  h.set("Content-Type", "a").set("content-type", "text/plain");
  EXPECT_TRUE(h.exists("CONTENT-TYPE"));
  EXPECT_EQ(written(h), "Content-Type: text/plain\r\n");

  // append returns the header, so the size can be read in the same expression, after "Accept:
  // a\r\n" exists.
  const size_t before = h.append("Accept", "a").serialize_size();
  h.append("ACCEPT", "b");
  // Appending to an existing name adds ",b" to that line rather than a new line: "Accept: a"
  // becomes "Accept: a,b", two bytes longer.
  EXPECT_EQ(h.serialize_size(), before + 2);
  // The index is case-insensitive, so a lower-case lookup finds the "Accept" line.
  EXPECT_EQ(h.get<std::string>("accept"), "a,b");
  EXPECT_EQ(written(h), "Content-Type: text/plain\r\nAccept: a,b\r\n");

  // Replacing a value keeps the line's place and spelling; sizes follow.
  h.set("content-TYPE", 42);
  EXPECT_EQ(written(h), "Content-Type: 42\r\nAccept: a,b\r\n");
  // get<int> parses the stored text "42".
  EXPECT_EQ(h.get<int>("Content-Type"), 42);
  int v = 0;
  // The pointer form reports a missing name by returning false.
  EXPECT_FALSE(h.get("Missing", &v));
  // The default is returned only because the name is absent.
  EXPECT_EQ(h.get<int>("Missing", 7), 7);
  // Without a default, a missing name yields an empty string.
  EXPECT_EQ(h.get<std::string>("Missing"), "");

  h.erase("accept");
  EXPECT_FALSE(h.exists("Accept"));
  EXPECT_EQ(written(h), "Content-Type: 42\r\n");

  // Copies have their own index over their own lines.
  HttpHeader2 copy(h);
  h.clear();
  // A cleared header still serializes the NUL terminator, so its size is 1.
  EXPECT_EQ(h.serialize_size(), 1u);
  copy.set("content-type", "x");
  EXPECT_EQ(written(copy), "Content-Type: x\r\n");
  // Assigning and then self-assigning must leave h with a working index; the append below finds
  // the existing line and joins "y" to it.
  h = copy;
  h = h;
  h.append("Content-Type", "y");
  EXPECT_EQ(written(h), "Content-Type: x,y\r\n");
  // Changes to h after the assignment do not reach copy.
  EXPECT_EQ(written(copy), "Content-Type: x\r\n");

  std::ostringstream os;
  // Stream output ends each line with "\n" instead of "\r\n".
  os << h;
  EXPECT_EQ(os.str(), "Content-Type: x,y\n");
}

// rc 0 means the blank line ending the header was read and 1 means the text ran out first.
// consumed counts whole lines only, blank line included, so "A: 1\r\nB:2\r\n\r\nbody" gives 6 + 5
// + 2 = 13 and the body is left alone.
TEST_F(HttpHeaderTest, ReadsLinesUpToTheBlankLine) {
  struct Case {
    std::string text;
    int rc;
    size_t consumed;
    std::vector<HttpHeader2::Line> lines;
  };
  // In "A: 1\r\nB:" the unfinished line is not consumed, so consumed stays 6. The two Set-Cookie
  // lines merge into "x,y" with 15 + 15 + 2 = 32 bytes consumed.
  const Case cases[] = {
      {"A: 1\r\nB:2\r\n\r\nbody", 0, 13, {{"A", "1"}, {"B", "2"}}},
      {"A: 1\r\nB:", 1, 6, {{"A", "1"}}},
      {"A: 1\r\n", 1, 6, {{"A", "1"}}},
      {"", 1, 0, {}},
      {"\r\n", 0, 2, {}},
      {"Set-Cookie: x\r\nset-cookie: y\r\n\r\n", 0, 32, {{"Set-Cookie", "x,y"}}},
      // Blanks after the ':' go, trailing ones stay; an empty value is a value.
      {"X-A:   v  \r\nE:\r\n\r\n", 0, 18, {{"X-A", "v  "}, {"E", ""}}},
      // The name is taken as written, up to the first ':'.
      {" N :a:b\r\n\r\n", 0, 11, {{" N ", "a:b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpHeader2 h;
    // Presetting 99 shows that consumed is written on every path, even for empty input, where it
    // becomes 0.
    size_t consumed = 99;
    EXPECT_EQ(h.deserialize(c.text.c_str(), &consumed), c.rc);
    EXPECT_EQ(consumed, c.consumed);
    // Lines are compared in iteration order, which follows the order of first appearance.
    EXPECT_EQ(std::vector<HttpHeader2::Line>(h.begin(), h.end()), c.lines);
  }
}

TEST_F(HttpHeaderTest, ALineWithoutColonIsMalformed) {
  // The log goes to a file so the parser's error message can be searched for after close.
  ASSERT_EQ(Logger::open(path("log"), false), 0);
  HttpHeader2 h;
  size_t consumed = 99;
  // With no ':' on the first line the result is -1 and nothing is consumed.
  EXPECT_EQ(h.deserialize("A 1\r\n", &consumed), -1);
  EXPECT_EQ(consumed, 0u);
  // The good first line counts toward consumed (6 bytes); parsing stops at the line without a
  // colon.
  EXPECT_EQ(h.deserialize("A: 1\r\nbad\r\n\r\n", &consumed), -1);
  EXPECT_EQ(consumed, 6u);
  Logger::close();
  EXPECT_NE(read_file(path("log")).find("Cannot deserialize HttpHeader2. Malformed header.\n"),
            std::string::npos);
  // The bounded form never reads past its length, terminator or not.
  const char text[] = {'A', ':', '1', '\r', '\n', '\r'};
  HttpHeader2 b;
  // The lone trailing '\r' does not complete a blank line within 6 bytes, so the header is
  // incomplete (1), with only "A:1\r\n" consumed.
  EXPECT_EQ(b.deserialize(text, sizeof text, &consumed), 1);
  EXPECT_EQ(consumed, 5u);
}

// Per case: the parts, whether the URL is absolute, and the rebuilt text. The user "u:p@" is
// dropped from both host and rebuilt text while the port stays in host. A missing path becomes
// "/", and a relative "a/b" gains a leading slash. The path keeps "%20" encoded while the fragment
// "f%41" comes back decoded as "fA". "//h/x" yields a host but no protocol, so it is not absolute
// and is rebuilt as "/x".
TEST(HttpUrlTest, SplitsAndRebuilds) {
  struct Case {
    const char* text;
    const char* protocol;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
    bool absolute;
    const char* rebuilt;
  };
  const Case cases[] = {
      {"sx://u:p@h:8443/a/b?x=1#top", "sx", "h:8443", "/a/b", "x=1", "top", true,
       "sx://h:8443/a/b?x=1#top"},
      {"a/b", "", "", "/a/b", "", "", false, "/a/b"},
      {"", "", "", "/", "", "", false, "/"},
      {"http://h", "http", "h", "/", "", "", true, "http://h/"},
      {"http://h?q", "http", "h", "/", "q", "", true, "http://h/?q"},
      {"https://h/p%20q#f%41", "https", "h", "/p%20q", "", "fA", true, "https://h/p%20q#fA"},
      {"//h/x", "", "h", "/x", "", "", false, "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const HttpUrl u(c.text);
    EXPECT_EQ(u.protocol(), c.protocol);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.query(), c.query);
    EXPECT_EQ(u.fragment(), c.fragment);
    EXPECT_EQ(u.absolute(), c.absolute);
    // The rebuilt text carries protocol and host only when the URL is absolute.
    EXPECT_EQ(u.to_string(), c.rebuilt);
  }
}

TEST(HttpUrlTest, SettersRebuildTheText) {
  HttpUrl u;
  // A default URL rebuilds as the root path.
  EXPECT_EQ(u.to_string(), "/");
  // Setters chain; the path "x" is stored with a leading slash, as the rebuilt "/x" shows.
  u.host("h:1").path("x").query("a=1").fragment("f");
  EXPECT_FALSE(u.absolute());  // a host without a protocol
  EXPECT_EQ(u.to_string(), "/x?a=1#f");
  // Adding a protocol to the existing host makes the URL absolute, so host and port now appear.
  u.protocol("https");
  EXPECT_EQ(u.to_string(), "https://h:1/x?a=1#f");
  // An empty query and a null fragment both remove their parts from the text.
  u.query("").fragment(nullptr).path("/y");
  EXPECT_EQ(u.to_string(), "https://h:1/y");
  // clear drops every part and leaves the path at "/".
  u.clear();
  EXPECT_EQ(u.to_string(), "/");
  EXPECT_EQ(u.path(), "/");
  EXPECT_TRUE(u.host().empty());
  // reset with a null pointer behaves like parsing empty text.
  u.reset(nullptr);
  EXPECT_EQ(u.to_string(), "/");
}

}  // namespace
}  // namespace KVN
