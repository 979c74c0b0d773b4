// Configuration read by URL from a real HTTP server on 127.0.0.1: a
// ConfigFile, the global properties and a connection string's source, with
// a missing file (404) and a host where nothing listens.
#include <tavo/ConfigFile>
#include <tavo/private/ConsumerConnection>
#include <tavo/rt_api>

#include <fstream>
#include <sstream>
#include <string>

#include "../logger/log_fixture.h"
#include "net_peers.h"
#include "token_service.h"

namespace KVN {
namespace {

using kvn_test::NetTempDir;
using kvn_test::TokenService;

// Reads a global property into a buffer of MAX_PROPERTY_SIZE. A property dropped by a later load
// reads back as "" in these tests.
std::string prop(const char* name) {
  char buf[Pylon::MAX_PROPERTY_SIZE];
  Pylon::get_property(name, buf, nullptr);
  return buf;
}

// Uses ConfigFile's stream output: a "ConfigFile:" line, then an indented "key = values" line per
// entry. Tests compare it whole.
std::string dump(const ConfigFile& cfg) {
  std::ostringstream os;
  os << cfg;
  return os.str();
}

class ConfigHttp : public LogFixture {
 protected:
  // One plain-HTTP service serving s_files under /files/ is shared by the suite. Its start error
  // is kept and checked in SetUp, so every test fails with that message. The dumps below show A as
  // 1,2 and B expanded to 1/x.
  static void SetUpTestSuite() {
    s_files = new NetTempDir;
    s_files->write_file("app.cfg", "A = \"1\" \"2\"\nB = \"%A%/x\"\n");
    s_files->write_file("props.cfg", "RT_HOST = \"h1\"\nRT_USER = \"u1\"\n");
    s_files->write_file("conn.cfg", "RT_CONNECTION = \"cu:cp@ch:7001|ch2\"\n");
    s_service = new TokenService;
    TokenService::Options o;
    o.plain = true;
    o.root = s_files->path();
    s_error = s_service->start(o);
  }
  static void TearDownTestSuite() {
    delete s_service;
    delete s_files;
  }
  void SetUp() override {
    LogFixture::SetUp();
    ASSERT_EQ(s_error, "");
  }
  static std::string url(const std::string& name) {
    return s_service->base_url() + "/files/" + name;
  }
  // A port that was just free, so nothing listens there, for the failed-connection case.
  static std::string unreachable() {
    return "http://127.0.0.1:" + std::to_string(kvn_test::net_free_port()) + "/files/app.cfg";
  }

