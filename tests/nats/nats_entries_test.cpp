// "nats://" server entries in connection strings and in the properties that
// name servers: their logins, comma lists, the text get_connection_info
// gives back, and the refusal of lists that mix NATS and feed servers.
#include <tavo/private/ConsumerConnection>
#include <tavo/rt_api>

#include <string>

#include "../logger/log_fixture.h"

namespace KVN {
namespace {

class NatsEntries : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    clear();
  }
  void TearDown() override {
    clear();
    LogFixture::TearDown();
  }
  static void clear() {
    for (const char* name : {"RT_CONNECTION", "RT_HOST", "RT_USER", "RT_PASSWD"})
      Pylon::set_property(name, "");
  }
  // set_connection_info(uri) with the log in a file: the code, the list
  // afterwards and the log.
  rt_errno set(ConsumerConnection& conn, const std::string& uri, std::string* log) {
    const std::string file = path("log" + std::to_string(m_logs++));
    EXPECT_EQ(Logger::open(file, false), 0);
    const rt_errno rc = conn.set_connection_info(uri.c_str());
    Logger::close();
    *log = read_file(file);
    return rc;
  }
  int m_logs = 0;
};

TEST_F(NatsEntries, ConnectionStrings) {
  struct Case {
    const char* uri;
    rt_errno rc;
    const char* text;  // get_connection_info afterwards
    const char* log;   // a text the log must hold, or ""
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", RT_NO_ERROR, "nats://127.0.0.1:4222", ""},
      {"nats://u-1:secret@h:4222", RT_NO_ERROR, "nats://u-1:secret@h:4222", ""},
      {"nats://tok@h:4222", RT_NO_ERROR, "nats://tok@h:4222", ""},
      {"nats://h1:1|nats://h2:2", RT_NO_ERROR, "nats://h1:1|nats://h2:2", ""},
      // libnats's own comma list.
      {"nats://h1:1,nats://h2:2", RT_NO_ERROR, "nats://h1:1|nats://h2:2", ""},
      // A later NATS entry does not borrow the first one's login.
      {"nats://u:p@h1:1|nats://h2:2", RT_NO_ERROR, "nats://u:p@h1:1|nats://h2:2", ""},
      {"nats://", RT_E_INVAL, "", "Retrieving RT_CONNECTION from: nats://"},
      {"nats://h1:1,h2:2", RT_E_INVAL, "nats://h1:1", "Not a nats:// server in a NATS entry: h2:2"},
      {"h0:7000|nats://h1:1", RT_E_INVAL, "h0:7000",
       "A connection string cannot mix nats:// entries with feed servers: nats://h1:1"},
      {"nats://h1:1|h0:7000", RT_E_INVAL, "nats://h1:1",
       "A connection string cannot mix nats:// entries with feed servers: h0:7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    ConsumerConnection conn;
    std::string log;
    EXPECT_EQ(set(conn, c.uri, &log), c.rc);
    EXPECT_EQ(std::string(conn.get_connection_info(nullptr)), c.text);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  }
}

TEST_F(NatsEntries, PropertiesNameNatsServers) {
  ConsumerConnection conn;
  Pylon::set_property("RT_CONNECTION", "nats://a:b@h1:4222");
  ASSERT_EQ(conn.set_connection_info(nullptr, nullptr, nullptr), RT_NO_ERROR);
  EXPECT_STREQ(conn.get_connection_info(nullptr), "nats://a:b@h1:4222");
  clear();
  Pylon::set_property("RT_HOST", "nats://h2:4223");
  Pylon::set_property("RT_USER", "u");
  Pylon::set_property("RT_PASSWD", "p");
  ASSERT_EQ(conn.set_connection_info(nullptr, nullptr, nullptr), RT_NO_ERROR);
  EXPECT_STREQ(conn.get_connection_info(nullptr), "nats://u:p@h2:4223");
}

}  // namespace
}  // namespace KVN
