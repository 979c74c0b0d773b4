// The DH login: the request the client builds from an init message, the init
// messages and groups it refuses, and the whole exchange against the feed
// simulator's server side (key agreement, token layout, rejected passwords,
// serials and time stamps, and a shared secret shorter than the group).
#include <tavo/detail/RT_Message>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/DHLogin>
#include <tavo/private/RT_Request>
#include <tavo/private/rand_utils>
#include <tavo/rt_api>
#include <tavo/rt_fields>
#include <tavo/sys/time>

#include <openssl/bn.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "../logger/log_fixture.h"
// The simulator's DH component is compiled in here until it has a library of
// its own.
#include "dh_server.h"

namespace KVN {
namespace {

using kvnfeed::DhGroup;
using kvnfeed::DhLoginResult;
using kvnfeed::DhServerSession;
using kvnfeed::FeedUser;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
typedef std::unique_ptr<BIGNUM, BnFree> Bn;

// Parses hex into a new BIGNUM owned by the returned Bn. BN_hex2bn returns how many characters it
// consumed, so any stray non-hex character stops the parse early and fails the expectation.
Bn bn_hex(const std::string& hex) {
  BIGNUM* b = nullptr;
  EXPECT_EQ(BN_hex2bn(&b, hex.c_str()), static_cast<int>(hex.size()));
  return Bn(b);
}

// BN_bn2hex allocates an upper-case hex string that has to be released with OPENSSL_free, so it is
// copied into a std::string before it is freed.
std::string hex_of(const BIGNUM* b) {
  char* t = BN_bn2hex(b);
  std::string s(t);
  OPENSSL_free(t);
  return s;
}

// p + delta for a small delta.
std::string prime_plus(const std::string& p_hex, int delta) {
  // BN_add_word and BN_sub_word take an unsigned word, so a negative delta goes through
  // BN_sub_word with its magnitude: delta -1 gives p - 1, and delta 1 gives p + 1.
  Bn p = bn_hex(p_hex);
  if (delta >= 0)
    BN_add_word(p.get(), static_cast<BN_ULONG>(delta));
  else
    BN_sub_word(p.get(), static_cast<BN_ULONG>(-delta));
  return hex_of(p.get());
}

// 2^x mod p for the group p_hex: a public value of that group.
std::string public_value(const BIGNUM* p, unsigned x) {
  // The BN_CTX is scratch space that BN_mod_exp needs, and it is freed here by hand. The three Bn
  // values free themselves. For example, x = 123457 with the 1536-bit prime gives the server-side
  // public value the hand-made init message below uses.
  Bn g(BN_new()), e(BN_new()), y(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BN_set_word(g.get(), 2);
  BN_set_word(e.get(), x);
  BN_mod_exp(y.get(), g.get(), e.get(), p, ctx);
  BN_CTX_free(ctx);
  return hex_of(y.get());
}

ConnectionInfo creds(const std::string& user, const std::string& serial,
                     const std::string& passwd) {
  ConnectionInfo c;
  c.user = user;
  c.serial = serial;
  c.passwd = passwd;
  return c;
}

// The server session writes its whole init message (salt, generator, prime and public value) into
// a fresh message, which the refusal cases then alter one field at a time.
RT_Message init_of(const DhServerSession& s) {
  RT_Message m;
  s.fill_init_message(m);
  return m;
}

// The field is read with its length, so zero bytes inside the salt are kept. A message without a
// salt gives an empty string.
std::string salt_of(const RT_Message& m) {
  int n = 0;
  const char* v = m.get(FIDS::SALT, &n);
  return v ? std::string(v, static_cast<size_t>(n)) : std::string();
}

// Keeps the login state and the last request between a build and a check, so a test can build a
// request and then hand that same request to a server session.
class DhLogin : public LogFixture {
 protected:
  template <class F>
  std::string logged(F f) {
    // m_logs numbers the files, so each call writes a new log and earlier output never mixes into
    // the text that is returned.
    const std::string log = path("log" + std::to_string(m_logs++));
    EXPECT_EQ(Logger::open(log, false), 0);
    f();
    Logger::close();
    return read_file(log);
  }

  // Builds a request for init as user/serial/passwd; returns the build's code.
  int build(const RT_Message& init, const ConnectionInfo& who = creds("u", "", "p")) {
    // The request is cleared first, so a failed build cannot leave the previous key or token
    // behind for the assertions to see.
    m_req = RT_RequestRep();
    return build_login_request_dh(m_state, who, init, &m_req);
  }

  DhLoginResult check(const DhServerSession& server, const std::vector<FeedUser>& users,
                      sys_time_t clock_offset = 0) {
    // The server judges the token against the local time shifted by clock_offset, which lets tests
    // model a client clock that runs ahead of or behind the server's.
    return server.check_login(m_req.key, m_req.auth_token, users, sys_time(nullptr) + clock_offset);
  }

  // Carries the cipher, the IV, the random generator and the DH object from one build to the next
  // within a test.
  DhLoginState m_state;
  RT_RequestRep m_req;
  int m_logs = 0;
};

// Checks that each group prime of the simulator equals OpenSSL's published prime of the same size
// and is a safe prime.
TEST(DhGroups, PublishedSafePrimes) {
  struct Case {
    DhGroup group;
    // An OpenSSL getter that returns a newly allocated copy of the published prime when it is
    // passed null.
    BIGNUM* (*reference)(BIGNUM*);
    int bits;
  };
  const Case cases[] = {{DhGroup::MODP_1024, BN_get_rfc2409_prime_1024, 1024},
                        {DhGroup::MODP_2048, BN_get_rfc3526_prime_2048, 2048}};
  BN_CTX* ctx = BN_CTX_new();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    Bn p = bn_hex(kvnfeed::dh_prime_hex(c.group));
    EXPECT_EQ(BN_num_bits(p.get()), c.bits);
    EXPECT_EQ(kvnfeed::dh_prime_bits(c.group), c.bits);
    Bn ref(c.reference(nullptr));
    EXPECT_EQ(BN_cmp(p.get(), ref.get()), 0);
    // Safe prime: p and (p - 1) / 2 are both prime.
    EXPECT_EQ(BN_check_prime(p.get(), ctx, nullptr), 1);
    // q = (p - 1) / 2, computed by subtracting one and then shifting right by one bit.
    Bn q(BN_dup(p.get()));
    BN_sub_word(q.get(), 1);
    BN_rshift1(q.get(), q.get());
    EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1);
  }
  BN_CTX_free(ctx);
}

TEST_F(DhLogin, RequestCarriesSchemeServiceLabelAndPublicValue) {
  struct Case {
    DhGroup group;
    int key_bits;
  };
  // The AES key length in bits equals the group's size in bytes: a 1024-bit group is 128 bytes and
  // gives a 128-bit key, and a 2048-bit group is 256 bytes and gives a 256-bit key.
  for (const Case& c : {Case{DhGroup::MODP_1024, 128}, Case{DhGroup::MODP_2048, 256}}) {
    SCOPED_TRACE(c.key_bits);
    DhServerSession server(c.group);
    const RT_Message init = init_of(server);
    ASSERT_EQ(build(init), 0);
    EXPECT_EQ(m_req.tag, AUTH_DH);
    // AUTH_DH is also checked against its number, 2, because that number is the value a peer sees.
    EXPECT_EQ(m_req.tag, 2);
    EXPECT_EQ(m_req.type, RT_Request::REQUEST_TYPE_LOGIN);
    EXPECT_EQ(m_req.service, "LOGIN");
    EXPECT_EQ(m_req.options, "RNX Linux C++ 4.0.2.5");
    EXPECT_EQ(m_req.options, kvnrt_label);
    // Upper-case hexadecimal of whole bytes without leading zero bytes (as
    // BN_bn2hex writes it), inside the group.
    EXPECT_TRUE(
        std::regex_match(m_req.key, std::regex("([1-9A-F][0-9A-F]|0[1-9A-F])([0-9A-F]{2})*")))
        << m_req.key;
    // Parsing the key and printing it again must give back the same string, which proves the key
    // is already in BN_bn2hex's canonical form.
    Bn client_pub = bn_hex(m_req.key);
    EXPECT_EQ(hex_of(client_pub.get()), m_req.key);
    // The client's public value must lie below the group prime.
    EXPECT_LT(BN_cmp(client_pub.get(), bn_hex(server.prime_hex()).get()), 0);
    // For user u and password p the token is one 16-byte block: "u:p", a zero byte, four time
    // bytes and eight padding bytes.
    EXPECT_EQ(m_req.auth_token.size(), 16u);
    // The state keeps the cipher and the IV, not the DH object.
    EXPECT_EQ(m_state.dh, nullptr);
    // The cipher held in the state has to be an AES object; the test stops here if it is not.
    const AES* aes = dynamic_cast<const AES*>(m_state.cipher.get());
    ASSERT_NE(aes, nullptr);
    EXPECT_EQ(aes->key_bits(), c.key_bits);
    const std::string salt = salt_of(init);
    // The IV is the 16 salt bytes that start at the offset given by the low nibble of the salt's
    // first byte. A first byte of 0x23, for example, selects bytes 3 to 18.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_state.ivec), 16),
              salt.substr(static_cast<unsigned char>(salt[0]) & 0x0F, 16));

    // Every build makes a new key pair.
    const std::string first_key = m_req.key;
    // A second build from the same init message must produce a different key pair, and the server
    // must still accept the newer request.
    ASSERT_EQ(build(init), 0);
    EXPECT_NE(m_req.key, first_key);
    EXPECT_TRUE(check(server, {{"u", "", "p"}}).accepted);
  }

