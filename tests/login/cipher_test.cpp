// The login's block cipher and random seeding: AES objects continuing one CBC
// or CFB-128 stream across calls (checked against OpenSSL's EVP interface as
// an independent reference), the static one-shot forms, bad key lengths, and
// seed_PRNG's size handling, bucket order, log lines and pass limit, driven
// through a generator of the test's own.
#include <tavo/private/rand_utils>
#include <tavo/sys/process>
#include <tavo/sys/time>
#include <tavo/utils/encryption>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../logger/log_fixture.h"

namespace KVN {
namespace {

typedef std::vector<unsigned char> Bytes;

Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 31 + i * 7 + (i >> 3));
  return b;
}

const EVP_CIPHER* evp_cbc(int bits) {
  return bits == 128 ? EVP_aes_128_cbc() : bits == 192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}
const EVP_CIPHER* evp_cfb(int bits) {
  return bits == 128   ? EVP_aes_128_cfb128()
         : bits == 192 ? EVP_aes_192_cfb128()
                       : EVP_aes_256_cfb128();
}

// One EVP pass without padding: the reference the AES class must match.
Bytes evp(const EVP_CIPHER* cipher, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), enc ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 32);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

class CipherTest : public ::testing::TestWithParam<int> {
 protected:
  int bits() const { return GetParam(); }
  Bytes key() const { return pattern(bits() / 8, bits()); }
  Bytes iv() const { return pattern(16, 99); }
};

INSTANTIATE_TEST_SUITE_P(KeyBits, CipherTest, ::testing::Values(128, 192, 256));

TEST_P(CipherTest, WholeBlocksContinueOneCbcStream) {
  const Bytes plain = pattern(64, 5);
  const Bytes want = evp(evp_cbc(bits()), true, key(), iv(), plain);

  AES enc(bits(), key().data(), iv().data());
  ASSERT_TRUE(enc.valid());
  EXPECT_EQ(enc.key_bits(), bits());
  EXPECT_EQ(enc.block_size(), 16u);
  Bytes out(64);
  enc.encrypt(plain.data(), out.data(), 32);
  enc.encrypt(plain.data() + 32, out.data() + 32, 32);
  EXPECT_EQ(out, want);
  EXPECT_FALSE(enc.is_stream_mode());

  // Decrypting in place, in pieces of other sizes, gives the plain text back.
  AES dec(bits(), key().data(), iv().data());
  dec.decrypt(out.data(), out.data(), 16);
  dec.decrypt(out.data() + 16, out.data() + 16, 48);
  EXPECT_EQ(out, plain);
}

TEST_P(CipherTest, PartialBlockMakesStreamModeSticky) {
  const Bytes plain = pattern(21, 6);
  const Bytes want = evp(evp_cfb(bits()), true, key(), iv(), plain);

  AES enc(bits(), key().data(), iv().data());
  Bytes out(21);
  enc.encrypt(plain.data(), out.data(), 5);
  EXPECT_TRUE(enc.is_stream_mode());
  // A whole block after the partial one continues the CFB-128 stream.
  enc.encrypt(plain.data() + 5, out.data() + 5, 16);
  EXPECT_EQ(out, want);
  EXPECT_NE(slice(out, 5, 16), evp(evp_cbc(bits()), true, key(), iv(), slice(plain, 5, 16)));

  AES dec(bits(), key().data(), iv().data());
  Bytes back(21);
  dec.decrypt(out.data(), back.data(), 5);
  dec.decrypt(out.data() + 5, back.data() + 5, 16);
  EXPECT_EQ(back, plain);
}

