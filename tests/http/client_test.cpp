// The HTTP client against real peers on 127.0.0.1: the token service's test
// paths over HTTP and HTTPS (its certificate from a throw-away CA), and
// Debian's tinyproxy as an HTTP proxy. Methods, header lines, status lines
// and interim responses, time limits and abandoning, deflate decoding, peer
// verification and the properties that steer it.
#include <tavo/HttpClient2>
#include <tavo/rt_api>
#include <tavo/sys/threading>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../logger/log_fixture.h"
#include "net_peers.h"
#include "token_service.h"

namespace KVN {
namespace {

using kvn_test::NetChildProcess;
using kvn_test::NetTempDir;
using kvn_test::TokenService;

// Fixture shared by every test: one plain and one TLS token service live for the whole suite, and
// their start error is kept in s_error so each test fails with that message rather than running
// against a missing peer.
class HttpClientTest : public LogFixture {
 protected:
  // The TLS service is started only if the plain one started, so s_error holds the first failure;
  // an empty s_error means both peers are up.
  static void SetUpTestSuite() {
    s_plain = new TokenService;
    s_tls = new TokenService;
    TokenService::Options plain;
    plain.plain = true;
    s_error = s_plain->start(plain);
    if (s_error.empty()) s_error = s_tls->start();
  }
  // Both services are allocated before either start is tried, so both deletes are reached even
  // when a start failed.
  static void TearDownTestSuite() {
    delete s_plain;
    delete s_tls;
  }
  void SetUp() override {
    LogFixture::SetUp();
    // Checked per test, so a failed suite start shows its message in every test instead of
    // crashing on a dead URL.
    ASSERT_EQ(s_error, "");
    // Properties are cleared before as well as after each test, so a test that stops halfway (for
    // example with RT_HTTPS_VERIFY=0 still set) cannot change the verification seen by the next
    // one.
    clear_properties();
  }
  void TearDown() override {
    clear_properties();
    LogFixture::TearDown();
  }
  static void clear_properties() {
    Pylon::set_property("RT_HTTPS_CA_FILE", "");
    Pylon::set_property("RT_HTTPS_VERIFY", "");
  }
  // capture and logged must be used as a pair: logged closes the log before reading the file, so
  // lines written after it are not in the returned text.
  void capture() { ASSERT_EQ(Logger::open(path("log"), false), 0); }
  std::string logged() {
    Logger::close();
    return read_file(path("log"));
  }
  // Copies exactly content_size bytes, so a NUL inside a body would not cut the string short.
  static std::string body(const HttpResponse2& r) {
    return std::string(r.content(), r.content_size());
  }
  static std::string plain_url(const std::string& p) { return s_plain->base_url() + p; }
  static std::string tls_url(const std::string& p) { return s_tls->base_url() + p; }
  // A /raw URL answering text as it is.
  static std::string raw_url(const std::string& text) {
    // The text is URL-escaped into the query so its CR, LF and blanks reach the peer's /raw path
    // unchanged.
    std::string q = text;
    return plain_url("/raw?text=" + escape_url(q));
  }

