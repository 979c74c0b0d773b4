// HTTP request and response codec: what the writers produce and refuse, and
// the resumable readers fed whole, byte by byte and in random chunks, with
// chunked bodies, the header and body limits and malformed peer input.
#include <tavo/HttpRequest2>
#include <tavo/HttpResponse2>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../logger/log_fixture.h"

namespace KVN {
namespace {

class HttpCodecTest : public LogFixture {
 protected:
  // Opens the log; logged() closes it and gives what was written.
  void capture() { ASSERT_EQ(Logger::open(path("log"), false), 0); }
  std::string logged() {
    Logger::close();
    return read_file(path("log"));
  }
};

template <class Msg>
int write(const Msg& m, std::string* out) {
  std::string buf(m.approx_serialize_size(), '\xAA');
  size_t n = 0;
  const int rc = m.serialize(&buf[0], &n);
  if (rc == 0) {
    EXPECT_LT(n, buf.size());
    EXPECT_EQ(buf[n], '\0');
    out->assign(buf, 0, n);
  }
  return rc;
}

int write_request(const HttpRequest2& r, std::string* out, bool for_proxy = false) {
  std::string buf(r.approx_serialize_size(), '\xAA');
  size_t n = 0;
  const int rc = r.serialize(&buf[0], &n, for_proxy);
  if (rc == 0) {
    EXPECT_LT(n, buf.size());
    out->assign(buf, 0, n);
  }
  return rc;
}

HttpRequest2 get_request(const char* host, const char* path, HttpVersion v) {
  HttpRequest2 r;
  r.method(HTTPMETHOD_GET).version(v);
  r.url().host(host).path(path);
  return r;
}

TEST_F(HttpCodecTest, RequestWriterFraming) {
  std::string out;
  HttpRequest2 r = get_request("h", "/x", HTTPVERSION_11);
  ASSERT_EQ(write_request(r, &out), 0);
  EXPECT_EQ(out, "GET /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");

  r.version(HTTPVERSION_10);
  ASSERT_EQ(write_request(r, &out), 0);
  EXPECT_EQ(out, "GET /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n");

  // The fragment stays with the client; a proxy gets the absolute URL.
  r.version(HTTPVERSION_11).url().query("q=1").fragment("frag");
  r.header().set("X-A", "1");
  ASSERT_EQ(write_request(r, &out, true), 0);
  EXPECT_EQ(out, "GET http://h/x?q=1 HTTP/1.1\r\nX-A: 1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");

  // A POST with an empty body sends its query as the body...
  HttpRequest2 p = get_request("h", "/form", HTTPVERSION_11);
  p.method(HTTPMETHOD_POST).url().query("a=1&b=2");
  ASSERT_EQ(write_request(p, &out), 0);
  EXPECT_EQ(out, "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\na=1&b=2");
  // ...unless the header already states an empty body.
  p.header().set("Content-Length", 0);
  ASSERT_EQ(write_request(p, &out), 0);
  EXPECT_EQ(out, "POST /form?a=1&b=2 HTTP/1.1\r\nContent-Length: 0\r\nHost: h\r\n\r\n");

  // A body of its own, written after the header; the size bound holds for
  // every method name.
  HttpRequest2 b = get_request("host.example:8080", "/up", HTTPVERSION_11);
  b.set_content("abc", 3).append_content("de", 2);
  for (HttpMethod m : {HTTPMETHOD_PUT, HTTPMETHOD_OPTIONS, HTTPMETHOD_CONNECT}) {
    b.method(m);
    ASSERT_EQ(write_request(b, &out), 0);
    EXPECT_EQ(out.substr(out.size() - 9), "\r\n\r\nabcde");
  }
  std::ostringstream os;
  os << b << HttpRequest2();
  EXPECT_EQ(os.str().substr(0, 45), "CONNECT http://host.example:8080/up HTTP/1.1\n");
  EXPECT_NE(os.str().find("NO METHOD / NO VERSION\n"), std::string::npos);
}

TEST_F(HttpCodecTest, RequestWriterRefusals) {
  struct Case {
    HttpRequest2 r;
    bool for_proxy;
    std::string log;
  };
  std::vector<Case> cases;
  cases.push_back({HttpRequest2(), false, "Method has not been set."});
  cases.push_back({get_request("h", "/", HTTPVERSION_UNDEFINED), false,
                   "Cannot serialize HttpRequest2. Version has not been set."});
  cases.push_back({get_request("", "/", HTTPVERSION_11), false, "No host info provided."});
  cases.push_back({get_request("h", "/", HTTPVERSION_11), true, "Full url not given"});
  cases.back().r.url().protocol("");
  HttpRequest2 cl = get_request("h", "/", HTTPVERSION_11);
  cl.header().set("Content-Length", 5);
  cl.set_content("abcd", 4);
  cases.push_back({cl, false,
                   "Content-Length does not equal given content size. Content-Length = 5, given "
                   "content size = 4\n"});
  cl.header().set("Content-Length", "4x");
  cases.push_back({cl, false, "Content-Length = 4x, given content size = 4"});
  for (const Case& c : cases) {
    capture();
    std::string out = "untouched";
    EXPECT_EQ(write_request(c.r, &out, c.for_proxy), -1);
    EXPECT_EQ(out, "untouched");
    EXPECT_NE(logged().find(c.log), std::string::npos) << c.log;
  }
}

TEST_F(HttpCodecTest, ResponseWriter) {
  std::string out;
  HttpResponse2 r;
  r.header().set("Connection", "close");
  r.set_content("abc", 3);
  ASSERT_EQ(write(r, &out), 0);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc");
  r.header().erase("Connection");
  r.status(HTTPSTATUS_NOT_FOUND).reason("Not Found").version(HTTPVERSION_10);
  ASSERT_EQ(write(r, &out), 0);
  EXPECT_EQ(out, "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nabc");

  struct Bad {
    HttpResponse2 r;
    std::string log;
  };
  std::vector<Bad> bad;
  bad.push_back({HttpResponse2(), "Version has not been set."});
  bad.back().r.clear();
  bad.push_back({HttpResponse2(), "Status has not been set."});
  bad.back().r.status(HTTPSTATUS_UNDEFINED);
  bad.push_back({HttpResponse2(), "Reason has not been set."});
  bad.back().r.reason("");
  bad.push_back({HttpResponse2(),
                 "Content-Length does not equal given content size. Content-Length = 2, "
                 "given content size = 0\n"});
  bad.back().r.header().set("Content-Length", 2);
  for (const Bad& b : bad) {
    capture();
    EXPECT_EQ(write(b.r, &out), -1);
    const std::string log = logged();
    EXPECT_NE(log.find("Cannot serialize HttpResponse2. " + b.log), std::string::npos) << log;
  }
}

// What a caller of a resumable reader does: keeps what the reader did not
// use, adds the next piece, calls again. Returns the last result (the
// message stays in *msg).
template <class Msg, class Read>
int feed(Msg* msg, const std::string& input, const std::vector<size_t>& pieces, Read read,
         size_t* left = nullptr) {
  std::string buf;
  size_t pos = 0;
  int rc = 1;
  for (size_t i = 0; pos < input.size(); ++i) {
    const size_t n =
        std::min(pieces.empty() ? input.size() : pieces[i % pieces.size()], input.size() - pos);
    buf.append(input, pos, n);
    pos += n;
    size_t used = 0;
    rc = read(*msg, buf, &used);
    EXPECT_LE(used, buf.size());
    buf.erase(0, used);
    if (rc <= 0) break;
  }
  if (left) *left = buf.size() + (input.size() - pos);
  return rc;
}

int read_rsp(HttpResponse2& r, const std::string& b, size_t* used) {
  return r.deserialize(b.c_str(), b.size(), used);
}
int read_req(HttpRequest2& r, const std::string& b, size_t* used) {
  return r.deserialize(b.c_str(), b.size(), used);
}

struct Whole {
  int rc;
  std::string body;
  size_t left;
};

// Reads input whole, byte by byte and in random chunks: every way gives the
// same result, body and leftover.
template <class Msg, class Read>
Whole read_every_way(const std::string& input, Read read) {
  Msg whole;
  Whole w;
  w.rc = feed(&whole, input, {}, read, &w.left);
  w.body.assign(whole.content(), whole.content_size());
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    std::vector<size_t> pieces;
    for (int i = 0; i < 64; ++i) pieces.push_back(round == 0 ? 1 : 1 + rng() % 9);
    Msg m;
    size_t left = 0;
    const int rc = feed(&m, input, pieces, read, &left);
    // A body read up to the end of the input has no single answer for its
    // last call; everything else must agree.
    EXPECT_EQ(rc, w.rc) << "round " << round;
    EXPECT_EQ(std::string(m.content(), m.content_size()), w.body) << "round " << round;
    EXPECT_EQ(left, w.left) << "round " << round;
  }
  return w;
}

TEST_F(HttpCodecTest, ResponseReaderPiecewiseMatchesWhole) {
  struct Case {
    std::string input;
    int rc;
    std::string body;
    size_t left;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", 0, "hello", 4},
      {"\r\n  HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, "", 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;name=val\r\nabc\r\n"
       "A\r\n0123456789\r\n"
       "0\r\nX-Trailer: 1\r\nY: 2\r\n\r\nNEXT",
       0, "abc0123456789", 4},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\nContent-Length: 99\r\n\r\n"
       "2 \r\nab\r\n0\r\n\r\n",
       0, "ab", 0},
      {"HTTP/1.1 204 No Content\r\n\r\nstray", 0, "", 5},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Whole w = read_every_way<HttpResponse2>(c.input, read_rsp);
    EXPECT_EQ(w.rc, c.rc);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.left, c.left);
  }
}

