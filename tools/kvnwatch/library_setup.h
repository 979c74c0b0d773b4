// What a command-line program that logs in to feed servers (kvnwatch,
// kvnbridge) does with the server and library options of WatchOptions:
// applying the library settings before it connects (the log level, the
// program's name on the post office bus, the log file, property sources and
// the CA file of TLS servers), and giving a consumer its servers and login.
//
// Threads: the program's main thread, before it connects.
#ifndef KVN_TOOLS_KVNWATCH_LIBRARY_SETUP_H
#define KVN_TOOLS_KVNWATCH_LIBRARY_SETUP_H

#include "watch_options.h"

#include <tavo/detail/RT_Consumer>

#include <string>

namespace KVN {
namespace kvnwatch {

// Applies the library settings of opts under the program name (the name
// operators reach it by with kvnctl); false with the reason in *error
// ("cannot open log file F", "cannot load properties from U").
bool apply_library_settings(const std::string& program, const WatchOptions& opts,
                            std::string* error);

// Gives the consumer the servers of opts: a connection string, or a host
// with a password login or a one-time-password device. The consumer's result.
rt_errno set_feed_servers(const WatchOptions& opts, RT_Consumer* consumer);

}  // namespace kvnwatch
}  // namespace KVN

#endif
