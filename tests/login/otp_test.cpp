// The pieces of the one-time-password login that need no peer: the MAC and
// the password (checked against RFC 4231 and against OpenSSL's HMAC), the
// counter and session files (their forms, malformed contents, permissions
// and atomic replacement), cookie attributes, the JSON body and expiry dates.
#include <tavo/private/ConsumerConnection>
#include <tavo/private/OtpLogin>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "../connection/conn_util.h"
#include "net_peers.h"

namespace KVN {
namespace {

using kvn_conn_test::LogCapture;
using kvn_test::net_read_file;
using kvn_test::NetTempDir;

// Turns each pair of hexadecimal digits into one byte, so "0a0b" becomes the bytes 0x0a 0x0b; a
// last unpaired digit is dropped because the loop needs both i and i+1.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Writes each byte as two upper-case digits, high nibble first: 0xAB gives "AB". The result is in
// the same case as the MACs the tests compare against.
std::string upper_hex(const unsigned char* p, size_t n) {
  static const char* const d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The password computed independently: OpenSSL's HMAC-SHA-512 over the
// counter's 8 big-endian bytes.
std::string openssl_otp(const std::string& key_bytes, uint64_t counter) {
  // Builds the message most significant byte first. For counter 0x0102, bytes 0 to 5 are zero,
  // msg[6] is 0x01 and msg[7] is 0x02.
  unsigned char msg[8];
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
  // EVP_MAX_MD_SIZE is enough for SHA-512's 64 bytes. HMAC sets len to 64, so the reference
  // password is 128 hexadecimal characters.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha512(), key_bytes.data(), static_cast<int>(key_bytes.size()), msg, 8, out, &len);
  return upper_hex(out, len);
}

// Keeps only the permission bits, so 0600 can be compared directly. A file that cannot be stat'ed
// gives 0, which never equals an expected mode.
mode_t file_mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Counts what the directory holds, leaving out "." and "..". A directory that cannot be opened
// counts as empty.
size_t entries_in(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The comparison yields true or false, which adds 1 or 0.
      n += name != "." && name != "..";
    }
    closedir(d);
  }
  return n;
}

// The cases include a 131-byte key. That is longer than SHA-512's 128-byte block, so the MAC must
// hash the key first.
TEST(Otp, HmacSha512MatchesRfc4231) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "87AA7CDEA5EF619D4FF0B4241A1D6CB02379F4E2CE4EC2787AD0B30545E17CDEDAA833B7D6B8A702038B274E"
       "AEA3F4E4BE9D914EEB61F1702E696C203A126854"},
      {"Jefe", "what do ya want for nothing?",
       "164B7A7BFCF819E2E395FBE73B56E0A387BD64222E831FD610270CD7EA2505549758BF75C05A994A6D034F65"
       "F8F0E6FDCAEAB1A34D4A6B4B636E070A38BCE737"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "FA73B0089D56A284EFB0F0756C890BE9B1B5DBDD8EE81A3655F83E33B2279D39BF3E848279A722C806B485A4"
       "7E67C807B946A337BEE8942674278859E13292FB"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "B0BA465637458C6990E5A8C5F61D4AF7E576D97FF94B872DE76F8050361EE3DBA91CA5C11AA25EB4D679275C"
       "C5788063A5F19741120C4F2DE2ADEBEB10A298DD"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "80B24263C7C1A3EBB71493C1DD7BE8B49B46D1F41B4AEEC1121B013783F8F3526B56D037E05F2598BD0FD221"
       "5D6A1E5295E64F73F63F0AEC8B915A985D786598"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "E37B6A775DC87DBAA4DFA9F96E5E3FFDDEBD71F8867289865DF5A32D20CDC944B6022CAC3C4982B10D5EEB55"
       "C3E4DE15134676FB6DE0446065C97440FA8C6A58"},
  };
  // Expected MACs are upper-case hexadecimal, the form hmac_sha512_hex must return.
  for (const Case& c : cases) EXPECT_EQ(hmac_sha512_hex(c.key, c.data), c.mac);
}