TEST_P(CipherTest, StaticFormsAreSingleCbcOrCfbCalls) {
  const Bytes block = pattern(16, 7);
  Bytes ivec = iv();
  Bytes out(16);
  ASSERT_EQ(AES::encrypt(block.data(), out.data(), 16, bits(), key().data(), ivec.data(), nullptr),
            0);
  EXPECT_EQ(out, evp(evp_cbc(bits()), true, key(), iv(), block));
  // CBC leaves the last cipher block as the next IV.
  EXPECT_EQ(ivec, out);
  ivec = iv();
  Bytes back(16);
  ASSERT_EQ(AES::decrypt(out.data(), back.data(), 16, bits(), key().data(), ivec.data(), nullptr),
            0);
  EXPECT_EQ(back, block);

  // Ten bytes are CFB-128; the caller's IV and position carry a stream over
  // two calls, and a following whole block stays CBC (no sticky mode).
  const Bytes plain = pattern(16, 8);
  const Bytes want = evp(evp_cfb(bits()), true, key(), iv(), plain);
  ivec = iv();
  int ctx = 0;
  Bytes cfb(16);
  ASSERT_EQ(AES::encrypt(plain.data(), cfb.data(), 10, bits(), key().data(), ivec.data(), &ctx), 0);
  EXPECT_EQ(ctx, 10);
  EXPECT_EQ(slice(cfb, 0, 10), slice(want, 0, 10));
  ASSERT_EQ(
      AES::encrypt(plain.data() + 10, cfb.data() + 10, 6, bits(), key().data(), ivec.data(), &ctx),
      0);
  EXPECT_EQ(cfb, want);
  EXPECT_EQ(ctx, 0);

  ivec = iv();
  ctx = 0;
  Bytes cfb_back(10);
  ASSERT_EQ(AES::decrypt(cfb.data(), cfb_back.data(), 10, bits(), key().data(), ivec.data(), &ctx),
            0);
  EXPECT_EQ(cfb_back, slice(plain, 0, 10));
  const Bytes iv_after_partial = ivec;
  ASSERT_EQ(AES::encrypt(block.data(), out.data(), 16, bits(), key().data(), ivec.data(), &ctx), 0);
  EXPECT_EQ(out, evp(evp_cbc(bits()), true, key(), iv_after_partial, block));
}

TEST(CipherKeys, BadKeyLengthsWriteNothing) {
  const Bytes key = pattern(64, 1), iv = pattern(16, 2), plain = pattern(32, 3);
  for (int bad : {0, 64, 127, 160, 512, 1024}) {
    SCOPED_TRACE(bad);
    AES aes(bad, key.data(), iv.data());
    EXPECT_FALSE(aes.valid());
    Bytes out(32, 0xAA);
    aes.encrypt(plain.data(), out.data(), 32);
    aes.decrypt(plain.data(), out.data(), 5);
    EXPECT_EQ(out, Bytes(32, 0xAA));

    Bytes ivec = iv;
    EXPECT_EQ(AES::encrypt(plain.data(), out.data(), 32, bad, key.data(), ivec.data(), nullptr),
              -1);
    EXPECT_EQ(AES::decrypt(plain.data(), out.data(), 7, bad, key.data(), ivec.data(), nullptr), -1);
    EXPECT_EQ(out, Bytes(32, 0xAA));
    EXPECT_EQ(ivec, iv);
  }
}

// A generator that reports itself seeded after a number of additions and
// records each one.
class CountingGenerator : public RandomGenerator {
 public:
  struct Addition {
    Bytes data;
    double entropy;
  };
  explicit CountingGenerator(size_t seeded_after) : m_seeded_after(seeded_after) {}
  int status() override {
    ++m_status_calls;
    return added.size() >= m_seeded_after ? 1 : 0;
  }
  void add(const void* buf, int num, double entropy) override {
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    added.push_back({Bytes(p, p + num), entropy});
  }
  std::vector<Addition> added;
  int m_status_calls = 0;

 private:
  size_t m_seeded_after;
};