  static TokenService* s_plain;
  static TokenService* s_tls;
  static std::string s_error;
};
TokenService* HttpClientTest::s_plain = nullptr;
TokenService* HttpClientTest::s_tls = nullptr;
std::string HttpClientTest::s_error;

// Every request built here is HTTP/1.1 with its URL parsed from the string; tests change the
// version afterwards where they need to.
HttpRequest2 request(HttpMethod m, const std::string& url) {
  HttpRequest2 r;
  r.method(m).version(HTTPVERSION_11);
  r.url().reset(url.c_str());
  return r;
}

TEST_F(HttpClientTest, MethodsHeadersAndBodiesReachThePeer) {
  HttpClient2 client;
  HttpResponse2 rsp;
  HttpRequest2 get = request(HTTPMETHOD_GET, plain_url("/echo?a=1"));
  // X-Multi and x-multi differ only in case; the echo below shows them sent as a single line
  // "X-Multi: 1,2". This means names are matched without regard to case and the values are joined
  // with a comma.
  get.header()
      .append("X-Kvn-Username", "u")
      .append("X-Empty", "")
      .append("X-Multi", 1)
      .append("x-multi", 2);
  ASSERT_EQ(client.send_request(rsp, get, 5), 0);
  EXPECT_EQ(rsp.status(), HTTPSTATUS_OK);
  EXPECT_EQ(rsp.reason(), "OK");
  EXPECT_EQ(rsp.version(), HTTPVERSION_11);
  const std::string echo = body(rsp);
  // The echo peer writes the request line and header lines ending in a bare newline: "GET " (4) +
  // "/echo?a=1" (9) + " HTTP/1.1" (9) + "\n" (1) = 23 characters.
  EXPECT_EQ(echo.substr(0, 23), "GET /echo?a=1 HTTP/1.1\n");
  EXPECT_NE(echo.find("\nX-Kvn-Username: u\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("\nX-Empty: \n"), std::string::npos) << echo;  // sent, empty
  EXPECT_NE(echo.find("\nX-Multi: 1,2\n"), std::string::npos) << echo;
  // Content-Length equal to the stored size shows the body was read in full.
  EXPECT_EQ(rsp.header().get<size_t>("content-length"), rsp.content_size());

  for (HttpMethod m : {HTTPMETHOD_POST, HTTPMETHOD_PUT}) {
    HttpRequest2 post = request(m, plain_url("/echo"));
    const std::string payload(3000, 'p');  // more than one read of the body
    post.set_content(payload.data(), payload.size());
    ASSERT_EQ(client.send_request(rsp, post, 5), 0);
    const std::string e = body(rsp);
    EXPECT_EQ(e.substr(0, e.find('\n')),
              m == HTTPMETHOD_POST ? "POST /echo HTTP/1.1" : "PUT /echo HTTP/1.1");
    // The echo writes the request line and headers first, then the body, so the payload must be
    // the last 3000 bytes.
    EXPECT_EQ(e.substr(e.size() - payload.size()), payload);
  }
  // HEAD: a header without a body; then GET again on the same handle.
  ASSERT_EQ(client.send_request(rsp, request(HTTPMETHOD_HEAD, plain_url("/echo")), 5), 0);
  // The HEAD answer carries Content-Length, but no body is read for it and the call still returns
  // without waiting for those bytes.
  EXPECT_EQ(rsp.content_size(), 0u);
  EXPECT_TRUE(rsp.header().exists("Content-Length"));
  ASSERT_EQ(client.get(plain_url("/echo"), &rsp, 5), 0);
  EXPECT_EQ(body(rsp).substr(0, 19), "GET /echo HTTP/1.1\n");

  // HTTP/1.0 goes out as such.
  HttpRequest2 old = request(HTTPMETHOD_GET, plain_url("/echo"));
  old.version(HTTPVERSION_10);
  ASSERT_EQ(client.send_request(rsp, old, 5), 0);
  EXPECT_EQ(body(rsp).substr(0, 19), "GET /echo HTTP/1.0\n");
}

TEST_F(HttpClientTest, StatusLinesAndHeaderLinesAsReceived) {
  struct Case {
    std::string raw;
    int rc;
    int status;
    std::string reason;
    // Expected header lines in received order. Surrounding blanks are trimmed from values, and
    // repeated names are merged at their first position, as in Set-Cookie "a=1,b=2".
    std::vector<HttpHeader2::Line> lines;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nX-A:   v  \r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
       "Content-Length: 2\r\n\r\nok",
       0,
       200,
       "OK",
       {{"X-A", "v"}, {"Set-Cookie", "a=1,b=2"}, {"Content-Length", "2"}},
       "ok"},
      // Only the final response's lines stay.
      {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created Here\r\nX-Final: 1\r\n"
       "Content-Length: 0\r\n\r\n",
       0,
       201,
       "Created Here",
       {{"X-Final", "1"}, {"Content-Length", "0"}},
       ""},
      // An empty reason phrase, with or without its blank.
      {"HTTP/1.1 200 \r\nContent-Length: 1\r\n\r\nx", 0, 200, "", {{"Content-Length", "1"}}, "x"},
      {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 0, 404, "", {{"Content-Length", "0"}}, ""},
      {"HTTP/1.0 500 Internal Server Error\r\n\r\nuntil the end",
       0,
       500,
       "Internal Server Error",
       {},
       "until the end"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n"
       "0\r\nT: 1\r\n\r\n",
       0,
       200,
       "OK",
       {{"Transfer-Encoding", "chunked"}, {"T", "1"}},
       "abcde"},
  };
  HttpClient2 client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    HttpResponse2 rsp;
    // Every case here is a successful exchange. The chunked case shows that the extension ";x=y"
    // is dropped and that the trailer "T: 1" joins the header lines.
    ASSERT_EQ(client.get(raw_url(c.raw), &rsp, 5), c.rc);
    EXPECT_EQ(static_cast<int>(rsp.status()), c.status);
    EXPECT_EQ(rsp.reason(), c.reason);
    // Whole header compared as a sequence, so order and merging both matter, not just presence.
    EXPECT_EQ(std::vector<HttpHeader2::Line>(rsp.header().begin(), rsp.header().end()), c.lines);
    EXPECT_EQ(body(rsp), c.body);
  }
}

TEST_F(HttpClientTest, FailuresAreReportedAndLogged) {
  HttpClient2 client;
  HttpResponse2 rsp;
  struct Case {
    std::string what;
    std::function<int()> run;
    int rc;  // 0: any positive libcurl code (libcurl refuses malformed status and header lines)
    std::string log;
  };
  // A free port with nothing bound to it, used for the connection-refused case.
  const unsigned short closed_port = kvn_test::net_free_port();
  const Case cases[] = {
      {"DELETE",
       [&] { return client.send_request(rsp, request(HTTPMETHOD_DELETE, plain_url("/echo")), 5); },
       -1, "HTTP request method not supported: 5\n"},
      {"line break in a header value",
       [&] {
         HttpRequest2 r = request(HTTPMETHOD_GET, plain_url("/echo"));
         // A value holding CRLF is refused locally with -1. The peer's log check at the end shows
         // that no injected line was sent.
         r.header().set("X-Kvn-Username", "u\r\nX-Injected: 1");
         return client.send_request(rsp, r, 5);
       },
       -1, "HTTP request header line holds a line break or NUL: X-Kvn-Username\n"},
      {"no version",
       [&] {
         HttpRequest2 r = request(HTTPMETHOD_GET, plain_url("/echo"));
         // Without a version the request is refused before anything is sent.
         r.version(HTTPVERSION_UNDEFINED);
         return client.send_request(rsp, r, 5);
       },
       -1, "HTTP request version has not been set\n"},
      {"header line without colon",
       [&] {
         // The /raw peer sends malformed lines. The table's 0 means the test only requires some
         // positive code, because the exact value comes from the transfer.
         return client.get(raw_url("HTTP/1.1 200 OK\r\nnocolon\r\nContent-Length: 0\r\n\r\n"), &rsp,
                           5);
       },
       0, "Error during HTTP transfer: Header without colon"},
      {"unknown version",
       [&] { return client.get(raw_url("HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n"), &rsp, 5); },
       0, "Error during HTTP transfer: Unsupported HTTP version"},
      {"not HTTP", [&] { return client.get(raw_url("HELLO THERE\r\n\r\n"), &rsp, 5); }, 0,
       "Error during HTTP transfer: "},
      {"nothing listening",
       [&] { return client.get("http://127.0.0.1:" + std::to_string(closed_port) + "/", &rsp, 5); },
       7, "Error during HTTP transfer: "},
      {"header lines without end",
       [&] { return client.get(plain_url("/headers?n=3000"), &rsp, 5); }, 23,
       "Error during HTTP transfer: response header too large\n"},
      {"ftp", [&] { return client.get("ftp://127.0.0.1/", &rsp, 5); }, 1,
       "Error during HTTP transfer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture();
    const int rc = c.run();
    // c.rc == 0 stands for "any positive code"; negative codes are matched exactly.
    if (c.rc == 0) {
      EXPECT_GT(rc, 0);
    } else {
      EXPECT_EQ(rc, c.rc);
    }
    const std::string log = logged();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // The refused requests never reached the peer.
  EXPECT_EQ(s_plain->log().find("DELETE"), std::string::npos);
  EXPECT_EQ(s_plain->log().find("X-Injected"), std::string::npos);
}

TEST_F(HttpClientTest, TimeLimitsAndAbandoning) {
  HttpClient2 client;
  HttpResponse2 rsp;
  using clock = std::chrono::steady_clock;
  // No limit of its own: a slow answer arrives.
  ASSERT_EQ(client.get(plain_url("/slow?ms=1200"), &rsp, -1), 0);
  EXPECT_EQ(body(rsp), "slow");
  // The inactivity limit, and the exchange limit, whichever is smaller.
  auto t0 = clock::now();
  // A one-second inactivity limit against a peer that never answers. The ten-second bound only
  // guards against a hang, not the exact timing.
  EXPECT_EQ(client.get(plain_url("/silent"), &rsp, 1), 28);
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(10));
  // A 300 ms exchange limit ends the request long before the 30-second inactivity limit passed
  // with it.
  client.set_max_time_ms(300);
  t0 = clock::now();
  EXPECT_EQ(client.get(plain_url("/silent"), &rsp, 30), 28);
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(10));
  // Reset so that the 60-second call below ends through the abandon callback.
  client.set_max_time_ms(0);

  // Abandoned from another thread while the peer says nothing.
  std::atomic<bool> stop{false};
  // The callback is polled during the transfer, and stop is atomic because the stopper thread
  // writes it while the transfer reads it. After about 200 ms it returns true and the call ends
  // with 42.
  client.set_abandon([&stop] { return stop.load(); });
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  t0 = clock::now();
  EXPECT_EQ(client.get(plain_url("/silent"), &rsp, 60), 42);
  // The thread holds stop by reference, so it must be joined before stop goes out of scope.
  stopper.join();
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(10));
  client.set_abandon(nullptr);
  stop = false;
}

TEST_F(HttpClientTest, AcceptedEncodingIsDecoded) {
  HttpClient2 client;
  HttpResponse2 rsp;
  std::string expected;
  // 20 repetitions of a 14-character phrase give a 280-byte expected body.
  for (int i = 0; i < 20; ++i) expected += "deflated body ";
  HttpRequest2 r = request(HTTPMETHOD_GET, plain_url("/deflate"));
  // Only when deflate is asked for does the peer compress; the client then decodes the body and
  // leaves Content-Encoding in the header.
  r.header().set("Accept-Encoding", "deflate");
  ASSERT_EQ(client.send_request(rsp, r, 5), 0);
  EXPECT_EQ(rsp.header().get<std::string>("Content-Encoding"), "deflate");
  EXPECT_EQ(body(rsp), expected);
  // Not asked for: neither sent nor decoded by the next exchange.
  ASSERT_EQ(client.get(plain_url("/deflate"), &rsp, 5), 0);
  EXPECT_FALSE(rsp.header().exists("Content-Encoding"));
  EXPECT_EQ(body(rsp), expected);
}

TEST_F(HttpClientTest, HttpsPeersAreVerified) {
  HttpClient2 client;
  HttpResponse2 rsp;
  // Unknown CA: refused before anything is sent.
  capture();
  // With no CA file set, the throw-away CA is unknown. The peer's log lacking "/echo?first" shows
  // that the handshake failed before the request line was sent.
  EXPECT_EQ(client.get(tls_url("/echo?first"), &rsp, 5), 60);
  EXPECT_NE(logged().find("Error during HTTP transfer: SSL certificate problem"),
            std::string::npos);
  EXPECT_EQ(s_tls->log().find("/echo?first"), std::string::npos);

  // The property is read by the existing handle on its next request, with no new client needed.
  Pylon::set_property("RT_HTTPS_CA_FILE", s_tls->ca_file().c_str());
  ASSERT_EQ(client.get(tls_url("/echo"), &rsp, 5), 0);
  EXPECT_EQ(rsp.status(), HTTPSTATUS_OK);
  ASSERT_EQ(client.get("https://localhost:" + std::to_string(s_tls->port()) + "/echo", &rsp, 5), 0);

  // Verification switched off: accepted, with a WARN line each time.
  Pylon::set_property("RT_HTTPS_CA_FILE", "");
  // Verification off with no CA file. Both exchanges succeed, and the log is searched again past
  // the first match to prove the warning is written once per exchange.
  Pylon::set_property("RT_HTTPS_VERIFY", "0");
  capture();
  ASSERT_EQ(client.get(tls_url("/echo"), &rsp, 5), 0);
  ASSERT_EQ(client.get(tls_url("/echo"), &rsp, 5), 0);
  const std::string log = logged();
  const std::string warn = "WARN ";
  const std::string text =
      "HTTPS peer verification is off (RT_HTTPS_VERIFY=0) for " + tls_url("/echo");
  const size_t first = log.find(text);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(text, first + 1), std::string::npos) << log;
  // And back on: the same handle refuses again.
  Pylon::set_property("RT_HTTPS_VERIFY", "");
  // Clearing the property restores refusal on the same handle.
  EXPECT_EQ(client.get(tls_url("/echo"), &rsp, 5), 60);
}

