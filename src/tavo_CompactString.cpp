// CompactString: assignment between the inline and heap forms.
#include <tavo/private/CompactString>

#include <cstring>
#include <limits>
#include <new>
#include <ostream>

namespace KVN {

void CompactString::assign(std::string_view s) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  if (s.size() <= INLINE_MAX) {
    // Copied out first: s may lie in the heap block about to be freed.
    char bytes[INLINE_MAX + 1] = {};
    if (!s.empty()) std::memcpy(bytes, s.data(), s.size());
    release();
    std::memcpy(m_bytes, bytes, sizeof bytes);
    m_bytes[INLINE_MAX] = static_cast<char>(INLINE_MAX - s.size());
    return;
  }
  char* block = new char[s.size() + 1];
  std::memcpy(block, s.data(), s.size());
  block[s.size()] = '\0';
  release();
  m_heap.ptr = block;
  m_heap.size = static_cast<uint32_t>(s.size());
  m_bytes[INLINE_MAX] = static_cast<char>(ON_HEAP);
}

std::ostream& operator<<(std::ostream& os, const CompactString& s) {
  return os.write(s.data(), static_cast<std::streamsize>(s.size()));
}

}  // namespace KVN