TEST(Otp, PasswordIsTheMacOfTheBigEndianCounter) {
  std::string key_bytes;
  // Byte i is i*37+11 truncated to a char. This gives 80 varied bytes, so the 64-byte and 80-byte
  // key texts below differ only in their tail.
  for (int i = 0; i < 80; ++i) key_bytes += static_cast<char>(i * 37 + 11);
  ConnectionInfo info;
  info.device_id = "dev";
  for (const std::string& key_text :
       {upper_hex(reinterpret_cast<const unsigned char*>(key_bytes.data()), 64),
        // Longer keys use their first 64 bytes.
        upper_hex(reinterpret_cast<const unsigned char*>(key_bytes.data()), 80)}) {
    info.key = key_text;
    for (int64_t c :
         {int64_t(0), int64_t(1), int64_t(41), int64_t(0x1234567890LL), int64_t(INT64_MAX - 1)}) {
      // next starts at -1 so the check below shows generate_otp really wrote it.
      int64_t next = -1;
      const std::string otp = info.generate_otp(c, next);
      // The reference always uses the first 64 key bytes, whichever key text is set.
      EXPECT_EQ(otp, openssl_otp(key_bytes.substr(0, 64), static_cast<uint64_t>(c))) << c;
      EXPECT_EQ(otp.size(), OTP_LEN);
      EXPECT_EQ(next, c + 1);
    }
  }
  // Lower-case hexadecimal is the same key.
  info.key = std::string(128, 'a');
  // A key of 128 'a' and one of 128 'A' both decode to 64 bytes of 0xAA, so both must give the
  // same password for counter 7.
  int64_t next = 0;
  const std::string lower = info.generate_otp(7, next);
  info.key = std::string(128, 'A');
  EXPECT_EQ(info.generate_otp(7, next), lower);
}

TEST(Otp, KeysThatAreShortOrNotHexadecimalAreRefused) {
  ConnectionInfo info;
  info.device_id = "dev";
  // The keys are refused for different reasons: 126 digits are only 63 bytes, "K" and the empty
  // key are too short, 127 digits are odd, 'g' is no hexadecimal digit, and the space breaks the
  // digits.
  for (const std::string& key :
       {std::string(126, 'a'), std::string("K"), std::string(), std::string(127, 'a'),
        std::string(127, 'a') + "g", std::string(64, 'a') + " " + std::string(64, 'a')}) {
    // A fresh capture per key, so the message check sees only that key's log.
    LogCapture log;
    info.key = key;
    int64_t next = 0;
    EXPECT_EQ(info.generate_otp(3, next), "") << key;
    EXPECT_TRUE(log.has("OTP key of device dev must be at least 64 bytes in hexadecimal")) << key;
  }
}

class OtpFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    info.device_id = "dev1";
    // The counter file has an absolute path under the temporary directory. The session file is
    // named from the device id alone and is looked up relative to the working directory, hence the
    // chdir below.
    info.counter_file = dir.path() + "/dev1.data";
    // getcwd returns the buffer itself on success; a null result fails the test before chdir.
    ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  // TearDown runs before the members are destroyed, so the working directory is restored before
  // the temporary directory goes.
  void TearDown() override { EXPECT_EQ(chdir(old_cwd), 0); }

  NetTempDir dir;
  ConnectionInfo info;
  char old_cwd[4096];
};

