// A bulk subscription: the keys of a symbol file (one per line; blank lines
// and lines starting with '#' are skipped) go out as one request, which the
// consumer splits into one subscription per key. The first tag returned is
// the master tag of the whole request, then one client tag per key in file
// order; cancelling the master tag would cancel them all. Each key is
// answered with its image or an error (an unknown key, for example).
//
//   bulk_example HOST:PORT USER PASSWORD SERVICE SYMBOL_FILE [SECONDS]
//
// For example, against the bundled simulator:
//   kvnfeed --port 6681 &
//   printf 'SIM0001\nSIM0002\nNO_SUCH_KEY\n' > symbols.txt
//   bulk_example 127.0.0.1:6681 demo demo KVN1 symbols.txt
//
// Exits with 0 when every key was answered before the time (default 10 s) was up.
#include "example_connect.h"

#include <tavo/kvnrt>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace KVN;

namespace {

struct Answers {
  std::map<int, std::string> key_of_tag;  // client tag -> key, from the file
  std::map<int, std::string> answer;      // client tag -> what came back first
};

void on_data(int tag, const RT_Message* msg, const RT_Record*, void* closure) {
  Answers* a = static_cast<Answers*>(closure);
  if (a->answer.count(tag)) return;  // updates after the first answer
  if (msg->get_error() != RT_NO_ERROR)
    a->answer[tag] =
        "error " + std::to_string(msg->get_error()) + " " + msg->get_error_description();
  else if (msg->is_response())
    a->answer[tag] = "image of " + std::to_string(msg->count()) + " fields";
}

std::vector<std::string> read_symbols(const char* path) {
  std::vector<std::string> keys;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line[0] != '#') keys.push_back(line);
  }
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST:PORT USER PASSWORD SERVICE SYMBOL_FILE [SECONDS]\n",
                 argv[0]);
    return 2;
  }
  const std::vector<std::string> keys = read_symbols(argv[5]);
  if (keys.empty()) {
    std::fprintf(stderr, "no symbols in %s\n", argv[5]);
    return 2;
  }
  RT_Consumer consumer;
  if (!connect_from_args(consumer, argv)) return 1;

  RT_Request req(argv[4], "");
  if (req.encode_key(keys) != RT_NO_ERROR) {
    std::fprintf(stderr, "the symbols do not fit in one request\n");
    return 1;
  }
  Answers answers;
  std::vector<int> tags;
  const rt_errno err = consumer.request(req, on_data, &answers, tags);
  std::printf("requested %zu keys with master tag %d: %d\n", keys.size(),
              tags.empty() ? 0 : tags[0], err);
  for (size_t i = 1; i < tags.size() && i <= keys.size(); ++i)
    answers.key_of_tag[tags[i]] = keys[i - 1];

  const int seconds = argc > 6 ? std::atoi(argv[6]) : 10;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (answers.answer.size() < keys.size() && std::chrono::steady_clock::now() < until)
    consumer.dispatch(200);

  for (const auto& kt : answers.key_of_tag) {
    const auto it = answers.answer.find(kt.first);
    std::printf("%s (tag %d): %s\n", kt.second.c_str(), kt.first,
                it == answers.answer.end() ? "no answer" : it->second.c_str());
  }
  consumer.cancel(tags.empty() ? 0 : tags[0]);
  consumer.disconnect();
  return answers.answer.size() == keys.size() ? 0 : 1;
}
