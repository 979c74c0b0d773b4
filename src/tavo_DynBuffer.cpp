// DynBuffer: growable byte buffer consumed from the front.
#include <tavo/DynBuffer>

#include <cassert>
#include <cstring>
#include <utility>

namespace KVN {

// Allocates one byte more than the capacity, so c_str can always write a NUL at m_data[m_size],
// even when the buffer is full. m_avail counts the bytes from m_data to the end of the block, not
// counting that spare byte.
DynBuffer::DynBuffer(size_t initial_capacity)
    : m_avail(initial_capacity),
      m_size(0),
      m_buff(new unsigned char[initial_capacity + 1]),
      m_data(m_buff) {}

// The copy keeps the source's capacity but puts the content at the start of the new block. Any
// prefix the source had already consumed takes no room here, so the whole capacity is available
// again.
DynBuffer::DynBuffer(const DynBuffer& other)
    : m_avail(other.capacity()),
      m_size(other.m_size),
      m_buff(new unsigned char[other.capacity() + 1]),
      m_data(m_buff) {
  if (m_size) memcpy(m_buff, other.m_data, m_size);
}

// Goes through assign, so the existing block is reused whenever it is large enough.
DynBuffer& DynBuffer::operator=(const DynBuffer& other) {
  if (this != &other) assign(other.m_data, other.m_size);
  return *this;
}

DynBuffer::~DynBuffer() {
  delete[] m_buff;
}

void DynBuffer::swap(DynBuffer& other) {
  std::swap(m_avail, other.m_avail);
  std::swap(m_size, other.m_size);
  std::swap(m_buff, other.m_buff);
  std::swap(m_data, other.m_data);
}

// Moves the content into a new block of new_capacity (+1) bytes at its start.
void DynBuffer::reallocate(size_t new_capacity) {
  unsigned char* block = new unsigned char[new_capacity + 1];
  if (m_size) memcpy(block, m_data, m_size);
  delete[] m_buff;
  m_buff = m_data = block;
  m_avail = new_capacity;
}

// Shrinks only an empty buffer. With any content left, nothing is freed, whatever the capacity.
void DynBuffer::release_excess(size_t keep) {
  if (m_size == 0 && capacity() > keep) reallocate(keep);
}

// m_avail is measured from m_data, so consumed bytes at the front count as lost until moved.
// Example: capacity 16, erase(10) leaves 4 bytes and m_avail 6. reserve(8) then fits the capacity,
// so the 4 bytes move to the front and m_avail becomes 16. reserve(40) instead grows to max(2*16,
// 40) = 40.
void DynBuffer::reserve(size_t n) {
  if (m_avail >= n) return;
  size_t cap = capacity();
  if (cap < n) {
    reallocate(2 * cap > n ? 2 * cap : n);
  } else {
    // Room exists, but in front of the content: move it back to the start.
    memmove(m_buff, m_data, m_size);
    m_data = m_buff;
    m_avail = cap;
  }
}

void DynBuffer::resize(size_t n) {
  reserve(n);
  m_size = n;
}

void DynBuffer::clear() {
  m_avail = capacity();
  m_size = 0;
  m_data = m_buff;
}

// When growing, src is copied before the old block is freed, because src may lie in that block.
void DynBuffer::assign(const void* src, size_t len) {
  size_t cap = capacity();
  if (cap < len) {
    size_t new_cap = 2 * cap > len ? 2 * cap : len;
    unsigned char* block = new unsigned char[new_cap + 1];
    memcpy(block, src, len);
    delete[] m_buff;
    m_buff = block;
    cap = new_cap;
  } else if (len) {
    // src may lie inside this buffer.
    memmove(m_buff, src, len);
  }
  m_data = m_buff;
  m_avail = cap;
  m_size = len;
}

void DynBuffer::append(const void* src, size_t len) {
  if (len == 0) return;
  // src may point into this buffer, which reserve can move or free.
  const unsigned char* p = static_cast<const unsigned char*>(src);
  // The offset is kept relative to m_data, which both paths of reserve preserve for the content,
  // whereas the raw pointer may be freed by a reallocation.
  if (p >= m_data && p < m_data + m_avail) {
    size_t offset = static_cast<size_t>(p - m_data);
    reserve(m_size + len);
    memmove(m_data + m_size, m_data + offset, len);
  } else {
    reserve(m_size + len);
    memcpy(m_data + m_size, src, len);
  }
  m_size += len;
}

// Consumes from the front by advancing m_data, with no copying. Erasing everything resets m_data
// to the block start, so the full capacity is reusable.
void DynBuffer::erase(size_t n) {
  assert(n <= m_size);
  if (n >= m_size) {
    clear();
    return;
  }
  m_data += n;
  m_size -= n;
  m_avail -= n;
}

// Const only in name: it writes the NUL into the spare byte behind the content through the pointer
// member.
const char* DynBuffer::c_str() const {
  m_data[m_size] = 0;
  return reinterpret_cast<const char*>(m_data);
}

char* DynBuffer::c_str_nc() {
  m_data[m_size] = 0;
  return reinterpret_cast<char*>(m_data);
}

// Pairs with commit_write. The caller fills up to n bytes at the returned pointer, then commits
// the count it actually wrote; nothing counts as content until then.
unsigned char* DynBuffer::reserve_write(size_t n) {
  reserve(m_size + n);
  return m_data + m_size;
}

void DynBuffer::commit_write(size_t n) {
  assert(m_size + n <= m_avail);
  m_size += n;
}

}  // namespace KVN