  // A 1536-bit group gives a 192-bit key: the key length in bits is the
  // group's size in bytes.
  Bn p1536(BN_get_rfc3526_prime_1536(nullptr));
  // A hand-made init message for a group the simulator does not offer. A salt of 32 bytes of 0x03
  // puts the IV at salt bytes 3 to 18.
  RT_Message init;
  init.set(FIDS::GENERATOR, "2");
  init.set(FIDS::SALT, std::string(32, '\x03').data(), 32);
  init.set_permissions(hex_of(p1536.get()).c_str());
  init.set_key(public_value(p1536.get(), 123457).c_str());
  ASSERT_EQ(build(init), 0);
  // A 1536-bit prime is 192 bytes long, so the cipher gets a 192-bit key.
  EXPECT_EQ(dynamic_cast<const AES&>(*m_state.cipher).key_bits(), 192);

  // reset drops the cipher and zeroes all 16 IV bytes.
  m_state.reset();
  EXPECT_EQ(m_state.cipher, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_state.ivec), 16), std::string(16, '\0'));
}

TEST_F(DhLogin, InitMessagesAndGroupsItRefuses) {
  // The second argument is the session's seed, which fixes its salt and its key.
  DhServerSession server(DhGroup::MODP_1024, 7);
  const RT_Message good = init_of(server);
  const std::string p = server.prime_hex();
  Bn p4096(BN_get_rfc3526_prime_4096(nullptr));
  Bn p768(BN_get_rfc2409_prime_768(nullptr));
  const std::string salt = salt_of(good);
  // 255 hex digits: the leading F carries 4 bits and the other 254 digits carry 1016 bits, 1020 in
  // all. The last digit is 3, so p - 1 and p + 1 only change that digit, to 2 and 4.
  const std::string p1020 = "F" + std::string(253, '1') + "3";
  const std::string p1020_minus_1 = "F" + std::string(253, '1') + "2";
  const std::string p1020_plus_1 = "F" + std::string(253, '1') + "4";
  auto set_group_and_generator = [](RT_Message& m, const std::string& prime,
                                    const std::string& generator) {
    m.set_permissions(prime.c_str());
    m.set(FIDS::GENERATOR, generator.data(), static_cast<int>(generator.size()));
  };

  struct Case {
    const char* name;
    std::function<void(RT_Message&)> change;
    std::string log;  // the error line's beginning
  };
  // Each case changes one field of a good init message. The salt has to be exactly 32 bytes, since
  // 31 and 33 are both refused. The group sizes in the log lines are byte counts: 128 hex digits
  // are 64 bytes, 768 bits are 96 bytes and 4096 bits are 512 bytes. Public values 0, 1, p - 1, p
  // and p + 1 are all refused.
  const Case cases[] = {
      {"salt of 31 bytes", [&](RT_Message& m) { m.set(FIDS::SALT, salt.data(), 31); },
       "Invalid params in init_msg ->"},
      {"salt of 33 bytes", [&](RT_Message& m) { m.set(FIDS::SALT, (salt + "x").data(), 33); },
       "Invalid params in init_msg ->"},
      {"no salt", [](RT_Message& m) { m.erase(FIDS::SALT); }, "Invalid params in init_msg ->"},
      {"no generator", [](RT_Message& m) { m.erase(FIDS::GENERATOR); },
       "Invalid params in init_msg ->"},
      {"no prime", [](RT_Message& m) { m.set_permissions(""); }, "Invalid params in init_msg ->"},
      {"prime not hexadecimal", [&](RT_Message& m) { m.set_permissions((p + "G").c_str()); },
       "Invalid params in init_msg ->"},
      {"negative generator", [](RT_Message& m) { m.set(FIDS::GENERATOR, "-2"); },
       "Invalid params in init_msg ->"},
      {"generator 1", [](RT_Message& m) { m.set(FIDS::GENERATOR, "1"); },
       "Unusable DH generator in init_msg: 1"},
      {"generator 0", [](RT_Message& m) { m.set(FIDS::GENERATOR, "0"); },
       "Unusable DH generator in init_msg: 0"},
      // A 1020-bit modulus has 255 hexadecimal digits, so a generator field
      // can name p - 1, p and p + 1 (-1, 0 and 1 modulo p).
      {"generator p-1 of a 1020-bit group",
       [&](RT_Message& m) { set_group_and_generator(m, p1020, p1020_minus_1); },
       "Unusable DH generator in init_msg: "},
      {"generator p of a 1020-bit group",
       [&](RT_Message& m) { set_group_and_generator(m, p1020, p1020); },
       "Unusable DH generator in init_msg: "},
      {"generator p+1 of a 1020-bit group",
       [&](RT_Message& m) { set_group_and_generator(m, p1020, p1020_plus_1); },
       "Unusable DH generator in init_msg: "},
      {"512-bit group",
       [&](RT_Message& m) { m.set_permissions(("F" + std::string(127, '1')).c_str()); },
       "Unusable DH group in init_msg; DH_size: 64\n"},
      {"768-bit group", [&](RT_Message& m) { m.set_permissions(hex_of(p768.get()).c_str()); },
       "Unusable DH group in init_msg; DH_size: 96\n"},
      {"4096-bit group", [&](RT_Message& m) { m.set_permissions(hex_of(p4096.get()).c_str()); },
       "Unusable DH group in init_msg; DH_size: 512\n"},
      {"public value 0", [](RT_Message& m) { m.set_key("0"); }, "Invalid DH public value"},
      {"public value 1", [](RT_Message& m) { m.set_key("1"); }, "Invalid DH public value"},
      {"public value p-1", [&](RT_Message& m) { m.set_key(prime_plus(p, -1).c_str()); },
       "Invalid DH public value"},
      {"public value p", [&](RT_Message& m) { m.set_key(p.c_str()); }, "Invalid DH public value"},
      {"public value p+1", [&](RT_Message& m) { m.set_key(prime_plus(p, 1).c_str()); },
       "Invalid DH public value"},
      {"no public value", [](RT_Message& m) { m.set_key(""); }, "Invalid DH public value"},
      {"public value not hexadecimal", [](RT_Message& m) { m.set_key("12 34"); },
       "Invalid DH public value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a copy of the good message, so the changes never add up from one case
    // to the next.
    RT_Message init = good;
    c.change(init);
    int rc = 0;
    const std::string log = logged([&] { rc = build(init); });
    // Every refusal returns 205, writes the fixed text "Couldn't build login request" into the
    // key, leaves the token empty and keeps neither a DH object nor a cipher in the state.
    EXPECT_EQ(rc, 205);
    EXPECT_EQ(m_req.key, "Couldn't build login request");
    EXPECT_TRUE(m_req.auth_token.empty());
    EXPECT_EQ(m_state.dh, nullptr);
    EXPECT_EQ(m_state.cipher, nullptr);
    EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // The unchanged message builds.
  EXPECT_EQ(build(good), 0);
}

// A generator that never reports itself seeded.
class Unseedable : public RandomGenerator {
 public:
  // Reports status 0, never seeded, whatever it is given, and add discards all seeding input.
  int status() override { return 0; }
  void add(const void*, int, double) override {}
};

TEST_F(DhLogin, UnseedableGeneratorFailsTheBuild) {
  DhServerSession server(DhGroup::MODP_1024, 3);
  const RT_Message init = init_of(server);
  Unseedable never;
  // The state only points to the generator, so the local object has to outlive the build.
  m_state.prng = &never;
  int rc = 0;
  const std::string log = logged([&] { rc = build(init); });
  EXPECT_EQ(rc, 205);
  EXPECT_EQ(m_req.key, "Couldn't build login request");
  EXPECT_EQ(m_state.dh, nullptr);
  EXPECT_EQ(m_state.cipher, nullptr);
  // The failure line is followed by a hex dump whose first row begins with "0000" and four spaces.
  const size_t at = log.find("Seed PRNG failure; rand_bytes: \n0000    ");
  ASSERT_NE(at, std::string::npos) << log;
  // The dump shows the salt's first byte.
  char first[4];
  snprintf(first, sizeof first, "%02x", static_cast<unsigned char>(server.salt()[0]));
  // The matched prefix is exactly 40 characters, so the next two characters are the dump's first
  // byte, which must be the salt's first byte.
  EXPECT_EQ(log.substr(at + 40, 2), first) << log;
}

// Builds against the server and returns its verdict for users.
class DhRoundTrip : public DhLogin {
 protected:
  DhLoginResult exchange(const DhServerSession& server, const ConnectionInfo& who,
                         const std::vector<FeedUser>& users, sys_time_t clock_offset = 0) {
    // A failed build is recorded as a test failure, but the check still runs against whatever
    // request is left.
    EXPECT_EQ(build(init_of(server), who), 0);
    return check(server, users, clock_offset);
  }
};

TEST_F(DhRoundTrip, TokenLayouts) {
  struct Case {
    std::string user, serial, passwd;
    // The user text, the zero byte and the four time bytes, before padding to a multiple of 16.
    size_t length;  // before padding
    size_t total;
  };
  // Padding fills up to the next multiple of 16, and a length that already is one gets a whole
  // extra block. For example, "user:pw12345" is 12 bytes, plus 1 and 4 makes 17, which is padded
  // to 32 with 15 bytes.
  const Case cases[] = {
      {"u", "", "p", 8, 16},                           // u:p, zero, 4 time bytes, 8 padding bytes
      {"u", "7", "p", 10, 16},                         // u-7:p, zero, 4 time bytes, 6 padding bytes
      {"user", "", "pw12345", 17, 32},                 // one byte into the second block
      {"ab", "", "123456789", 17, 32},                 //
      {"abc", "", "defghi", 15, 16},                   // one padding byte
      {"abcd", "", "efghij", 16, 32},                  // a whole block gets a whole block more
      {"user1", "", "", 11, 16},                       // empty password
      {"trader", "42", std::string(17, 'x'), 32, 48},  // 32 bytes: 16 more
  };
  DhServerSession server(DhGroup::MODP_1024);
  const std::string salt = server.salt();
  const std::string iv = salt.substr(static_cast<unsigned char>(salt[0]) & 0x0F, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.serial + "/" + c.passwd);
    // Bracketing the exchange between two clock readings bounds the time stamp the client could
    // have written.
    const sys_time_t before = sys_time(nullptr);
    const DhLoginResult r =
        exchange(server, creds(c.user, c.serial, c.passwd), {{c.user, c.serial, c.passwd}});
    const sys_time_t after = sys_time(nullptr);
    EXPECT_TRUE(r.accepted) << r.description;
    ASSERT_EQ(m_req.auth_token.size(), c.total);
    ASSERT_EQ(r.plain_token.size(), c.total);
    const std::string text =
        c.user + (c.serial.empty() ? "" : "-" + c.serial) + ":" + c.passwd + std::string(1, '\0');
    // Checks the table's length column against the layout: the text with its zero byte, plus four
    // time bytes.
    ASSERT_EQ(text.size() + 4, c.length);
    EXPECT_EQ(r.plain_token.substr(0, text.size()), text);
    const unsigned char* t =
        reinterpret_cast<const unsigned char*>(r.plain_token.data()) + text.size();
    // The time stamp is a big-endian 32-bit count of seconds placed right after the zero byte.
    const sys_time_t stamp =
        static_cast<sys_time_t>(static_cast<uint32_t>(t[0]) << 24 | t[1] << 16 | t[2] << 8 | t[3]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // The padding bytes are the first bytes of the IV. The "u"/"p" case, with length 8 and total
    // 16, is padded with IV bytes 0 to 7.
    EXPECT_EQ(r.plain_token.substr(c.length), iv.substr(0, c.total - c.length));
    // The server reads the user and the serial back out of the token, where the serial follows a
    // '-' after the user name.
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.serial, c.serial);
  }
}

TEST_F(DhRoundTrip, ServerAcceptsAndRejectsLogins) {
  const std::vector<FeedUser> users = {{"alice", "", "secret"}, {"bob", "77", "hunter2"}};
  struct Case {
    const char* name;
    ConnectionInfo who;
    sys_time_t clock_offset;
    rt_errno error;
    const char* description;
  };
  // Offsets of 290 s each way are accepted and 310 s each way are refused, so the allowed skew
  // lies between those two values. The password must match exactly, including case and length. The
  // serial must match too, and leaving it out is refused.
  const Case cases[] = {
      {"alice", creds("alice", "", "secret"), 0, RT_NO_ERROR, ""},
      {"bob with serial", creds("bob", "77", "hunter2"), 0, RT_NO_ERROR, ""},
      {"clock 290 s ahead", creds("alice", "", "secret"), 290, RT_NO_ERROR, ""},
      {"clock 290 s behind", creds("alice", "", "secret"), -290, RT_NO_ERROR, ""},
      {"wrong password", creds("alice", "", "Secret"), 0, RT_E_ACCESS,
       "Invalid user name or password"},
      {"password prefix", creds("alice", "", "secre"), 0, RT_E_ACCESS,
       "Invalid user name or password"},
      {"wrong serial", creds("bob", "78", "hunter2"), 0, RT_E_ACCESS,
       "Invalid user name or password"},
      {"missing serial", creds("bob", "", "hunter2"), 0, RT_E_ACCESS,
       "Invalid user name or password"},
      {"unknown user", creds("carol", "", "secret"), 0, RT_E_ACCESS,
       "Invalid user name or password"},
      {"stale time stamp", creds("alice", "", "secret"), 310, RT_E_ACCESS,
       "Login time stamp out of range"},
      {"time stamp from the future", creds("alice", "", "secret"), -310, RT_E_ACCESS,
       "Login time stamp out of range"},
  };
  // One server session per group serves every case, so it accepts a sequence of logins from
  // separate builds.
  for (DhGroup group : {DhGroup::MODP_1024, DhGroup::MODP_2048}) {
    DhServerSession server(group);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(kvnfeed::dh_prime_bits(group)));
      const DhLoginResult r = exchange(server, c.who, users, c.clock_offset);
      EXPECT_EQ(r.accepted, c.error == RT_NO_ERROR);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.description, c.description);
      EXPECT_EQ(r.key_bits, group == DhGroup::MODP_1024 ? 128 : 256);
    }
  }
}