TEST_F(HttpClientTest, TheHostNameIsVerified) {
  TokenService other;
  TokenService::Options o;
  o.cert_san = "DNS:elsewhere.example";
  // The CA is made trusted below, so a refusal can only come from the name check: the certificate
  // names only elsewhere.example.
  ASSERT_EQ(other.start(o), "");
  Pylon::set_property("RT_HTTPS_CA_FILE", other.ca_file().c_str());
  HttpClient2 client;
  HttpResponse2 rsp;
  capture();
  EXPECT_EQ(client.get(other.base_url() + "/echo", &rsp, 5), 60);
  EXPECT_NE(logged().find("Error during HTTP transfer: "), std::string::npos);
}

TEST_F(HttpClientTest, ProxySetAndCleared) {
  NetTempDir dir;
  const unsigned short port = kvn_test::net_free_port();
  // LogLevel Connect makes tinyproxy log each request, which the proxy-log checks at the end
  // depend on.
  const std::string conf = dir.write_file(
      "tinyproxy.conf", "Port " + std::to_string(port) +
                            "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Connect\n"
                            "MaxClients 10\n");
  NetChildProcess proxy;
  // -d keeps tinyproxy in the foreground; its log goes to proxy.log in the temporary directory.
  ASSERT_EQ(proxy.start({"/usr/bin/tinyproxy", "-d", "-c", conf}, port, dir.path() + "/proxy.log"),
            "");
  // Needed for the HTTPS request sent through the proxy's tunnel.
  Pylon::set_property("RT_HTTPS_CA_FILE", s_tls->ca_file().c_str());

  HttpClient2 client;
  HttpResponse2 rsp;
  client.set_proxy(kvn_test::net_local_address(port), "", "");
  ASSERT_EQ(client.get(plain_url("/echo?via-proxy"), &rsp, 5), 0);
  // The Via line is added by the proxy, so finding it in the echo proves the request went through
  // it.
  EXPECT_NE(body(rsp).find("\nVia: 1.1 "), std::string::npos) << body(rsp);
  // HTTPS through the proxy's tunnel: its "Connection established" answer
  // is not part of the response.
  ASSERT_EQ(client.get(tls_url("/echo?tunnel"), &rsp, 5), 0);
  EXPECT_EQ(rsp.status(), HTTPSTATUS_OK);
  // Inside the tunnel the request line keeps its origin form: "GET /echo?tunnel HTTP/1.1\n" is 26
  // characters.
  EXPECT_EQ(body(rsp).substr(0, 26), "GET /echo?tunnel HTTP/1.1\n");
  EXPECT_EQ(rsp.header().get<size_t>("Content-Length"), rsp.content_size());

  // After clear_proxy the direct request has no Via, and the proxy log never sees "direct".
  client.clear_proxy();
  ASSERT_EQ(client.get(plain_url("/echo?direct"), &rsp, 5), 0);
  EXPECT_EQ(body(rsp).find("Via:"), std::string::npos) << body(rsp);
  const std::string plog = proxy.log();
  // Plain HTTP through the proxy uses the absolute URL in the request line; HTTPS uses CONNECT to
  // the host.
  EXPECT_NE(plog.find("GET http://" + s_plain->host() + "/echo?via-proxy"), std::string::npos)
      << plog;
  EXPECT_NE(plog.find("CONNECT " + s_tls->host()), std::string::npos) << plog;
  EXPECT_EQ(plog.find("direct"), std::string::npos) << plog;
}

