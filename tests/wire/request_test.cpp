// RT_Request: construction and set_key's service prefix, hand-written golden
// bodies of every request type in both encodings, the decoders' rejection of
// short, long, truncated and miscounted bodies with their logs, bulk key lists
// and their split, the printed forms (tokens by size only) and copies.
#include <tavo/detail/RT_Request>
#include <tavo/detail/rt_errno>
#include <tavo/private/RT_Request>

#include <gtest/gtest.h>

#include "wire_util.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace KVN {
namespace {

typedef RT_Request R;

// Everything either encoding carries, as one comparable text.
std::string contents(const RT_Request& r) {
  // The tag list is printed with a comma after each tag, so an empty list reads "tags=" and {7, 9}
  // reads "tags=7,9,". Each getter called with &n gives a pointer and a length, so texts holding
  // NULs are compared in full.
  std::string s = "tag=" + std::to_string(r.get_tag()) + " tags=";
  for (int t : r.tags()) s += std::to_string(t) + ",";
  int n;
  s += " type=" + std::to_string(r.get_type()) + " sym=" + std::to_string(r.get_symbol_type());
  const char* p = r.get_service(&n);
  s += " svc=" + std::string(p, n);
  p = r.get_key(&n);
  s += " key=" + std::string(p, n);
  p = r.get_options(&n);
  s += " opt=" + std::string(p, n);
  p = r.get_auth(&n);
  s += " auth=" + std::string(p, n);
  return s;
}

std::string printed(const RT_Request& r) {
  std::ostringstream os;
  os << r;
  return os.str();
}

// ext selects deserialize_ext (third argument 1) instead of deserialize. Both return 0 on success,
// and the tests below check RT_E_PROTOCOL or RT_E_INVAL on failure.
int decode(RT_Request& r, const Bytes& b, bool ext) {
  const unsigned int n = static_cast<unsigned int>(b.size());
  return ext ? r.deserialize_ext(b.data(), n, 1) : r.deserialize(b.data(), n);
}

TEST(Request, Construction) {
  const RT_Request def;
  // A default request has tag -1, type 1 (the watch type in the golden bodies), symbol type 0, no
  // tags and empty texts.
  EXPECT_EQ(contents(def), "tag=-1 tags= type=1 sym=0 svc= key= opt= auth=");
  EXPECT_FALSE(def.is_snapshot());
  EXPECT_FALSE(def.rep->bypass_filters());

  const RT_Request snap("SVC", "IBM", true, R::SYMBOL_TYPE_ISIN, "o", "t");
  // The snapshot flag gives type 2, and SYMBOL_TYPE_ISIN prints as 3.
  EXPECT_EQ(contents(snap), "tag=-1 tags= type=2 sym=3 svc=SVC key=IBM opt=o auth=t");
  EXPECT_TRUE(snap.is_snapshot());
  // The key's service prefix wins over the service argument.
  const RT_Request prefixed("SVC", "OTHER::IBM", false, R::SYMBOL_TYPE_NATIVE, nullptr, nullptr);
  EXPECT_EQ(contents(prefixed), "tag=-1 tags= type=1 sym=1 svc=OTHER key=IBM opt= auth=");

  // The type-first constructor takes service, key, options and auth in that order. A login is type
  // 4.
  const RT_Request login(R::REQUEST_TYPE_LOGIN, "LOGIN", "user", "opts", "secret");
  EXPECT_EQ(contents(login), "tag=-1 tags= type=4 sym=0 svc=LOGIN key=user opt=opts auth=secret");
  EXPECT_FALSE(login.is_snapshot());
}

// set_key splits at the first "::". The part before it becomes the service, even when that part is
// empty, and the rest becomes the key. A single colon, or no "::" at all, leaves the service as
// set, and "A:::B" splits into "A" and ":B".
TEST(Request, SetKeyTakesTheServicePrefix) {
  const struct {
    const char* key;
    const char* service;
    const char* expect_service;
    const char* expect_key;
  } cases[] = {
      {"ABC::DEF", "S", "ABC", "DEF"},
      {"A:B", "S", "S", "A:B"},
      {"::X", "S", "", "X"},
      {"A::B::C", "S", "A", "B::C"},
      {"X::", "S", "X", ""},
      {"PLAIN", "S", "S", "PLAIN"},
      {":", "S", "S", ":"},
      {"A:::B", "S", "A", ":B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    RT_Request r;
    r.set_service(c.service).set_key(c.key);
    EXPECT_STREQ(r.get_service(), c.expect_service);
    EXPECT_STREQ(r.get_key(), c.expect_key);
  }
  // The counted form takes exactly len bytes, NULs included, and looks for
  // "::" only inside them.
  RT_Request r;
  // Length 3 takes "A\0B", which holds no "::", so the service stays "S" and get_key reports 3
  // bytes.
  r.set_service("S").set_key("A\0B::C", 3);
  int n = 0;
  r.get_key(&n);
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(r.get_service(), "S");
  // Cutting "AB::C" at 3 bytes gives "AB:". The "::" crosses the cut, so there is no split.
  r.set_key("AB::C", 3);
  EXPECT_STREQ(r.get_key(), "AB:");
}

TEST(Request, GoldenBodies) {
  struct Case {
    const char* what;
    RT_Request req;
    bool ext;
    Bytes body;
  };
  std::vector<Case> cases;
  // The bytes show the standard layout: a 4-byte tag, a type byte and a symbol-type byte, then
  // service, key, options and auth, each as a 16-bit length followed by its bytes. Here the tag is
  // -1 (ff ff ff ff), the type 1 and the symbol type 1.
  cases.push_back({"watch SVC IBM native", RT_Request("SVC", "IBM", false, R::SYMBOL_TYPE_NATIVE),
                   false,
                   wire({0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 0, 3, "SVC", 0, 3, "IBM", 0, 0, 0, 0})});
  {
    RT_Request r("S", "K", true, R::SYMBOL_TYPE_SEDOL, "opt", "tk");
    r.rep->tag = 0x01020304;
    cases.push_back({"snapshot with options and token", r, false,
                     wire({1, 2, 3, 4, 2, 4, 0, 1, 'S', 0, 1, 'K', 0, 3, "opt", 0, 2, "tk"})});
  }
  {
    RT_Request r;
    r.set_type(R::REQUEST_TYPE_CANCEL);
    r.rep->tag = 7;
    // A cancel with four empty texts is 4 + 1 + 1 + 4 * 2 = 14 bytes, the smallest standard body
    // in this file.
    cases.push_back({"cancel", r, false, wire({0, 0, 0, 7, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
  }
  {
    // Login tokens are raw bytes.
    RT_Request r(R::REQUEST_TYPE_LOGIN, "LOGIN", "u", "", "");
    // The counted set_auth keeps the NUL and 0xFF bytes, which go on the wire after the length 00
    // 03.
    r.set_auth("\x00\xFF\x01", 3);
    r.rep->tag = -5;
    cases.push_back(
        {"login", r, false,
         wire({0xFF, 0xFF, 0xFF, 0xFB, 4, 0, 0, 5, "LOGIN", 0, 1, 'u', 0, 0, 0, 3, 0, 0xFF, 1})});
  }
  {
    RT_Request r(R::REQUEST_TYPE_LOGOUT, "", "", "", "");
    r.rep->tag = 256;
    cases.push_back({"logout", r, false, wire({0, 0, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
  }
  {
    RT_Request r("SVC", "A,B", false, R::SYMBOL_TYPE_CUSIP, "o", nullptr);
    r.tags() = {7, 9};
    r.rep->tag = 1234;  // not part of the extended body
    // The bytes show the extended layout: a 4-byte tag count (2), each tag as 4 bytes (7, 9),
    // type, symbol type, a 16-bit service, a 4-byte key length with the key, then 16-bit options
    // and auth. The request's own tag 1234 does not appear. Both cases here have a comma in the
    // key and expect is_extended_req to be true.
    cases.push_back(
        {"bulk watch", r, true, wire({0, 0, 0,     2, 0, 0, 0, 7,     0, 0, 0,   9, 1, 2,
                                      0, 3, "SVC", 0, 0, 0, 3, "A,B", 0, 1, 'o', 0, 0})});
  }
  {
    RT_Request r(R::REQUEST_TYPE_SNAP, "X", ",", "", "a");
    r.tags() = {-1};
    cases.push_back({"bulk snapshot of one comma", r, true,
                     wire({0,   0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0,  1,
                           'X', 0, 0, 0, 1,    ',',  0,    0,    0, 1, 'a'})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.req.is_extended_req(), c.ext);
    EXPECT_EQ(c.req.size(), c.body.size());
    EXPECT_EQ(hex(encode(c.req)), hex(c.body));
    RT_Request back;
    // The extended decoder does not set the single tag, so back is given the original one
    // beforehand to let contents match.
    if (c.ext) back.rep->tag = c.req.get_tag();  // left alone by the extended decoder
    ASSERT_EQ(decode(back, c.body, c.ext), 0);
    std::string expect = contents(c.req);
    // After a standard decode, tags() holds the one tag read, e.g. "tags=1234,", so the expected
    // text is patched to match.
    if (!c.ext)  // a standard body also sets the tag list to the single tag
      expect.replace(expect.find(" tags="), 6, " tags=" + std::to_string(c.req.get_tag()) + ",");
    EXPECT_EQ(contents(back), expect);
    EXPECT_EQ(hex(encode(back)), hex(c.body));
  }
}

TEST(Request, ExtendedSizeAndLongKeyList) {
  RT_Request r("S", "A,B", false);
  r.tags() = {1, 2, 3};
  // There are 16 fixed bytes (count 4, type 1, symbol 1, service length 2, key length 4, options
  // 2, auth 2), 4 per tag, plus "S" and "A,B": 16 + 12 + 1 + 3 = 32.
  EXPECT_EQ(r.size(), 16u + 4 * 3 + 1 + 3);
  // A key list longer than 16 bits can state still travels extended.
  std::string keys;
  while (keys.size() < 70000) keys += "SYMBOL,";
  // The key list is over 70000 bytes. Only the extended 4-byte key length can state that.
  r.set_key(keys.c_str());
  const Bytes body = encode(r);
  ASSERT_EQ(body.size(), r.size());
  RT_Request back;
  ASSERT_EQ(decode(back, body, true), 0);
  EXPECT_EQ(std::string(back.get_key()), keys);
  EXPECT_EQ(back.tags(), (std::vector<int>{1, 2, 3}));
}

// Each case either has a comma key with no tags or has a text over 65535 bytes in a 16-bit slot.
// serialize must return RT_E_INVAL, set written to 0 and leave the 0xEE sentinel bytes untouched.
TEST(Request, SerializeRefusesWhatItCannotEncode) {
  const std::string big(65536, 's');
  struct Case {
    const char* what;
    RT_Request req;
  };
  std::vector<Case> cases;
  cases.push_back({"extended without tags", RT_Request("S", "A,B")});
  RT_Request r("S", "K");
  r.set_service(big.c_str());
  cases.push_back({"service", r});
  // Reassigning r starts each case from a fresh request, so exactly one text is oversized at a
  // time.
  r = RT_Request("S", "K");
  r.set_key(big.c_str());
  cases.push_back({"standard key", r});
  r = RT_Request("S", "K");
  r.set_options(big.c_str());
  cases.push_back({"options", r});
  r = RT_Request("S", "A,B");
  r.tags() = {1, 2};
  r.set_auth(big.c_str());
  cases.push_back({"extended token", r});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(c.req.size() + 8, 0xEE);
    unsigned int written = 99;
    EXPECT_EQ(c.req.serialize(out.data(), &written), RT_E_INVAL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(out, Bytes(out.size(), 0xEE));
  }
}

TEST(Request, CopiesAreIndependent) {
  RT_Request a("S", "K", false, R::SYMBOL_TYPE_NATIVE, "o", "t");
  a.tags() = {4};
  a.rep->bypass_filters(true);
  RT_Request b(a);
  EXPECT_EQ(contents(b), contents(a));
  EXPECT_TRUE(b.rep->bypass_filters());
  // The copy has its own rep and carries the bypass_filters flag, so edits to b's key and tags do
  // not reach a.
  EXPECT_NE(a.rep.get(), b.rep.get());
  b.set_key("Z").tags().push_back(5);
  EXPECT_STREQ(a.get_key(), "K");
  EXPECT_EQ(a.tags().size(), 1u);
  RT_Request c;
  // Assignment also gives c separate state: changing b's auth afterwards leaves c with "t" and the
  // key "Z" it had when assigned.
  c = b;
  b.set_auth("other");
  EXPECT_STREQ(c.get_auth(), "t");
  EXPECT_STREQ(c.get_key(), "Z");
}

TEST(Request, KeyLists) {
  RT_Request r("S", "A,B");
  std::vector<std::string> symbols = {"stale"};
  r.set_key(" A , ,B,,C, ");
  // decode_key replaces the old contents of symbols. It splits on commas, trims spaces and drops
  // empty entries, so " A , ,B,,C, " becomes A, B, C.
  EXPECT_EQ(r.decode_key(symbols), 0);
  EXPECT_EQ(symbols, (std::vector<std::string>{"A", "B", "C"}));
  r.set_key("solo");
  EXPECT_EQ(r.decode_key(symbols), 0);
  EXPECT_EQ(symbols, (std::vector<std::string>{"solo"}));

  // encode_key joins the symbols with commas. A single symbol leaves the request standard, and two
  // or more make it extended.
  EXPECT_EQ(r.encode_key({"X"}), 0);
  EXPECT_STREQ(r.get_key(), "X");
  EXPECT_FALSE(r.is_extended_req());
  EXPECT_EQ(r.encode_key({"X", " Y", ""}), 0);  // symbols are joined unchanged
  EXPECT_STREQ(r.get_key(), "X, Y,");
  EXPECT_TRUE(r.is_extended_req());
}

TEST(Request, SplitIntoSingleRequests) {
  RT_Request bulk(R::REQUEST_TYPE_SNAP, "SVC", "", "opt", "tok");
  ASSERT_EQ(bulk.encode_key({"a", "b", "other::c"}), 0);
  bulk.set_symbol_type(R::SYMBOL_TYPE_ISIN);
  bulk.rep->bypass_filters(true);
  std::vector<std::string> keys;
  ASSERT_EQ(bulk.decode_key(keys), 0);

  std::vector<RT_Request> reqs(1);
  // split replaces reqs (one element in, three out) with one request per key. Each takes the
  // bulk's type, options and auth. A "svc::key" key sets its own service, and bypass_filters is
  // not copied.
  ASSERT_EQ(bulk.split(keys, reqs), 0);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(contents(reqs[0]), "tag=-1 tags= type=2 sym=0 svc=SVC key=a opt=opt auth=tok");
  EXPECT_EQ(contents(reqs[2]), "tag=-1 tags= type=2 sym=0 svc=other key=c opt=opt auth=tok");
  EXPECT_FALSE(reqs[1].rep->bypass_filters());

  bulk.tags() = {7, 9, 11};
  // When the tag list is as long as the key list, each request takes the tag at its position, e.g.
  // 7, 9, 11. Without a list, each request keeps tag -1.
  ASSERT_EQ(bulk.split(keys, reqs), 0);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].get_tag(), 7);
  EXPECT_EQ(reqs[1].get_tag(), 9);
  EXPECT_EQ(reqs[2].get_tag(), 11);
  EXPECT_STREQ(reqs[1].get_key(), "b");

  // Two tags for three keys is a caller error: nothing is split.
  bulk.tags() = {7, 9};
  // Besides RT_E_INVAL, reqs is left empty rather than holding the previous split.
  EXPECT_EQ(bulk.split(keys, reqs), RT_E_INVAL);
  EXPECT_TRUE(reqs.empty());
}

// Tokens print only as "{OPAQUE sz=N}" with their byte count: "secret" gives 6, "pass" 4, "tk" 2.
// A cancel prints only its tag, and type 9 prints as UNKNOWN with service, key, token and options.
TEST(Request, PrintedForms) {
  const struct {
    const char* what;
    RT_Request req;
    const char* text;
  } cases[] = {
      {"watch", RT_Request("SVC", "IBM"), "REQ(T:-1 K:IBM S:SVC snap:0)"},
      {"snapshot with options and token",
       RT_Request("SVC", "IBM", true, R::SYMBOL_TYPE_UNKNOWN, "o=1", "secret"),
       "REQ(T:-1 K:IBM S:SVC snap:1 o:o=1 a:{OPAQUE sz=6})"},
      {"cancel", RT_Request(R::REQUEST_TYPE_CANCEL, "S", "K", "", "x"), "CXL(-1)"},
      {"login", RT_Request(R::REQUEST_TYPE_LOGIN, "LOGIN", "user", "opt", "pass"),
       "LOGIN(LOGIN,user,AUTH:{OPAQUE sz=4},opt)"},
      {"logout", RT_Request(R::REQUEST_TYPE_LOGOUT, "LOGIN", "user", "", "pass"),
       "LOGOUT(LOGIN,user,{OPAQUE sz=4},)"},
      {"unknown type", RT_Request(static_cast<R::ReqType>(9), "S", "K", "o", "tk"),
       "UNKNOWN(S,K,{OPAQUE sz=2},o)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printed(c.req), c.text);
  }
}

typedef WireLog RequestDecode;

TEST_F(RequestDecode, ShortBodies) {
  // 13 bytes is one short of the 14-byte minimum, and both decoders log the same message for it.
  const Bytes body = wire({0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0});  // 13 bytes
  for (bool ext : {false, true}) {
    SCOPED_TRACE(ext ? "extended" : "standard");
    RT_Request r;
    EXPECT_EQ(decode(r, body, ext), RT_E_PROTOCOL);
    EXPECT_TRUE(has_entry("ERROR", "Parse overflow req must be >= 13 bytes", &body));
    // A null source gives RT_E_INVAL, not RT_E_PROTOCOL, whatever length is passed.
    EXPECT_EQ(r.deserialize(nullptr, 20), RT_E_INVAL);
  }
  int error = 0;
  // The decoding constructor reports through error. A negative length is rejected as
  // RT_E_PROTOCOL.
  RT_Request from_ctor(body.data(), -1, &error);
  EXPECT_EQ(error, RT_E_PROTOCOL);
  const Bytes good = wire({0, 0, 0, 3, 2, 0, 0, 1, 'S', 0, 1, 'K', 0, 0, 0, 0});
  RT_Request decoded(good.data(), static_cast<int>(good.size()), &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(contents(decoded), "tag=3 tags=3, type=2 sym=0 svc=S key=K opt= auth=");
}

TEST_F(RequestDecode, MalformedStandardBodies) {
  const Bytes good = wire({0, 0, 0, 3, 1, 0, 0, 1, 'S', 0, 1, 'K', 0, 0, 0, 0});
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes past_end = good;
  // Byte 7 is the low byte of the service length. 200 is far more than the 8 bytes that follow it.
  past_end[7] = 200;  // the service length runs past the body
  for (const Bytes& body : {trailing, past_end}) {
    SCOPED_TRACE(hex(body));
    RT_Request r;
    EXPECT_EQ(decode(r, body, false), RT_E_PROTOCOL);
    EXPECT_TRUE(has_entry("ERROR", "RT_Request. Protocol error!!", &body));
  }
  // Every shorter prefix: rejected, never read past (exact-size copies). This
  // includes bodies that stop at a text boundary (after the key, after the
  // options): the missing texts are not taken as left unchanged.
  for (size_t len = 0; len < good.size(); ++len) {
    // The heap buffer is exactly len bytes, so any read past the cut falls outside the allocation.
    std::unique_ptr<unsigned char[]> cut(new unsigned char[len]);
    std::copy(good.begin(), good.begin() + len, cut.get());
    RT_Request r;
    EXPECT_EQ(r.deserialize(cut.get(), static_cast<unsigned int>(len)), RT_E_PROTOCOL) << len;
  }
}

TEST_F(RequestDecode, MalformedExtendedBodies) {
  // A 20-byte extended body whose tag count is 0. Setting the top byte to 0x80 makes the count
  // negative.
  const Bytes zero = wire({0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes negative = zero;
  negative[0] = 0x80;
  for (const Bytes& body : {zero, negative}) {
    RT_Request r;
    EXPECT_EQ(decode(r, body, true), RT_E_PROTOCOL);
    EXPECT_TRUE(has_entry("ERROR",
                          "Number of tags contained in the extended request should not be less "
                          "than or equal to zero",
                          &body));
  }
  // Counts whose tags cannot be in the body, up to the largest: rejected
  // before anything is sized from them.
  for (unsigned char top : {0x00, 0x7F}) {
    // The count is 5 or 0x7FFFFFFF while only 16 bytes follow. The preset tag list {42} shows that
    // tags() is left untouched.
    Bytes body = zero;
    body[0] = top;
    body[3] = top ? 0xFF : 5;
    RT_Request r;
    r.tags() = {42};
    EXPECT_EQ(decode(r, body, true), RT_E_PROTOCOL);
    EXPECT_TRUE(has_entry("ERROR", "RT_Request. Protocol error!!", &body));
    EXPECT_EQ(r.tags(), std::vector<int>{42});
  }
  RT_Request bulk("S", "A,B");
  bulk.tags() = {1, 2};
  const Bytes good = encode(bulk);
  Bytes trailing = good;
  trailing.push_back(0);
  RT_Request r;
  // A trailing byte after a valid extended body is rejected, and every shorter prefix is rejected
  // as well.
  EXPECT_EQ(decode(r, trailing, true), RT_E_PROTOCOL);
  EXPECT_TRUE(has_entry("ERROR", "RT_Request. Protocol error!!", &trailing));
  for (size_t len = 0; len < good.size(); ++len) {
    std::unique_ptr<unsigned char[]> cut(new unsigned char[len]);
    std::copy(good.begin(), good.begin() + len, cut.get());
    EXPECT_EQ(r.deserialize_ext(cut.get(), static_cast<unsigned int>(len), 1), RT_E_PROTOCOL)
        << len;
  }
}

TEST_F(RequestDecode, EmptyKeyListsAreRefused) {
  RT_Request r("S", "K");
  std::vector<std::string> symbols = {"stale"};
  // An empty symbol vector gives RT_E_PROTOCOL and leaves the key empty. Decoding that empty key
  // clears symbols. Splitting an empty list returns 0 but empties reqs. Each step logs its own
  // warning.
  EXPECT_EQ(r.encode_key({}), RT_E_PROTOCOL);
  EXPECT_STREQ(r.get_key(), "");
  EXPECT_TRUE(has_entry("WARN", "RT_Request. Trying to encode empty vector"));
  EXPECT_EQ(r.decode_key(symbols), RT_E_PROTOCOL);
  EXPECT_TRUE(symbols.empty());
  EXPECT_TRUE(has_entry("WARN", "RT_Request. Trying to decode empty key"));
  std::vector<RT_Request> reqs(2);
  EXPECT_EQ(r.split({}, reqs), 0);
  EXPECT_TRUE(reqs.empty());
  EXPECT_TRUE(has_entry("WARN", "No valid symbols to create requests."));
  // With true, the freelist size query returns 0 and logs that the freelist is not maintained on
  // Linux.
  EXPECT_EQ(RT_RequestRep::rep_freelist_total_size(true), 0u);
  EXPECT_TRUE(has_entry("WARN", "RT_Request freeList is not maintained on Linux"));
}

}  // namespace
}  // namespace KVN
