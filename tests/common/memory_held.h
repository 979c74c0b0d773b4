// The memory a test process holds, for tests that bound what a flood may
// take: its resident set, except under AddressSanitizer or ThreadSanitizer,
// whose shadow memory and quarantine of freed blocks make the resident set
// say little about what the program holds; there, the bytes the sanitizer's
// allocator has handed out and not taken back.
//
// Threads: any thread.
#ifndef KVN_TESTS_COMMON_MEMORY_HELD_H
#define KVN_TESTS_COMMON_MEMORY_HELD_H

#include <cstddef>

namespace kvn_test {

// Bytes held (see above).
size_t memory_held();

}  // namespace kvn_test

#endif