TEST_F(HttpClientTest, ProxyCredentials) {
  NetTempDir dir;
  const unsigned short port = kvn_test::net_free_port();
  const std::string conf = dir.write_file(
      "tinyproxy.conf", "Port " + std::to_string(port) +
                            "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Connect\n"
                            "MaxClients 10\nBasicAuth proxyuser proxypass\n");
  NetChildProcess proxy;
  ASSERT_EQ(proxy.start({"/usr/bin/tinyproxy", "-d", "-c", conf}, port, dir.path() + "/proxy.log"),
            "");
  HttpClient2 client;
  HttpResponse2 rsp;
  struct Case {
    const char* user;
    const char* pass;
    HttpStatus status;  // the proxy's refusal (tinyproxy's is a 401), or the peer's answer
  };
  const Case cases[] = {
      {"", "", HTTPSTATUS_UNAUTHORIZED},
      {"proxyuser", "wrong", HTTPSTATUS_UNAUTHORIZED},
      {"proxyuser", "proxypass", HTTPSTATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.pass);
    // Each case replaces the credentials on the same handle.
    client.set_proxy(kvn_test::net_local_address(port), c.user, c.pass);
    // A 401 from the proxy is still a completed exchange, so the return code is 0 and only the
    // status differs.
    ASSERT_EQ(client.get(plain_url("/echo?auth"), &rsp, 5), 0);
    EXPECT_EQ(rsp.status(), c.status);
  }
  // rsp holds the answer from the last case, the one with correct credentials, so the echo must
  // show the proxy's Via line.
  EXPECT_NE(body(rsp).find("\nVia: 1.1 "), std::string::npos) << body(rsp);
}

}  // namespace
}  // namespace KVN