class SeedTest : public LogFixture {
 protected:
  // Runs f with the log going to a fresh file; returns what was logged.
  template <class F>
  std::string logged(F f) {
    const std::string log = path("log" + std::to_string(m_logs++));
    EXPECT_EQ(Logger::open(log, false), 0);
    f();
    Logger::close();
    return read_file(log);
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  int m_logs = 0;
};

TEST_F(SeedTest, SeededGeneratorIsLeftAlone) {
  Bytes salt = pattern(32, 4);
  CountingGenerator seeded(0);
  int rc = 99;
  const std::string log = logged([&] { rc = seed_PRNG(salt.data(), 1, seeded); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(seeded.added.empty());
  EXPECT_EQ(log.find("PRNG"), std::string::npos) << log;
  // OpenSSL's own generator seeds itself from the system.
  EXPECT_EQ(seed_PRNG(salt.data(), 32), 0);
}

TEST_F(SeedTest, SizeHandling) {
  struct Case {
    unsigned size;
    int rc;
    size_t used;      // bytes of rand_data fed per pass
    std::string log;  // a line the log must hold, or empty
  };
  const Case cases[] = {
      {1, -1, 0, "param rand_size to seed_PRNG() must be > 1; sz: 1\n"},
      {0, -1, 0, "param rand_size to seed_PRNG() must be > 1; sz: 0\n"},
      {300, 0, 256, "param rand_size to seed_PRNG() too large; decreasing to 256; sz:300\n"},
      {48, 0, 16, "param rand_size to seed_PRNG() not a power of 2; old_sz:48, new_sz:16\n"},
      {32, 0, 32, ""},
      {2, 0, 2, ""},
      {256, 0, 256, ""},
  };
  Bytes data = pattern(300, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    CountingGenerator gen(4);
    int rc = 99;
    const std::string log = logged([&] { rc = seed_PRNG(data.data(), c.size, gen); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(count(log, "PRNG needs to be seeded\n"), 1) << log;
    // The expected size line, or none at all.
    EXPECT_EQ(count(log, "param rand_size"), c.log.empty() ? 0 : 1) << log;
    if (!c.log.empty()) {
      EXPECT_EQ(count(log, c.log), 1) << log;
    }
    if (c.rc != 0) {
      EXPECT_TRUE(gen.added.empty());
      EXPECT_EQ(log.find("PRNG has been seeded"), std::string::npos);
      continue;
    }
    EXPECT_EQ(count(log, "PRNG has been seeded\n"), 1) << log;
    ASSERT_EQ(gen.added.size(), 4u);
    // The rotated data is the one addition of the used size credited with
    // half its length; it is a rotation of the first `used` bytes.
    bool found = false;
    for (const auto& a : gen.added) {
      if (a.entropy != c.used / 2.0 || a.data.size() != c.used) continue;
      found = true;
      const Bytes twice = cat(slice(data, 0, c.used), slice(data, 0, c.used));
      EXPECT_NE(std::search(twice.begin(), twice.end(), a.data.begin(), a.data.end()), twice.end());
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(SeedTest, RandomBytesChooseRotationLayoutAndOrder) {
  // Byte values chosen so that the first pass reads: rotation 7 (byte 1),
  // seconds before milliseconds (byte 9 has bit 2), four heap blocks (byte 3
  // is 0xCA) and the order pid, heap, clock, data (byte 10 is 0x0E: start at
  // 2, step +1, then +2 and -1). The second pass rotates by 14 (byte 10).
  Bytes data(16);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(0x30 + i);
  data[1] = 7;
  data[7] = 0x09;
  data[9] = 0x0C;
  data[12] = 0x03;
  data[3] = 0xCA;
  data[10] = 0x0E;

  CountingGenerator gen(8);
  sys_time_t before = 0;
  unsigned us = 0;
  sys_gettimeofday(&before, &us);
  ASSERT_EQ(seed_PRNG(data.data(), 16, gen), 0);
  ASSERT_EQ(gen.added.size(), 8u);

  const auto& pid = gen.added[0];
  ASSERT_EQ(pid.data.size(), 4u);
  int32_t pid_value;
  memcpy(&pid_value, pid.data.data(), 4);
  EXPECT_EQ(pid_value, sys_getpid());
  EXPECT_EQ(pid.entropy, 1);

  EXPECT_EQ(gen.added[1].data.size(), 4 * 8u);
  EXPECT_EQ(gen.added[1].entropy, 2);

  const auto& clock = gen.added[2];
  ASSERT_EQ(clock.data.size(), 12u);
  int64_t secs;
  memcpy(&secs, clock.data.data(), 8);
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, before + 5);
  EXPECT_EQ(clock.entropy, 1);

  EXPECT_EQ(gen.added[3].data, cat(slice(data, 7, 9), slice(data, 0, 7)));
  EXPECT_EQ(gen.added[3].entropy, 8);

  // The second pass again adds each kind of material once.
  bool rotated14 = false;
  for (size_t i = 4; i < 8; ++i)
    rotated14 |= gen.added[i].data == cat(slice(data, 14, 2), slice(data, 0, 14));
  EXPECT_TRUE(rotated14);
}

TEST_F(SeedTest, SlowGeneratorIsReportedAndAHopelessOneGivenUp) {
  Bytes salt = pattern(32, 11);
  CountingGenerator slow(4 * 7);
  int rc = 99;
  std::string log = logged([&] { rc = seed_PRNG(salt.data(), 32, slow); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slow.added.size(), 4u * 7);
  EXPECT_EQ(count(log, "Having trouble seeding PRNG; loop_counter: 5\n"), 1) << log;
  EXPECT_EQ(count(log, "Having trouble seeding PRNG"), 1) << log;
  EXPECT_EQ(count(log, "PRNG has been seeded\n"), 1) << log;

  CountingGenerator never(SIZE_MAX);
  log = logged([&] { rc = seed_PRNG(salt.data(), 32, never); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(never.added.size(), 4u * SEED_PRNG_MAX_PASSES);
  EXPECT_EQ(count(log, "Having trouble seeding PRNG; loop_counter: "),
            static_cast<int>(SEED_PRNG_MAX_PASSES / 5 - 1))
      << log;
  EXPECT_EQ(count(log, "PRNG still not seeded after 50 passes; giving up\n"), 1) << log;
  EXPECT_EQ(log.find("PRNG has been seeded"), std::string::npos);
}

}  // namespace
}  // namespace KVN
