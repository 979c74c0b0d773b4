// Shutting the post office down: what is refused afterwards, the reader
// thread ending, and the state discarded with the last subscription. A
// program of its own, since a shut-down post office stays down.
#include "net_peers.h"
#include "po_util.h"

#include <gtest/gtest.h>
#include <tavo/Logger>
#include <tavo/PostOffice>

using namespace KVN;
using namespace kvn_test;

TEST(PostOfficeShutdown, RefusesEverythingAndEndsTheReader) {
  po_use_private_bus();
  NetTempDir dir;
  const std::string log = dir.path() + "/po.log";
  // The open log is subscribed too: two subscriptions keep the state.
  ASSERT_EQ(Logger::open(log, false), 0);
  PoMailbox box;
  const unsigned id = box.subscribe("DOWN.X", false);
  ASSERT_NE(id, PostOffice::INVALID_SUBSCRIPTION_ID);
  sys_socket_t fd = SYS_INVALID_SOCKET;
  ASSERT_EQ(PostOffice::get_notify_socket(&fd), 0);
  ASSERT_EQ(PostOffice::post("", "DOWN.X", "queued"), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "a callback is queued";
  const int threads = po_thread_count();

  EXPECT_EQ(PostOffice::shutdown(), 0);
  EXPECT_EQ(PostOffice::shutdown(), 0) << "a second call does nothing";
  // The reader wakes up and ends.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (po_thread_count() >= threads && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(po_thread_count(), threads - 1);

  unsigned ip = 1;
  unsigned short port = 1;
  PostOffice::get_listen_address(&ip, &port);
  EXPECT_EQ(ip, 0u);
  EXPECT_EQ(port, 0u);
  EXPECT_EQ(PostOffice::post("", "DOWN.X", ""), -1);
  EXPECT_EQ(PostOffice::dispatch(0), -1);
  EXPECT_EQ(box.count("DOWN.X"), 0u) << "the queued callback was discarded";
  unsigned other = 0;
  EXPECT_EQ(PostOffice::subscribe("DOWN.Y", "", PoMailbox::on_message, &box, &other, true, false),
            -1);
  sys_socket_t fd2 = 0;
  EXPECT_EQ(PostOffice::get_notify_socket(&fd2), -1);
  EXPECT_EQ(fd2, SYS_INVALID_SOCKET);
  EXPECT_EQ(PostOffice::set_application_name("late"), -1);
  EXPECT_EQ(PostOffice::set_listen_address(SYS_LOCALHOST, 1), -1);

  // The subscriptions can still go; the last one discards the state, after
  // which an id is unknown.
  EXPECT_EQ(PostOffice::unsubscribe(id), 0);
  Logger::close();
  EXPECT_EQ(PostOffice::unsubscribe(id), -1);

  ASSERT_EQ(Logger::open(log, true), 0);
  Logger::close();
  const std::string text = net_read_file(log);
  for (const char* line : {"PostOffice: shutdown called, post() ignored\n",
                           "PostOffice: shutdown called, dispatch ignored\n",
                           "PostOffice: shutdown called, subscribe ignored\n",
                           "PostOffice: shutdown called, get_notify_socket ignored\n",
                           "PostOffice: shutdown called, set_app_name ignored\n",
                           "PostOffice: shutdown called, set_listen_address ignored\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
}
