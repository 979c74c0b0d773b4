// Making, reading and writing recorded streams.
#include "replay.h"

#include "market.h"

#include <tavo/detail/RT_Message>
#include <tavo/private/StreamCodec>
#include <tavo/private/rt_msg_types>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace KVN {
namespace kvnfeed {

// Returns "" up front when there are no instruments, no messages or a zero flush size; a zero
// flush size would otherwise be a modulus by zero at the flush test below.
std::string make_recording(const RecordingSpec& spec) {
  if (spec.instruments <= 0 || spec.messages == 0 || spec.messages_per_flush == 0) return "";
  ServiceConfig svc;
  svc.name = spec.service;
  svc.instruments = spec.instruments;
  // A market of this one service alone, so each instrument's updates follow only from the seed and
  // the service name: the same spec always yields the same bytes.
  Market market({svc}, spec.seed);
  const std::vector<std::string> keys = market.keys(spec.service);
  // Pointers into the market's map; they stay valid because the market is not changed while the
  // loop below runs.
  std::vector<Instrument*> book;
  for (const std::string& k : keys) book.push_back(market.find(spec.service, k));

  StreamWriter writer;
  writer.set_compression(true, spec.level);
  std::string out;
  RT_Message update;
  for (size_t n = 0; n < spec.messages; ++n) {
    // Round robin over the instruments: with 3 instruments and 7 messages the order is 0, 1, 2, 0,
    // 1, 2, 0, carrying tags 1, 2, 3, 1, 2, 3, 1.
    const size_t i = n % book.size();
    // Cleared so that no field of the previous update is carried into this one.
    update.clear();
    Market::advance(*book[i], update);
    update.set_key(book[i]->key.c_str());
    update.set_tag(static_cast<int>(i) + 1);
    if (writer.append_message(RT_RESP_MSG, update) != 0) return "";
    // Blocks are cut after every messages_per_flush-th message and after the last one: with 100
    // messages and 32 per flush, after 32, 64, 96 and 100.
    if ((n + 1) % spec.messages_per_flush == 0 || n + 1 == spec.messages) {
      if (writer.cut_blocks() != 0) return "";
      DynBuffer& blocks = writer.output();
      out.append(reinterpret_cast<const char*>(blocks.data()), blocks.size());
      // Emptied once copied, so the writer's buffer holds one flush at a time rather than the
      // whole recording.
      blocks.clear();
    }
  }
  return out;
}

bool read_recording(const std::string& path, std::string* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  // strerror(errno) is read right after the failed open, before anything else can change errno.
  if (!in) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  // Only the input stream's badbit is checked here, which flags a hard read error.
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  *bytes = all.str();
  return true;
}

bool write_recording(const std::string& path, const std::string& bytes, std::string* error) {
  // trunc replaces whatever the file held before.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check so that an error raised when the buffered bytes are flushed is also
  // reported.
  out.close();
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace kvnfeed
}  // namespace KVN