TEST_F(DhRoundTrip, ServerRejectsForeignKeysAndTamperedTokens) {
  const std::vector<FeedUser> users = {{"u", "", "p"}};
  // Both sessions use the same group but each has its own secret and salt, so a token built for
  // one of them does not decrypt under the other.
  DhServerSession server(DhGroup::MODP_2048), other(DhGroup::MODP_2048);
  ASSERT_EQ(build(init_of(server)), 0);
  ASSERT_TRUE(check(server, users).accepted);

  // Another connection's server has another secret and salt.
  DhLoginResult r = check(other, users);
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.error, RT_E_PROTOCOL);
  EXPECT_EQ(r.description, "Invalid credentials token");

  const sys_time_t now = sys_time(nullptr);
  // Bits 0, 77 and 127 are the first bit, bit 5 of byte 9 and the last bit of the 16-byte token.
  // Flipping any one of them must get the login refused; the error itself is not checked here.
  for (size_t bit : {0u, 77u, 127u}) {
    std::string token = m_req.auth_token;
    token[bit / 8] = static_cast<char>(token[bit / 8] ^ (1 << (bit % 8)));
    r = server.check_login(m_req.key, token, users, now);
    EXPECT_FALSE(r.accepted) << bit;
  }
  // A token that is empty, 15 bytes, 17 bytes or 4096 bytes long is refused as a malformed token.
  for (const std::string& token : {std::string(), m_req.auth_token.substr(0, 15),
                                   m_req.auth_token + "x", std::string(4096, 'a')}) {
    r = server.check_login(m_req.key, token, users, now);
    EXPECT_EQ(r.description, "Invalid credentials token") << token.size();
  }
  // The server refuses the same bad public values the client refuses, and also a negative value
  // and one with a trailing non-hex character.
  for (const std::string& key :
       {std::string("0"), std::string("1"), prime_plus(server.prime_hex(), -1), server.prime_hex(),
        std::string(""), std::string("-") + m_req.key, m_req.key + "Z"}) {
    r = server.check_login(key, m_req.auth_token, users, now);
    EXPECT_EQ(r.error, RT_E_PROTOCOL) << key;
    EXPECT_EQ(r.description, "Invalid DH public value") << key;
  }
}

