// Helpers of the wire tests: byte vectors written by hand, encoding into an
// exact-size buffer (so that the sanitizers see any write past size()), and a
// log file per test to check what the decoders report.
#ifndef KVN_TESTS_WIRE_WIRE_UTIL_H
#define KVN_TESTS_WIRE_WIRE_UTIL_H

#include <gtest/gtest.h>
#include <tavo/Logger>
#include <tavo/utils/ostream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace KVN {

typedef std::vector<unsigned char> Bytes;

// Pieces of a hand-written body: numbers are single bytes, texts their bytes.
struct Piece {
  Piece(int byte) : bytes(1, static_cast<unsigned char>(byte)) {}
  Piece(const char* text) : bytes(text, text + std::char_traits<char>::length(text)) {}
  Piece(const std::string& text) : bytes(text.begin(), text.end()) {}
  Bytes bytes;
};

inline Bytes wire(std::initializer_list<Piece> pieces) {
  Bytes out;
  for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

inline std::string hex(const Bytes& b) {
  std::ostringstream os;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) os << ' ';
    os << std::hex << std::setw(2) << std::setfill('0') << int(b[i]);
  }
  return os.str();
}

// Encodes through serialize into a buffer of exactly size() bytes; checks the
// call succeeded and wrote size() bytes.
template <class T>
Bytes encode(const T& obj) {
  Bytes out(obj.size());
  unsigned int written = 12345;
  const int e = obj.serialize(out.data(), &written);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(written, obj.size());
  out.resize(e == 0 ? written : 0);
  return out;
}

// Each test logs into its own file at every level.
class WireLog : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = (std::filesystem::temp_directory_path() /
              ("kvn_wire_" + std::to_string(::getpid()) + ".log"))
                 .string();
    ASSERT_EQ(Logger::open(m_path, false), 0);
    Logger::log_level(TAVO_LOG_ALL);
  }
  void TearDown() override {
    Logger::close();
    Logger::log_level(TAVO_LOG_WARN);
    std::remove(m_path.c_str());
  }

  std::string logged() const {
    std::ifstream in(m_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Whether the log holds a line at the given level whose text is `text`
  // followed by the hex dump of `input` (when given).
  ::testing::AssertionResult has_entry(const char* level, const std::string& text,
                                       const Bytes* input = nullptr) const {
    std::string expect = text;
    if (input) {
      std::ostringstream dump;
      dump << hex_dump(input->data(), input->size());
      expect += dump.str();
    }
    const std::string log = logged();
    const size_t at = log.find(expect);
    if (at == std::string::npos)
      return ::testing::AssertionFailure() << "no \"" << expect << "\" in log:\n" << log;
    const size_t line = log.rfind('\n', at) + 1;  // npos + 1 == 0
    if (log.compare(line, std::strlen(level), level) != 0)
      return ::testing::AssertionFailure()
             << "entry not at level " << level << ": " << log.substr(line, at - line + 20);
    return ::testing::AssertionSuccess();
  }

  size_t log_size() const { return logged().size(); }

 private:
  std::string m_path;
};

}  // namespace KVN

#endif