TEST_F(HttpCodecTest, ResponseReaderResultsAndFields) {
  HttpResponse2 r;
  size_t used = 0;
  // The header alone first: nothing used, more needed.
  const std::string head = "HTTP/1.1 401 Bad credentials\r\nContent-Length: 10\r\nX: a\r\n\r\n";
  EXPECT_EQ(r.deserialize(head.c_str(), head.size() - 1, &used), 1);
  EXPECT_EQ(used, 0u);
  const std::string more = head + "abc";
  EXPECT_EQ(r.deserialize(more.c_str(), more.size(), &used), 7);
  EXPECT_EQ(used, more.size());
  EXPECT_EQ(r.status(), HTTPSTATUS_UNAUTHORIZED);
  EXPECT_EQ(r.reason(), "Bad credentials");
  EXPECT_EQ(r.header().get<std::string>("x"), "a");
  EXPECT_EQ(r.deserialize("defghijKL", 9, &used), 0);
  EXPECT_EQ(used, 7u);
  EXPECT_STREQ(r.content(), "abcdefghij");

  // An empty reason phrase is a reason phrase.
  HttpResponse2 e;
  const std::string empty_reason = "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(e.deserialize(empty_reason.c_str(), empty_reason.size(), &used), 0);
  EXPECT_EQ(e.reason(), "");
  const std::string no_blank = "HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n";
  HttpResponse2 nb;
  EXPECT_EQ(nb.deserialize(no_blank.c_str(), no_blank.size(), &used), 0);
  EXPECT_EQ(nb.status(), HTTPSTATUS_SERVICE_UNAVAILABLE);
  EXPECT_EQ(nb.reason(), "");

  // Without parse_body the caller reads the body.
  HttpResponse2 h;
  EXPECT_EQ(h.deserialize(more.c_str(), more.size(), &used, false), 0);
  EXPECT_EQ(used, head.size());
  EXPECT_EQ(h.content_size(), 0u);

  // No framing: the body runs to the end of the connection.
  HttpResponse2 open;
  const std::string eof = "HTTP/1.0 200 OK\r\n\r\npart";
  EXPECT_EQ(open.deserialize(eof.c_str(), eof.size(), &used), 1);
  EXPECT_EQ(open.deserialize("2", 1, &used), 1);
  EXPECT_STREQ(open.content(), "part2");

  // A chunk cut short: how many data bytes are missing, nothing of it used.
  HttpResponse2 c;
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab";
  EXPECT_EQ(c.deserialize(chunked.c_str(), chunked.size(), &used), 1);
  EXPECT_EQ(used, chunked.size() - 5);
  EXPECT_EQ(c.deserialize("10\r\nab", 6, &used), 14);
  EXPECT_EQ(used, 0u);
  // Data complete but its CRLF not yet: still more needed.
  EXPECT_EQ(c.deserialize("2\r\nab", 5, &used), 1);
  EXPECT_EQ(used, 0u);
}