TEST_F(OtpFiles, CounterFileForms) {
  struct Case {
    std::string content;
    bool text_ok;
    // key and counter are what the text overload yields. number_ok and number belong to the
    // overload that parses the counter.
    std::string key, counter;
    bool number_ok;
    int64_t number;
  } cases[] = {
      {"K\r\n41", true, "K", "41", true, 41},
      {"K\n41", true, "K", "41", true, 41},
      {"K\n 41 \n", true, "K", " 41 \n", true, 41},
      {"K\n9223372036854775806", true, "K", "9223372036854775806", true, INT64_MAX - 1},
      // Its successor would not fit.
      {"K\n9223372036854775807", true, "K", "9223372036854775807", false, 0},
      {"K\n99999999999999999999999", true, "K", "99999999999999999999999", false, 0},
      {"K\n4x1", true, "K", "4x1", false, 0},
      {"K\n-1", true, "K", "-1", false, 0},
      {"K\n  ", true, "K", "  ", false, 0},
      {"K41", false, "", "", false, 0},
      {"K\n", false, "", "", false, 0},
      {"\n41", false, "", "", false, 0},
      {"\r\n41", false, "", "", false, 0},
      {"", false, "", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    dir.write_file("dev1.data", c.content);
    LogCapture log;
    // "stale" presets show that a failed read clears both outputs to empty.
    std::string key = "stale", counter = "stale";
    EXPECT_EQ(info.read_counter_file(key, counter), c.text_ok);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(counter, c.counter);
    int64_t n = -5;
    EXPECT_EQ(info.read_counter_file(key, n), c.number_ok);
    if (c.number_ok) {
      EXPECT_EQ(n, c.number);
    } else {
      // A failed numeric read also clears the key, so a caller cannot use a key without a valid
      // counter.
      EXPECT_EQ(key, "");
      EXPECT_TRUE(log.has("Malformed OTP counter file " + info.counter_file));
    }
  }
  LogCapture log;
  std::string key, counter;
  // With the file gone, the text read fails and logs "Unable to read", not "Malformed".
  unlink(info.counter_file.c_str());
  EXPECT_FALSE(info.read_counter_file(key, counter));
  EXPECT_TRUE(log.has("Unable to read OTP counter file " + info.counter_file));
}

TEST_F(OtpFiles, FilesAreReplacedWholeAndPrivate) {
  // umask 022 and the old file's 0644 would allow group and other reads. The writer must still
  // leave 0600.
  umask(022);
  dir.write_file("dev1.data", "OLDKEY\n7");
  chmod(info.counter_file.c_str(), 0644);
  ASSERT_TRUE(info.write_counter_file("K", int64_t(42)));
  // The counter file is written as key, newline, counter, with no final newline.
  EXPECT_EQ(net_read_file(info.counter_file), "K\n42");
  EXPECT_EQ(file_mode(info.counter_file), 0600u);
  // The text overload writes the counter as given.
  ASSERT_TRUE(info.write_counter_file("K2", "43"));
  EXPECT_EQ(net_read_file(info.counter_file), "K2\n43");

  ASSERT_TRUE(info.write_session_file("tok", "sid", "Tue, 01-Jan-2030 00:00:00 GMT"));
  // The session file is named by the device id plus "-Session.data", in the working directory. It
  // holds token, session id and expiry, one per line.
  EXPECT_EQ(net_read_file("dev1-Session.data"), "tok\nsid\nTue, 01-Jan-2030 00:00:00 GMT");
  EXPECT_EQ(file_mode("dev1-Session.data"), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(entries_in(dir.path()), 2u);

  LogCapture log;
  // A copy keeps info's paths intact for later tests of the fixture.
  ConnectionInfo nowhere = info;
  // The parent directory does not exist, so the write must fail and log.
  nowhere.counter_file = dir.path() + "/missing/dev1.data";
  EXPECT_FALSE(nowhere.write_counter_file("K", int64_t(1)));
  EXPECT_TRUE(log.has("Unable to write OTP counter file " + nowhere.counter_file));
  // A device id with a slash sends the session file into the missing directory.
  nowhere.device_id = "missing/dev1";
  EXPECT_FALSE(nowhere.write_session_file("t", "s", "e"));
  EXPECT_TRUE(log.has("Unable to write to missing/dev1-Session.data"));
}

TEST_F(OtpFiles, SessionFileReading) {
  struct Case {
    const char* content;  // null: no file
    bool ok;
    const char* log;
  } cases[] = {
      {"t\ns\ne", true, nullptr},
      {"t\r\ns\r\ne\r\n", true, nullptr},
      {nullptr, false, "Unable to read dev1-Session.data"},
      {"t\ns", false, "Value in dev1-Session.data is empty"},
      {"t\n\ne", false, "Value in dev1-Session.data is empty"},
      {"", false, "Value in dev1-Session.data is empty"},
      {"t\ns\x01x\ne", false, "Malformed dev1-Session.data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    // Removing the previous case's file makes the null case really have no file.
    unlink("dev1-Session.data");
    if (c.content) dir.write_file("dev1-Session.data", c.content);
    LogCapture log;
    std::string t, s, e;
    EXPECT_EQ(info.read_session_file(t, s, e), c.ok);
    if (c.ok) {
      EXPECT_EQ(t + "|" + s + "|" + e, "t|s|e");
    } else {
      EXPECT_TRUE(log.has(c.log));
    }
  }
}

TEST_F(OtpFiles, FilesOverTheSizeBoundAreRefused) {
  // The key of OTP_MAX_FILE_SIZE - 3 bytes plus "\n41" is exactly OTP_MAX_FILE_SIZE bytes. One
  // more digit puts it one byte over.
  const std::string key(OTP_MAX_FILE_SIZE - 3, 'K');
  dir.write_file("dev1.data", key + "\n41");  // exactly at the bound: read
  std::string k, c;
  EXPECT_TRUE(info.read_counter_file(k, c));
  EXPECT_EQ(c, "41");
  dir.write_file("dev1.data", key + "\n410");
  LogCapture log;
  EXPECT_FALSE(info.read_counter_file(k, c));
  // An oversized file is reported as unreadable, not as malformed.
  EXPECT_TRUE(log.has("Unable to read OTP counter file " + info.counter_file));

  // The third value alone reaches the bound, so the whole file exceeds it.
  dir.write_file("dev1-Session.data", "t\ns\n" + std::string(OTP_MAX_FILE_SIZE, 'e'));
  std::string t, sid, e;
  EXPECT_FALSE(info.read_session_file(t, sid, e));
  EXPECT_TRUE(log.has("Unable to read dev1-Session.data"));
}

// A crash between creating a temporary file and renaming it leaves the
// temporary file with part of a secret in it; the next write removes it,
// but not one a writer may still be working on, nor files of other names.
TEST_F(OtpFiles, StaleTemporaryFilesAreRemovedAtTheNextWrite) {
  // Writes a file, then sets both its access and modification times the given number of seconds
  // back.
  const auto age = [&](const std::string& name, int seconds) {
    const std::string p = dir.write_file(name, "part of a secret");
    const timeval old[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    ASSERT_EQ(utimes(p.c_str(), old), 0);
  };
  age(".dev1.data.Ab3xYz", 3600);
  // Five seconds past the staleness limit, so this file must count as stale.
  age(".dev1-Session.data.Q1w2E3", OTP_STALE_TEMP_SECONDS + 5);
  age(".dev1.data.young1", 0);
  age(".dev1.data.bak", 3600);     // not of the library's naming
  age(".dev2.data.Ab3xYz", 3600);  // another device's
  // Both writes run, so the stale temporary files of both the counter file and the session file
  // are swept.
  ASSERT_TRUE(info.write_counter_file("K", int64_t(1)));
  ASSERT_TRUE(info.write_session_file("t", "s", "e"));
  EXPECT_NE(access(".dev1.data.Ab3xYz", F_OK), 0);
  EXPECT_NE(access(".dev1-Session.data.Q1w2E3", F_OK), 0);
  for (const char* kept : {".dev1.data.young1", ".dev1.data.bak", ".dev2.data.Ab3xYz"})
    EXPECT_EQ(access(kept, F_OK), 0) << kept;
  // Five entries: dev1.data, dev1-Session.data and the three kept files.
  EXPECT_EQ(entries_in(dir.path()), 5u);  // the two files and the three kept
}

// A device id names the files: one that would put them elsewhere is refused
// and nothing is written.
TEST_F(OtpFiles, DeviceIdsThatAreNoFileNameAreRefused) {
  const std::string key(128, 'A');
  // Each id contains a slash, a dot sequence, is empty or has a control byte, so none can safely
  // form a file name.
  const std::vector<std::string> ids = {"a/b", "../up", "x..y",  "..",   ".",
                                        "",    "a\nb",  "a\x01", "tab\t"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    LogCapture log;
    ConsumerConnection conn;
    EXPECT_EQ(conn.set_connection_info("h:1", "u", id.c_str(), key.c_str(), "0", dir.path().c_str(),
                                       true),
              RT_E_INVAL);
    EXPECT_TRUE(log.has("device id cannot name the OTP counter and session files: "));
    // A refused id must leave the directory untouched, even after earlier refusals.
    EXPECT_EQ(entries_in(dir.path()), 0u);
  }
  ConsumerConnection conn;
  // Letters, digits, '-', '.' and '_' are accepted, and exactly one file then appears in the
  // directory.
  EXPECT_EQ(
      conn.set_connection_info("h:1", "u", "dev-1.a_b", key.c_str(), "0", dir.path().c_str(), true),
      RT_NO_ERROR);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(Otp, SessionValuesOfTheSessionCookie) {
  struct Case {
    std::string cookie, key, value;
  } cases[] = {
      {"KvnSessionId=abc; Expires=Tue, 01-Jan-2030 00:00:00 GMT; Path=/", "KvnSessionId", "abc"},
      {"KvnSessionId=abc; Expires=Tue, 01-Jan-2030 00:00:00 GMT; Path=/", "Expires",
       "Tue, 01-Jan-2030 00:00:00 GMT"},
      {"KvnSessionId=abc; Path=/", "Expires", ""},
      {"KvnSessionId=abc", "KvnSessionId", "abc"},
      {"KvnSessionId=abc;expires=Tue, 01-Jan-2030 00:00:00 GMT", "Expires",
       "Tue, 01-Jan-2030 00:00:00 GMT"},
      // Another cookie first, joined by ',': its attributes are not taken,
      // nor a name that merely ends in KvnSessionId.
      {"XKvnSessionId=other; Expires=Sat, 01-Jan-2000 00:00:00 GMT; Path=/,KvnSessionId=abc; "
       "Expires=Tue, 01-Jan-2030 00:00:00 GMT",
       "Expires", "Tue, 01-Jan-2030 00:00:00 GMT"},
      {"XKvnSessionId=other; Expires=Sat, 01-Jan-2000 00:00:00 GMT, KvnSessionId=abc; Path=/",
       "KvnSessionId", "abc"},
      {"XKvnSessionId=other; Expires=Sat, 01-Jan-2000 00:00:00 GMT, KvnSessionId=abc; Path=/",
       "Expires", ""},
      {"KvnSessionId=abc; Path=/, Other=1; Expires=Sat, 01-Jan-2000 00:00:00 GMT", "Expires", ""},
      {"XKvnSessionId=other; Path=/", "KvnSessionId", ""},
      {"Path=/; KvnSessionId=abc", "KvnSessionId", ""},
      {"", "KvnSessionId", ""},
      {"KvnSessionId", "KvnSessionId", ""},
      {";;,,=;", "Expires", ""},
  };
  for (const Case& c : cases) {
    // "stale" shows that a value not found is set to empty rather than left as it was.
    std::string v = "stale";
    // "=" separates a name from its value and ";" separates attributes; a ',' starts another
    // cookie.
    find_session_value(v, c.cookie, c.key.c_str(), "=", ";");
    EXPECT_EQ(v, c.value) << c.cookie << " / " << c.key;
  }
}

TEST(Otp, JsonBodyEscapesItsValues) {
  EXPECT_EQ(otp_json_body("u", "12", "AB", "d"),
            "{\"username\":\"u\",\"serial\":\"12\",\"otp\":\"AB\",\"keyId\":\"d\"}");
  EXPECT_EQ(otp_json_body("a\",\"otp\":\"x", "s\\", "P", std::string("d\n\x01", 3)),
            "{\"username\":\"a\\\",\\\"otp\\\":\\\"x\",\"serial\":\"s\\\\\",\"otp\":\"P\","
            "\"keyId\":\"d\\u000a\\u0001\"}");
}

TEST(Otp, ExpiryOfASessionText) {
  EXPECT_EQ(otp_cookie_date(0), "Thu, 01-Jan-1970 00:00:00 GMT");
  // 1893456000 is 2030-01-01 00:00:00 UTC, the date the expiry text below names.
  EXPECT_EQ(otp_cookie_date(1893456000), "Tue, 01-Jan-2030 00:00:00 GMT");
  const sys_time_t now = 1800000000;
  OtpExpiry e = otp_session_expiry("Tue, 01-Jan-2030 00:00:00 GMT", now);
  EXPECT_EQ(e.result, SetTimerResult::GOOD);
  EXPECT_EQ(e.expiry, 1893456000);
  // An expiry equal to now already counts as expired.
  EXPECT_EQ(otp_session_expiry("Tue, 01-Jan-2030 00:00:00 GMT", 1893456000).result,
            SetTimerResult::EXPIRED);
  EXPECT_EQ(otp_session_expiry("Sat, 01-Jan-2000 00:00:00 GMT", now).result,
            SetTimerResult::EXPIRED);
  for (const char* text : {"", "soon", "Tue, 99-Foo-2030"}) {
    e = otp_session_expiry(text, now);
    // Unparseable text falls back to now plus OTP_SESSION_DURATION_SEC, marked DEFAULT.
    EXPECT_EQ(e.result, SetTimerResult::DEFAULT) << text;
    EXPECT_EQ(e.expiry, now + OTP_SESSION_DURATION_SEC);
    // The default expiry, written out, reads back as itself.
    EXPECT_EQ(otp_session_expiry(e.text, now).expiry, e.expiry);
  }
  // The renewal waits at least the floor, at most the ceiling, whatever
  // the expiry.
  EXPECT_EQ(otp_renew_delay_ms(now + 90, now, 5000), 90000);
  EXPECT_EQ(otp_renew_delay_ms(now + 1, now, 5000), 5000);
  EXPECT_EQ(otp_renew_delay_ms(now - 100, now, 5000), 5000);
  // 2^40 seconds ahead is capped at the ceiling. The next line checks that the capped milliseconds
  // fit in a 32-bit int.
  EXPECT_EQ(otp_renew_delay_ms(now + (int64_t(1) << 40), now, 5000), OTP_RENEW_MAX_DELAY_S * 1000);
  EXPECT_LT(OTP_RENEW_MAX_DELAY_S * 1000, int64_t(INT32_MAX));
  // Far ahead is still a date.
  e = otp_session_expiry("Fri, 01-Jan-2500 00:00:00 GMT", now);
  EXPECT_EQ(e.result, SetTimerResult::GOOD);
  EXPECT_GT(e.expiry, now + 100LL * 365 * 86400);
}

}  // namespace
}  // namespace KVN