TEST_F(DhRoundTrip, SaltSelectsTheIvAtItsFirstByteLowNibble) {
  // Find the server whose salt starts with a byte whose low nibble is 15,
  // then make it 0x1F: the IV is salt bytes 15 to 30.
  uint64_t seed = 0;
  while (DhServerSession(DhGroup::MODP_1024, seed).salt()[0] % 16 != 15) ++seed;
  // Sessions are deterministic for each seed, so rebuilding from the seed found above gives back
  // the same salt.
  DhServerSession server(DhGroup::MODP_1024, seed);
  RT_Message init = init_of(server);
  std::string salt = server.salt();
  ASSERT_EQ(build(init), 0);
  // With offset 15 the IV is salt bytes 15 to 30, the last 16-byte window whose start the nibble
  // can select.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_state.ivec), 16), salt.substr(15, 16));
  EXPECT_TRUE(check(server, {{"u", "", "p"}}).accepted);

  // Only the low nibble counts: 0x1F selects the same offset, 15, as the original byte.
  salt[0] = '\x1F';
  init.set(FIDS::SALT, salt.data(), 32);
  ASSERT_EQ(build(init), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_state.ivec), 16), salt.substr(15, 16));
}

TEST_F(DhRoundTrip, SecretShorterThanTheGroupKeysBothSidesAlike) {
  // About one secret in 256 has a zero first byte when padded to the group's
  // size. Draw server keys from successive seeds until one does; every login
  // on the way, and that one, must be accepted.
  const std::vector<FeedUser> users = {{"u", "", "p"}};
  bool short_seen = false;
  int logins = 0;
  // At about one chance in 256 per seed, 4000 seeds make it very unlikely that no short secret
  // turns up. The loop stops at the first one.
  for (uint64_t seed = 1; !short_seen && seed <= 4000; ++seed) {
    DhServerSession server(DhGroup::MODP_1024, seed);
    const DhLoginResult r = exchange(server, creds("u", "", "p"), users);
    ++logins;
    ASSERT_TRUE(r.accepted) << "seed " << seed << ": " << r.description;
    // The 1024-bit group is 128 bytes long.
    ASSERT_EQ(r.prime_size, 128u);
    // A secret shorter than the group's size in bytes is the case where both sides have to pad or
    // trim the secret the same way before they derive the key.
    short_seen = r.secret_size < r.prime_size;
  }
  EXPECT_TRUE(short_seen) << logins << " logins without a short secret";
}

}  // namespace
}  // namespace KVN