  static NetTempDir* s_files;
  static TokenService* s_service;
  static std::string s_error;
};
NetTempDir* ConfigHttp::s_files = nullptr;
TokenService* ConfigHttp::s_service = nullptr;
std::string ConfigHttp::s_error;

TEST_F(ConfigHttp, ReadsAConfigFileByUrl) {
  ConfigFile cfg;
  ASSERT_EQ(cfg.read(url("app.cfg")), 0);
  EXPECT_EQ(dump(cfg), "ConfigFile:\n  A = 1,2\n  B = 1/x\n");
  // read_http with false leaves %A% unexpanded, showing the expansion is done by read().
  ASSERT_EQ(cfg.read_http(url("app.cfg"), false), 0);  // no expansion of its own
  EXPECT_EQ(cfg.get<std::string>("B", ""), "%A%/x");

  struct Bad {
    std::string uri;
    int err;
    std::string log;
  };
  const Bad bad[] = {
      {url("missing.cfg"), 404, "ConfigFile: cannot read " + url("missing.cfg") + " status:404\n"},
      {unreachable(), 7, "Error during HTTP transfer: "},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.uri);
    // With and without append, a failed read must leave the entry set before it untouched and log
    // the expected line.
    for (bool append : {false, true}) {
      ConfigFile kept;
      kept.set("kept", "yes");
      ASSERT_EQ(Logger::open(path("log"), false), 0);
      EXPECT_EQ(kept.read(b.uri, append), b.err);
      Logger::close();
      EXPECT_EQ(dump(kept), "ConfigFile:\n  kept = yes\n");
      EXPECT_NE(read_file(path("log")).find(b.log), std::string::npos);
    }
  }
}

TEST_F(ConfigHttp, LoadsPropertiesByUrl) {
  Pylon::set_property("EARLIER", "e");
  // Loading with true keeps EARLIER. The later load of app.cfg with false leaves RT_HOST empty, so
  // it drops what props.cfg set.
  ASSERT_EQ(Pylon::load_properties(url("props.cfg").c_str(), true), RT_NO_ERROR);
  EXPECT_EQ(prop("RT_HOST"), "h1");
  EXPECT_EQ(prop("EARLIER"), "e");
  // A 404 and an unreachable host both give RT_E_NOT_FOUND and leave the loaded RT_HOST in place.
  EXPECT_EQ(Pylon::load_properties(url("missing.cfg").c_str(), false), RT_E_NOT_FOUND);
  EXPECT_EQ(Pylon::load_properties(unreachable().c_str(), false), RT_E_NOT_FOUND);
  EXPECT_EQ(prop("RT_HOST"), "h1");
  ASSERT_EQ(Pylon::load_properties(url("app.cfg").c_str(), false), RT_NO_ERROR);
  EXPECT_EQ(prop("RT_HOST"), "");
  EXPECT_EQ(prop("B"), "1/x");
  // A local empty file loads without error.
  const std::string empty = path("empty.cfg");
  std::ofstream(empty).close();
  EXPECT_EQ(Pylon::load_properties(empty.c_str(), false), RT_NO_ERROR);
}

TEST_F(ConfigHttp, ConnectionStringSourcesByUrl) {
  ConsumerConnection conn;
  // The URL part is replaced by the file's RT_CONNECTION value, behind the literal host h0.
  ASSERT_EQ(conn.set_connection_info(("h0|" + url("conn.cfg")).c_str()), RT_NO_ERROR);
  EXPECT_STREQ(conn.get_connection_info(nullptr), "h0|cu:cp@ch:7001|ch2");
  // The HTTP status 404 comes back as the rt_errno value itself.
  EXPECT_EQ(conn.set_connection_info(url("missing.cfg").c_str()), static_cast<rt_errno>(404));
  // A host named "http" is still a host.
  ASSERT_EQ(conn.set_connection_info("u:p@http:8080"), RT_NO_ERROR);
  EXPECT_STREQ(conn.get_connection_info(nullptr), "u:p@http:8080");
}

// The same sources over HTTPS, verified as the token login verifies: a
// service whose certificate the CA file vouches for is read, one signed by a
// CA nobody named or made for another host is refused, and switching
// verification off is logged.
TEST_F(ConfigHttp, HttpsSourcesAreVerified) {
  struct Service {
    std::string san;  // of the certificate; "" for 127.0.0.1 and localhost
    TokenService svc;
  };
  // good uses make-certs' default names; wrong_host's certificate names only another host, so
  // hostname checks must refuse it.
  Service good, wrong_host;
  wrong_host.san = "DNS:elsewhere.example";
  for (Service* s : {&good, &wrong_host}) {
    TokenService::Options o;
    o.root = s_files->path();
    o.cert_san = s->san;
    ASSERT_EQ(s->svc.start(o), "");
  }
  const auto https = [](const TokenService& svc, const std::string& name) {
    return svc.base_url() + "/files/" + name;
  };
  ASSERT_EQ(https(good.svc, "x").compare(0, 8, "https://"), 0);
  // "untrusted" names the CA of the other service, and "system store" leaves the CA file empty;
  // both must fail against good's private CA.
  struct Trial {
    const char* what;
    const TokenService* svc;
    std::string ca_file;
    bool ok;
  } trials[] = {
      {"trusted", &good.svc, good.svc.ca_file(), true},
      {"untrusted", &good.svc, wrong_host.svc.ca_file(), false},
      {"system store", &good.svc, "", false},
      {"wrong host", &wrong_host.svc, wrong_host.svc.ca_file(), false},
  };
  for (const Trial& t : trials) {
    SCOPED_TRACE(t.what);
    Pylon::set_property("RT_HTTPS_CA_FILE", t.ca_file.c_str());
    ConfigFile cfg;
    EXPECT_EQ(cfg.read(https(*t.svc, "app.cfg")) == 0, t.ok);
    EXPECT_EQ(cfg.get<std::string>("B", ""), t.ok ? "1/x" : "");
    // Cleared first, so an RT_HOST of h1 can only come from this trial's load.
    Pylon::set_property("RT_HOST", "");
    EXPECT_EQ(Pylon::load_properties(https(*t.svc, "props.cfg").c_str(), true) == RT_NO_ERROR,
              t.ok);
    EXPECT_EQ(prop("RT_HOST"), t.ok ? "h1" : "");
    ConsumerConnection conn;
    EXPECT_EQ(conn.set_connection_info(https(*t.svc, "conn.cfg").c_str()) == RT_NO_ERROR, t.ok);
    // When the whole string comes from the file, ch2 is shown with the first host's credentials;
    // on failure the connection info is empty.
    EXPECT_STREQ(conn.get_connection_info(nullptr), t.ok ? "cu:cp@ch:7001|cu:cp@ch2" : "");
  }
  // Verification switched off reads the wrong host's file, with a WARN line.
  Pylon::set_property("RT_HTTPS_CA_FILE", "");
  // Cleared again after the read, so verification is back on for the other tests.
  Pylon::set_property("RT_HTTPS_VERIFY", "0");
  ASSERT_EQ(Logger::open(path("log"), false), 0);
  ConfigFile cfg;
  EXPECT_EQ(cfg.read(https(wrong_host.svc, "app.cfg")), 0);
  Logger::close();
  Pylon::set_property("RT_HTTPS_VERIFY", "");
  EXPECT_NE(read_file(path("log"))
                .find("HTTPS peer verification is off (RT_HTTPS_VERIFY=0) for " +
                      https(wrong_host.svc, "app.cfg")),
            std::string::npos);
  // Plain http keeps working beside it.
  EXPECT_EQ(cfg.read(url("app.cfg")), 0);
  EXPECT_EQ(cfg.get<std::string>("B", ""), "1/x");
}

}  // namespace
}  // namespace KVN