TEST_F(HttpCodecTest, RequestReader) {
  HttpRequest2 r;
  size_t used = 0;
  const std::string head = "POST /a/b?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\n";
  EXPECT_EQ(r.deserialize(head.c_str(), head.size() - 2, &used), 1);
  EXPECT_EQ(used, 0u);
  const std::string all = head + "ab";
  EXPECT_EQ(r.deserialize(all.c_str(), all.size(), &used), 4);
  EXPECT_EQ(used, all.size());
  EXPECT_EQ(r.deserialize("cdefXX", 6, &used), 0);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(r.method(), HTTPMETHOD_POST);
  EXPECT_EQ(r.version(), HTTPVERSION_11);
  EXPECT_EQ(r.url().path(), "/a/b");
  EXPECT_EQ(r.url().query(), "x=1");
  EXPECT_STREQ(r.content(), "abcdef");

  // A prefix of a version name is that version.
  HttpRequest2 v;
  const std::string short_version = "GET /a HTTP/1\r\n\r\n";
  EXPECT_EQ(v.deserialize(short_version.c_str(), short_version.size(), &used), 0);
  EXPECT_EQ(v.version(), HTTPVERSION_10);

  // What the writer writes, the reader reads back, in any pieces.
  HttpRequest2 w = get_request("h:1", "/p", HTTPVERSION_11);
  w.method(HTTPMETHOD_PUT).set_content("payload", 7);
  w.header().set("X-Multi", "a").append("x-multi", "b");
  std::string wire;
  ASSERT_EQ(write_request(w, &wire), 0);
  const Whole back = read_every_way<HttpRequest2>(wire + "GET", read_req);
  EXPECT_EQ(back.rc, 0);
  EXPECT_EQ(back.body, "payload");
  EXPECT_EQ(back.left, 3u);
  // Chunked request bodies too.
  const Whole chunked = read_every_way<HttpRequest2>(
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", read_req);
  EXPECT_EQ(chunked.rc, 0);
  EXPECT_EQ(chunked.body, "abcd");

  // clear keeps the header limit.
  r.max_header_len(100).clear();
  EXPECT_EQ(r.max_header_len(), 100u);
  EXPECT_EQ(r.method(), HTTPMETHOD_UNDEFINED);
  EXPECT_EQ(r.url().to_string(), "/");
}

// Input a peer may send that must be refused, with what the log says.
TEST_F(HttpCodecTest, MalformedInputIsRefused) {
  struct Case {
    bool request;
    std::string input;
    std::string log;
  };
  const std::string big(5000, 'x');
  const Case cases[] = {
      {true, "FETCH / HTTP/1.1\r\n\r\n", "Method not recognized."},
      {true, "get / HTTP/1.1\r\n\r\n", "Method not recognized."},
      {true, "GET\r\n\r\n", "No URL found."},
      {true, "GET /a\r\n\r\n", "Version not recognized."},
      {true, "GET /a HTTP/1.2\r\n\r\n", "Version not recognized."},
      {true, "GET /a HTTP/1.1x\r\n\r\n", "Version not recognized."},
      {true, "GET / HTTP/1.1\r\nbad\r\n\r\n", "Bad Header."},
      {true, "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "Bad Content-Length."},
      {true, "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "Bad Content-Length."},
      {true, "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "Bad Content-Length."},
      {true, "GET / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", "Bad Content-Length."},
      {true, "GET / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", "Bad Content-Length."},
      {true, "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "Header is too long."},
      {true, "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), "Header is too large."},
      {false, "HTTP/3.0 200 OK\r\n\r\n", "Version not recognized."},
      {false, "HTTPS/1.1 200 OK\r\n\r\n", "Version not recognized."},
      {false, "HTTP/1.1 20 OK\r\n\r\n", "Bad Status code."},
      {false, "HTTP/1.1 2000 OK\r\n\r\n", "Bad Status code."},
      {false, "HTTP/1.1 099 OK\r\n\r\n", "Bad Status code."},
      {false, "HTTP/1.1 -20 OK\r\n\r\n", "Bad Status code."},
      {false, "HTTP/1.1 200OK\r\n\r\n", "Bad Status code."},
      {false, "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "Bad Header."},
      {false, "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", "Bad Content-Length."},
      {false, "HTTP/1.1 200 OK\r\nX: " + big + "\r\n\r\n", "Header is too long."},
      {false, "HTTP/1.1 200 OK\r\nX: " + big, "Header is too long."},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Bad chunk size."},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "Bad chunk size."},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", "Bad chunk size."},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\n", "Bad chunk size."},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF1\r\n",
       "Bad chunk size."},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n",
       "Bad chunk size."},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n",
       "Chunk data is not followed by CRLF."},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + big,
       "Chunk size line is too long."},
      {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + big,
       "Chunked trailer is too long."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    capture();
    size_t used = 0;
    int rc;
    if (c.request) {
      HttpRequest2 r;
      rc = feed(&r, c.input, {3}, read_req);
      EXPECT_EQ(r.deserialize(c.input.c_str(), c.input.size(), &used), -1);
    } else {
      HttpResponse2 r;
      rc = feed(&r, c.input, {3}, read_rsp);
      HttpResponse2 again;
      EXPECT_EQ(again.deserialize(c.input.c_str(), c.input.size(), &used), -1);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_NE(logged().find(c.log), std::string::npos) << c.log;
  }
}

// Requests that another HTTP parser in front of the reader could frame
// differently (RFC 9112's request smuggling patterns) are refused, fed whole
// and byte by byte; the same header lines in a response are still read.
TEST_F(HttpCodecTest, RequestsAnotherParserCouldFrameDifferentlyAreRefused) {
  struct Case {
    std::string header;  // lines between the request line and the blank line
    std::string log;
  };
  const Case cases[] = {
      {"Transfer-Encoding: identity\r\n", "Transfer-Encoding not read."},
      {"Transfer-Encoding: deflate, chunked\r\n", "Transfer-Encoding not read."},
      {"Transfer-Encoding: chunked, chunked\r\n", "Transfer-Encoding not read."},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: deflate\r\n",
       "Transfer-Encoding not read."},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "Transfer-Encoding not read."},
      {"Transfer-Encoding: chunkedchunked\r\n", "Transfer-Encoding not read."},
      {"Transfer-Encoding: \r\n", "Transfer-Encoding not read."},
      {"Transfer-Encoding:\r\n", "Transfer-Encoding not read."},
      {"Transfer-Encoding: \"chunked\"\r\n", "Transfer-Encoding not read."},
      {"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
       "Transfer-Encoding with Content-Length."},
      {"x:\nTransfer-Encoding: chunked\r\n", "Bare LF in header."},
      {"x:\rTransfer-Encoding: chunked\r\n", "Bare CR in header."},
      {"X: a\n\r\n", "Bare LF in header."},
      {"Content-Length : 4\r\n", "White space in a field name."},
      {"Transfer-Encoding\t: chunked\r\n", "White space in a field name."},
      {" Transfer-Encoding: chunked\r\n", "White space in a field name."},
      {"Host: h\r\n Transfer-Encoding: chunked\r\n", "White space in a field name."},
  };
  const std::string body = "4\r\nabcd\r\n0\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    for (const std::vector<size_t>& pieces : {std::vector<size_t>{}, std::vector<size_t>{1}}) {
      capture();
      HttpRequest2 r;
      EXPECT_EQ(
          feed(&r, "POST /a HTTP/1.1\r\nHost: h\r\n" + c.header + "\r\n" + body, pieces, read_req),
          -1);
      EXPECT_NE(logged().find("Cannot deserialize HttpRequest2. " + c.log), std::string::npos);
    }
    // A response reader keeps its tolerance: a client reads its own
    // server's answer, with no other parser in front to disagree with.
    HttpResponse2 rsp;
    EXPECT_NE(feed(&rsp, "HTTP/1.1 200 OK\r\n" + c.header + "\r\n" + body, {}, read_rsp), -1);
  }
  // One chunked coding stays accepted in any case and with blanks around it.
  const Whole w = read_every_way<HttpRequest2>(
      "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked \r\n\r\n4\r\nabcd\r\n0\r\n\r\n", read_req);
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.body, "abcd");
}

// A body announced but never complete is never reported complete.
TEST_F(HttpCodecTest, CutOffBodiesAreNeverComplete) {
  const std::string full =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  for (size_t cut = 0; cut < full.size(); ++cut) {
    HttpResponse2 r;
    size_t used = 0;
    EXPECT_GT(r.deserialize(full.c_str(), cut, &used), 0) << cut;
  }
  const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd";
  for (size_t cut = 0; cut < length.size(); ++cut) {
    HttpResponse2 r;
    size_t used = 0;
    EXPECT_GT(r.deserialize(length.c_str(), cut, &used), 0) << cut;
  }
}

}  // namespace
}  // namespace KVN
