// The connection step the examples share (consumer_example.cpp spells it
// out): the first three arguments name the server (HOST:PORT), the user and
// the password, and connect() logs in before it returns.
//
// Threads: the thread that owns the consumer.
#ifndef KVN_EXAMPLES_EXAMPLE_CONNECT_H
#define KVN_EXAMPLES_EXAMPLE_CONNECT_H

#include <tavo/kvnrt>

#include <cstdio>

// True once logged in; otherwise says what connect() returned.
inline bool connect_from_args(KVN::RT_Consumer& consumer, char** argv) {
  KVN::rt_errno err = consumer.set_connection_info(argv[1], argv[2], argv[3]);
  if (err == KVN::RT_NO_ERROR) err = consumer.connect();
  if (err != KVN::RT_NO_ERROR) std::fprintf(stderr, "connect failed: %d\n", err);
  return err == KVN::RT_NO_ERROR;
}

#endif
