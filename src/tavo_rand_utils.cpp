// Seeding of OpenSSL's random generator before key material is generated.
#include <tavo/private/logging>
#include <tavo/private/rand_utils>
#include <tavo/sys/process>
#include <tavo/sys/time>

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace KVN {

namespace {

// Adapter that hands RAND_status and RAND_add to seed_PRNG through the RandomGenerator interface,
// so the seeding loop can also run against another generator.
class OpenSSLGenerator : public RandomGenerator {
 public:
  int status() override { return RAND_status(); }
  void add(const void* buf, int num, double entropy) override { RAND_add(buf, num, entropy); }
};

// Indices into the per-pass bucket array, with BUCKETS as their count; the feeding step picks a
// bucket by position & 3, so it relies on exactly four buckets.
enum Bucket { ROTATED_DATA, WALL_CLOCK, PROCESS_ID, HEAP_ADDRESSES, BUCKETS };

}  // namespace

RandomGenerator::~RandomGenerator() = default;

void SeedData::add(const void* src, size_t sz) {
  // Clamps to the space left, so bytes past CAPACITY are dropped rather than written beyond data.
  if (sz > CAPACITY - size) sz = CAPACITY - size;
  if (sz == 0) return;
  memcpy(data + size, src, sz);
  size += sz;
}

int seed_PRNG(unsigned char* rand_data, unsigned int rand_size) {
  OpenSSLGenerator openssl;
  return seed_PRNG(rand_data, rand_size, openssl);
}

int seed_PRNG(unsigned char* rand_data, unsigned int rand_size, RandomGenerator& prng) {
  // An already seeded generator returns 0 at once, before rand_size is checked or rand_data is
  // read.
  if (prng.status() == 1) return 0;
  TAVO_INFO("PRNG needs to be seeded\n");

  unsigned sz = rand_size;
  if (sz < 2) {
    TAVO_ERROR("param rand_size to seed_PRNG() must be > 1; sz: " << sz << "\n");
    return -1;
  }
  if (sz > SeedData::CAPACITY) {
    TAVO_INFO("param rand_size to seed_PRNG() too large; decreasing to 256; sz:" << sz << "\n");
    sz = SeedData::CAPACITY;
  } else if ((sz & (sz - 1)) != 0) {
    // sz & (~sz + 1) keeps only the lowest set bit, so sz drops to its largest power-of-two factor
    // rather than the nearest power: 12 (binary 1100) becomes 4, and 100 becomes 4 as well.
    const unsigned p = sz & (~sz + 1);
    TAVO_INFO("param rand_size to seed_PRNG() not a power of 2; old_sz:" << sz << ", new_sz:" << p
                                                                         << "\n");
    sz = p;
  }
  // Every index into rand_data is one of its bytes masked to the used size,
  // so the random bytes choose the rotation, the layouts and the order.
  const unsigned mask = sz - 1;
  auto next = [&](unsigned i) -> unsigned { return rand_data[i] & mask; };

  SeedData bucket[BUCKETS];
  unsigned idx = 1 & mask;
  unsigned loop_counter = 0;
  do {
    if (loop_counter == SEED_PRNG_MAX_PASSES) {
      TAVO_ERROR("PRNG still not seeded after " << loop_counter << " passes; giving up\n");
      return -1;
    }
    if (loop_counter != 0 && loop_counter % 5 == 0)
      TAVO_ERROR("Having trouble seeding PRNG; loop_counter: " << loop_counter << "\n");
    ++loop_counter;
    // Each pass refills the buckets from scratch; otherwise add would keep appending until
    // CAPACITY.
    for (SeedData& b : bucket) b.clear();

    idx = next(idx);
    // Rotation of the used bytes: with sz 8 and idx 3 the bucket holds bytes 3 to 7, then 0 to 2,
    // and since sz never exceeds CAPACITY both parts fit.
    bucket[ROTATED_DATA].add(rand_data + idx, sz - idx);
    bucket[ROTATED_DATA].add(rand_data, idx);
    bucket[ROTATED_DATA].entropy = sz / 2;

    idx = next(idx);
    sys_time_t secs = 0;
    unsigned usecs = 0;
    sys_gettimeofday(&secs, &usecs);
    const int64_t seconds = secs;
    const uint32_t millis = usecs / 1000;
    // Bit 2 of the chosen byte decides whether seconds or milliseconds come first.
    if (rand_data[idx] & 4) {
      bucket[WALL_CLOCK].add(&seconds, sizeof seconds);
      bucket[WALL_CLOCK].add(&millis, sizeof millis);
    } else {
      bucket[WALL_CLOCK].add(&millis, sizeof millis);
      bucket[WALL_CLOCK].add(&seconds, sizeof seconds);
    }
    bucket[WALL_CLOCK].entropy = 1;

    idx = next(idx);
    const int32_t pid = sys_getpid();
    bucket[PROCESS_ID].add(&pid, sizeof pid);
    bucket[PROCESS_ID].entropy = 1;

    idx = next(idx);
    unsigned b = rand_data[idx];
    // The top two bits give 1 to 4 blocks, matching heap's four slots, and block i is 1 to 16
    // bytes taken from bits i to i+3: for b = 197 the blocks are 6, 3, 2 and 9 bytes.
    const unsigned blocks = (b >> 6) + 1;
    std::unique_ptr<unsigned char[]> heap[4];
    for (unsigned i = 0; i < blocks; ++i) {
      heap[i].reset(new unsigned char[((b >> i) & 15) + 1]);
      const uint64_t address = reinterpret_cast<uintptr_t>(heap[i].get());
      bucket[HEAP_ADDRESSES].add(&address, sizeof address);
    }
    // Only the addresses are fed, so the blocks are freed once recorded.
    for (auto& block : heap) block.reset();
    bucket[HEAP_ADDRESSES].entropy = 2;

    // Every bucket goes in exactly once per pass, in one of eight orders.
    idx = next(idx);
    b = rand_data[idx];
    auto feed = [&](int position) {
      const SeedData& d = bucket[position & 3];
      prng.add(d.data, static_cast<int>(d.size), d.entropy);
    };
    // With bit 3 clear the four positions are walked in a row from the start in direction offset1;
    // with bit 3 set the walk jumps: for b = 13 the start is 1, the direction +1, and the order 1,
    // 2, 0, 3.
    int position = b & 3;
    feed(position);
    int offset1 = (b & 4) ? 1 : -1;
    position = (position + offset1) & 3;
    feed(position);
    int offset2 = offset1;
    if (b & 8) {
      offset2 = -offset1;
      offset1 = 2 * offset1;
    }
    position = (position + offset1) & 3;
    feed(position);
    // position + offset2 may be -1, which the & 3 in feed maps to 3.
    feed(position + offset2);
  } while (prng.status() != 1);

  TAVO_INFO("PRNG has been seeded\n");
  return 0;
}

}  // namespace KVN
