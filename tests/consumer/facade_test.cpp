// The consumer without a server: tag allocation and reuse, the counts and
// the enumeration of tags, held requests, bulk requests split into batches,
// bulk cancels, the answers to bad calls and to calls after destruction,
// version and platform checks, the notify socket, the default consumer,
// the callback-time threshold, the call log with its masked secrets, and
// the feature switches with a small test filter.
#include "consumer_util.h"

#include <tavo/Logger>
#include <tavo/detail/rt_errno>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

using namespace KVN;
using namespace kvn_cons_test;

namespace {

RT_Request watch(const char* key, const char* service = nullptr) {
  return RT_Request(service, key);
}

void noop_cb(int, const RT_Message*, const RT_Record*, void*) {}

TEST(ConsumerTags, FreshConsumerCountsNothing) {
  RT_Consumer c;
  unsigned srv = 99;
  EXPECT_EQ(c.num_tags(&srv), 0u);
  EXPECT_EQ(srv, 0u);
  EXPECT_EQ(c.get_next_tag(0, nullptr), 0);
  EXPECT_FALSE(c.is_connected());
}

TEST(ConsumerTags, HeldRequestsAndReuseLastFreedFirst) {
  RT_Consumer c;
  int t1 = 0, t2 = 0, t3 = 0;
  // Not connected: the request is held with a valid tag.
  EXPECT_EQ(c.request(watch("A"), noop_cb, nullptr, &t1), RT_E_NO_CONN);
  EXPECT_EQ(c.request(watch("B"), noop_cb, nullptr, &t2), RT_E_NO_CONN);
  EXPECT_EQ(c.request(watch("C"), noop_cb, nullptr, &t3), RT_E_NO_CONN);
  EXPECT_EQ(t1, 1);
  EXPECT_EQ(t2, 2);
  EXPECT_EQ(t3, 3);
  unsigned srv = 0;
  EXPECT_EQ(c.num_tags(&srv), 3u);
  EXPECT_EQ(srv, 3u);
  EXPECT_EQ(c.impl->srv_subs[2]->state, SrvSubscription::STATE_PENDING_SERVICE_ATTACH);
  EXPECT_EQ(c.impl->srv_subs[2]->service, "KVN1");  // the default service

  // A held subscription has nothing outstanding: both tags are freed.
  EXPECT_EQ(c.cancel(t2), RT_NO_ERROR);
  EXPECT_EQ(c.cancel(t1), RT_NO_ERROR);
  EXPECT_EQ(c.num_tags(&srv), 1u);
  EXPECT_EQ(srv, 1u);
  int t4 = 0;
  EXPECT_EQ(c.request(watch("D"), noop_cb, nullptr, &t4), RT_E_NO_CONN);
  EXPECT_EQ(t4, t1);  // last freed first
  EXPECT_EQ(c.impl->clnt_subs[t4]->srv_tag, 1);
  EXPECT_EQ(c.impl->clnt_subs[t4]->req.get_tag(), 1);

  // Enumerating from 0 visits every live tag once, in order.
  std::vector<int> seen;
  unsigned s = 0;
  for (int t = c.get_next_tag(0, &s); t != 0; t = c.get_next_tag(t, &s)) {
    seen.push_back(t);
    EXPECT_EQ(static_cast<int>(s), c.impl->clnt_subs[t]->srv_tag);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
}

TEST(ConsumerTags, CancelBeforeResponseKeepsServerTagPending) {
  // The service is up but the connection closed: the cancel goes nowhere,
  // and the server tag waits for the close that would confirm it.
  RT_Consumer c;
  c.impl->available_services.insert("KVN1");
  int t1 = 0, t2 = 0;
  EXPECT_EQ(c.request(watch("IBM"), noop_cb, nullptr, &t1), RT_NO_ERROR);
  EXPECT_EQ(t1, 1);
  EXPECT_EQ(c.impl->srv_subs[1]->state, SrvSubscription::STATE_PENDING_CONNECT);
  EXPECT_EQ(c.cancel(t1), RT_NO_ERROR);
  EXPECT_EQ(c.impl->srv_subs[1]->state, SrvSubscription::STATE_PENDING_DISCONNECT);
  EXPECT_EQ(c.request(watch("MSFT"), noop_cb, nullptr, &t2), RT_NO_ERROR);
  EXPECT_EQ(t2, 1);
  EXPECT_EQ(c.impl->clnt_subs[t2]->srv_tag, 2);
  unsigned srv = 0;
  EXPECT_EQ(c.num_tags(&srv), 1u);
  EXPECT_EQ(srv, 2u);
  // A closed request never reached the connection's queue.
  EXPECT_EQ(c.impl->connection.get_num_messages(), 0u);
}

TEST(ConsumerTags, NullCallbackIsAValidSubscription) {
  RT_Consumer c;
  int t = 0;
  EXPECT_EQ(c.request(watch("IBM"), nullptr, nullptr, &t), RT_E_NO_CONN);
  EXPECT_EQ(t, 1);
  void* old = reinterpret_cast<void*>(1);
  int closure = 0;
  EXPECT_EQ(c.update_cb(t, noop_cb, &closure, &old), RT_NO_ERROR);
  EXPECT_EQ(old, nullptr);
  void* got = nullptr;
  EXPECT_EQ(c.cancel(t, &got), RT_NO_ERROR);
  EXPECT_EQ(got, &closure);
}

TEST(ConsumerBadCalls, RefusedWithNothingChanged) {
  LogCapture log;
  RT_Consumer c;
  int held = 0;
  ASSERT_EQ(c.request(watch("IBM"), noop_cb, nullptr, &held), RT_E_NO_CONN);

  struct Case {
    const char* what;
    std::function<rt_errno()> call;
    rt_errno expect;
  };
  int tag = -7;
  std::vector<int> tags;
  const RT_Record* rp = reinterpret_cast<const RT_Record*>(0x1);
  void* closure = reinterpret_cast<void*>(0x2);
  RT_Request cancel_type(RT_Request::REQUEST_TYPE_CANCEL, "KVN1", "IBM", nullptr, nullptr);
  RT_Request login_type(RT_Request::REQUEST_TYPE_LOGIN, "KVN1", "u", nullptr, "secret");
  const Case cases[] = {
      {"cancel 0", [&] { return c.cancel(0, &closure); }, RT_E_INVAL},
      {"cancel -1", [&] { return c.cancel(-1); }, RT_E_INVAL},
      {"cancel beyond", [&] { return c.cancel(99); }, RT_E_INVAL},
      {"update_cb beyond", [&] { return c.update_cb(5, noop_cb, nullptr, &closure); }, RT_E_INVAL},
      {"get_record beyond", [&] { return c.get_record(5, &rp, &closure); }, RT_E_INVAL},
      {"empty key", [&] { return c.request(watch(""), noop_cb, nullptr, &tag); }, RT_E_INVAL},
      {"null tag",
       [&] { return c.request(watch("X"), noop_cb, nullptr, static_cast<int*>(nullptr)); },
       RT_E_INVAL},
      {"comma key", [&] { return c.request(watch("IBM,MSFT"), noop_cb, nullptr, &tag); },
       RT_E_INVAL},
      {"cancel type", [&] { return c.request(cancel_type, noop_cb, nullptr, &tag); }, RT_E_INVAL},
      {"login type", [&] { return c.request(login_type, noop_cb, nullptr, &tag); }, RT_E_INVAL},
      {"bulk empty key", [&] { return c.request(watch(""), noop_cb, nullptr, tags); },
       RT_E_PROTOCOL},
      {"bulk all options", [&] { return c.request(watch("A#,B:l2,C:L2"), noop_cb, nullptr, tags); },
       RT_E_INVAL},
      {"bulk login type", [&] { return c.request(login_type, noop_cb, nullptr, tags); },
       RT_E_INVAL},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    closure = reinterpret_cast<void*>(0x2);
    EXPECT_EQ(k.call(), k.expect);
    unsigned srv = 0;
    EXPECT_EQ(c.num_tags(&srv), 1u);
    EXPECT_EQ(srv, 1u);
    EXPECT_EQ(tag, -7);
    EXPECT_TRUE(tags.empty());
  }
  // The closure out-parameter of a bad tag is cleared, the record pointer
  // left alone.
  closure = reinterpret_cast<void*>(0x2);
  EXPECT_EQ(c.get_record(7, &rp, &closure), RT_E_INVAL);
  EXPECT_EQ(closure, nullptr);
  EXPECT_EQ(rp, reinterpret_cast<const RT_Record*>(0x1));
  closure = reinterpret_cast<void*>(0x2);
  EXPECT_EQ(c.cancel(7, &closure), RT_E_INVAL);
  EXPECT_EQ(closure, nullptr);
  EXPECT_GE(log.count("Invalid client tag: "), 5u);
  EXPECT_TRUE(log.has("bulk request interface"));
  EXPECT_FALSE(log.has("Only the part before first"));

  // A cancelled tag cannot be cancelled again.
  EXPECT_EQ(c.cancel(held), RT_NO_ERROR);
  EXPECT_EQ(c.cancel(held), RT_E_INVAL);
  EXPECT_EQ(c.num_tags(), 0u);
}

// Destroys the implementation the way the destructor does, leaving the
// handle in the state every method must survive.
void destroy_impl(RT_Consumer& c) {
  RT_ConsumerImpl* p = c.impl;
  p->lock();
  c.impl = nullptr;
  delete p;
}

TEST(ConsumerBadCalls, AfterDestructionEveryMethodAnswersAbsent) {
  RT_Consumer c;
  int t = 0;
  c.request(watch("IBM"), noop_cb, nullptr, &t);
  destroy_impl(c);

  int tag = -3;
  std::vector<int> tags;
  const RT_Record* rp = reinterpret_cast<const RT_Record*>(0x1);
  RT_Record rec;
  RT_Message services;
  sys_socket_t fd = 77;
  TestFeature ftr;
  EXPECT_EQ(c.request(watch("A"), noop_cb, nullptr, &tag), RT_E_INVAL);
  EXPECT_EQ(c.request(watch("A,B"), noop_cb, nullptr, tags), RT_E_INVAL);
  EXPECT_EQ(c.cancel(t), RT_E_INVAL);
  EXPECT_EQ(c.get_record(t, &rp), RT_E_INVAL);
  EXPECT_EQ(rp, reinterpret_cast<const RT_Record*>(0x1));
  EXPECT_EQ(c.get_record(t, rec), RT_E_INVAL);
  EXPECT_EQ(c.update_cb(t, noop_cb, nullptr), RT_E_INVAL);
  EXPECT_EQ(c.dispatch(0), RT_E_SHUTDOWN);
  EXPECT_EQ(c.connect(), RT_E_INVAL);
  EXPECT_EQ(c.disconnect(true), RT_NO_ERROR);
  EXPECT_EQ(c.set_connection_info("h", "u", "p"), RT_E_INVAL);
  EXPECT_EQ(c.set_connection_info("h|x"), RT_E_INVAL);
  EXPECT_EQ(c.get_connection_info(nullptr), nullptr);
  EXPECT_EQ(c.get_connected_host(), nullptr);
  EXPECT_FALSE(c.is_connected());
  EXPECT_EQ(c.get_notify_socket(&fd), RT_E_INVAL);
  EXPECT_EQ(fd, 77);
  EXPECT_EQ(c.get_services(&services), 0u);
  EXPECT_EQ(c.num_tags(), 0u);
  EXPECT_EQ(c.get_next_tag(0), 0);
  EXPECT_EQ(c.lock(), RT_NO_ERROR);
  EXPECT_EQ(c.unlock(), RT_NO_ERROR);
  EXPECT_EQ(c.set_notify_function(nullptr, nullptr), nullptr);
  EXPECT_FALSE(c.enable(ftr));
  EXPECT_FALSE(ftr.enable(c));
  EXPECT_FALSE(ftr.is_active(c));
  EXPECT_EQ(c.message_queue_size(), 0u);
  EXPECT_EQ(c.cb_count(), 0u);
  c.cb_warn_time_threshold(5);
  EXPECT_EQ(c.cb_warn_time_threshold(), 0u);
}

TEST(ConsumerBulk, OptionAndLevel2SymbolsDropped) {
  RT_Consumer c;
  std::vector<int> tags;
  EXPECT_EQ(c.request(watch("X,Y#,Z:l2"), noop_cb, nullptr, tags), RT_E_NO_CONN);
  ASSERT_EQ(tags.size(), 2u);
  const ClntSubscription* master = c.impl->clnt_subs[tags[0]];
  const ClntSubscription* child = c.impl->clnt_subs[tags[1]];
  EXPECT_TRUE(master->is_live_master());
  EXPECT_STREQ(child->req.get_key(), "X");
  EXPECT_EQ(child->bulk_info.master_tag, tags[0]);
  // The master has no server subscription and is never enumerated.
  EXPECT_EQ(c.get_next_tag(0), tags[1]);
  unsigned srv = 0;
  EXPECT_EQ(c.num_tags(&srv), 2u);
  EXPECT_EQ(srv, 1u);
  const RT_Record* rp = nullptr;
  EXPECT_EQ(c.get_record(tags[0], &rp), RT_E_NOT_FOUND);

  // A single symbol is never filtered.
  std::vector<int> one;
  EXPECT_EQ(c.request(watch("Y#"), noop_cb, nullptr, one), RT_E_NO_CONN);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_STREQ(c.impl->clnt_subs[one[1]]->req.get_key(), "Y#");
}

TEST(ConsumerBulk, BatchesStayWithinTheKeyLimit) {
  RT_Consumer c;
  c.impl->available_services.insert("KVN1");
  std::vector<std::string> symbols;
  std::string key;
  for (int i = 0; i < 2500; ++i) {
    symbols.push_back("SYM" + std::to_string(100000 + i));  // 9 bytes each
    key += (i ? "," : "") + symbols.back();
  }
  // An oversized symbol in the middle is skipped and closes the batch.
  key += "," + std::string(10001, 'Q') + ",LAST";
  symbols.push_back("LAST");
  LogCapture log;
  std::vector<int> tags;
  std::list<std::shared_ptr<RT_RequestRep>> batches;
  rt_errno rc;
  {
    ScopedLock<RT_ConsumerImpl> guard(*c.impl);
    rc = c.impl->request_internal(watch(key.c_str()), noop_cb, nullptr, tags, batches);
  }
  EXPECT_EQ(rc, RT_NO_ERROR);
  ASSERT_EQ(tags.size(), symbols.size() + 1);
  EXPECT_TRUE(log.has("exceeds the limit. The limit is10000 bytes. The symbol will be ignored."));
  ASSERT_GE(batches.size(), 3u);
  size_t child = 1;
  for (const std::shared_ptr<RT_RequestRep>& b : batches) {
    EXPECT_LE(b->key.size(), MAX_SYMBOL_SIZE_PER_REQ);
    std::vector<std::string> keys;
    ASSERT_EQ(b->decode_key(keys), 0);
    ASSERT_EQ(b->tags.size(), keys.size());
    EXPECT_EQ(b->tag, b->tags.back());
    for (size_t i = 0; i < keys.size(); ++i, ++child) {
      // tags list the children in symbol order; each batch tag is its
      // child's server tag.
      const ClntSubscription* cs = c.impl->clnt_subs[tags[child]];
      EXPECT_EQ(keys[i], symbols[child - 1]);
      EXPECT_STREQ(cs->req.get_key(), keys[i].c_str());
      EXPECT_EQ(cs->srv_tag, b->tags[i]);
    }
  }
  EXPECT_EQ(child, tags.size());
  EXPECT_EQ(batches.back()->key, "LAST");  // the oversized symbol closed the batch before it
}

TEST(ConsumerBulk, AllSymbolsOversizedIsRefused) {
  LogCapture log;
  RT_Consumer c;
  std::vector<int> tags;
  const std::string key = std::string(10001, 'A') + "," + std::string(10005, 'B');
  EXPECT_EQ(c.request(watch(key.c_str()), noop_cb, nullptr, tags), RT_E_INVAL);
  EXPECT_TRUE(tags.empty());
  EXPECT_EQ(c.num_tags(), 0u);
  EXPECT_EQ(log.count("exceeds the limit."), 2u);
}

TEST(ConsumerBulk, CancelMasterOrEveryChild) {
  RT_Consumer c;
  int closure = 0;
  std::vector<int> tags;
  ASSERT_EQ(c.request(watch("A,B,C"), noop_cb, &closure, tags), RT_E_NO_CONN);
  ASSERT_EQ(tags.size(), 4u);
  void* got = nullptr;
  EXPECT_EQ(c.cancel(tags[0], &got), RT_NO_ERROR);
  EXPECT_EQ(got, &closure);
  unsigned srv = 9;
  EXPECT_EQ(c.num_tags(&srv), 0u);
  EXPECT_EQ(srv, 0u);
  for (int t : tags) EXPECT_EQ(c.cancel(t), RT_E_INVAL);

  ASSERT_EQ(c.request(watch("A,B"), noop_cb, &closure, tags), RT_E_NO_CONN);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(c.cancel(tags[1]), RT_NO_ERROR);
  EXPECT_EQ(c.num_tags(), 2u);  // the master and one child
  EXPECT_TRUE(c.impl->clnt_subs[tags[0]]->is_live_master());
  EXPECT_EQ(c.cancel(tags[2]), RT_NO_ERROR);
  EXPECT_EQ(c.num_tags(&srv), 0u);  // the master went with its last child
  EXPECT_EQ(srv, 0u);
  EXPECT_EQ(c.cancel(tags[0]), RT_E_INVAL);
}

TEST(ConsumerConnect, VersionAndPlatformChecked) {
  LogCapture log;
  RT_Consumer c;
  EXPECT_EQ(c.connect(false, "2.4", TAVO_RT_PLATFORM), RT_E_VERSION);
  EXPECT_TRUE(log.has("version: "));
  EXPECT_TRUE(log.has("Client application connecting with version: 2.4 library version = 2.5"));
  EXPECT_EQ(c.connect(false, TAVO_RT_VERSION, "other"), RT_E_VERSION);
  EXPECT_TRUE(log.has(
      "Client application connecting with platform: other library platform = gcc4_x86_linux64"));
  EXPECT_EQ(c.connect(false, nullptr, nullptr), RT_E_VERSION);
  EXPECT_FALSE(c.impl->is_opened);
  EXPECT_EQ(c.dispatch(0), RT_E_SHUTDOWN);
  // No server configured: the connection's own refusal comes back unchanged.
  EXPECT_EQ(c.connect(false), RT_E_INVAL);
  EXPECT_FALSE(c.impl->is_opened);
}

TEST(ConsumerFacade, NotifySocketWindowsAndDefault) {
  RT_Consumer c;
  EXPECT_EQ(c.get_notify_socket(nullptr), RT_E_INVAL);
  sys_socket_t fd = 5;
  EXPECT_EQ(c.get_notify_socket(&fd), RT_E_NO_CONN);
  EXPECT_EQ(fd, SYS_INVALID_SOCKET);
  EXPECT_EQ(c.create_mswin_dispatch_window(), RT_E_INVAL);
  EXPECT_EQ(c.destroy_mswin_dispatch_window(), RT_E_INVAL);
  EXPECT_EQ(c.workstation_connect("u", "p"), RT_E_INVAL);
  RT_Consumer* d = RT_Consumer::get_default();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(RT_Consumer::get_default(), d);
  EXPECT_EQ(InitializeInstance(), d);

  // Dispatching a closed consumer pauses before saying so.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.dispatch(1000), RT_E_SHUTDOWN);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(9));
}

TEST(ConsumerFacade, CallbackWarningThreshold) {
  RT_Consumer c;
  EXPECT_EQ(c.cb_warn_time_threshold(), 0u);
  c.impl->m_cb_warn_limit = 3;
  c.cb_warn_time_threshold(5000);
  EXPECT_EQ(c.cb_warn_time_threshold(), 5000u);
  EXPECT_EQ(c.impl->m_cb_warn_time_threshold_us, 5000.0);
  EXPECT_EQ(c.impl->m_cb_warn_limit, 100u);
  c.set_send_unchanged_fields(true);
  EXPECT_TRUE(c.get_send_unchanged_fields());
  // Expanding unchanged fields needs images: a new subscription switches
  // caching on.
  c.impl->enable_caching(false);
  int t = 0;
  c.request(watch("IBM"), noop_cb, nullptr, &t);
  EXPECT_TRUE(c.impl->caching_enabled);
}

TEST(ConsumerTrace, CallLogMasksSecrets) {
  LogCapture log;
  Logger::set_debug(DEB_TRACE);
  {
    RT_Consumer c;
    c.set_connection_info("127.0.0.1:1", "alice", "s3cret-pw");
    c.set_connection_info("alice:p4ss@127.0.0.1:2|bob-7:hunter2@127.0.0.1:3|file:/nonexistent");
    c.set_connection_info("127.0.0.1:4", "carol", "dev1", "0badc0ffee", "12", "/tmp", true);
    int t = 0;
    c.request(watch("IBM"), noop_cb, nullptr, &t);
    c.cancel(t);
  }
  Logger::clear_debug();
  const std::string text = log.text();
  for (const char* secret : {"s3cret-pw", "p4ss", "hunter2", "0badc0ffee"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
  EXPECT_TRUE(log.has("RT_Consumer::set_connection_info(alice:****@127.0.0.1:1"));
  EXPECT_TRUE(log.has(
      "RT_Consumer::set_connection_info(alice:****@127.0.0.1:2|bob-7:****@127.0.0.1:3|file:/"
      "nonexistent)"));
  EXPECT_TRUE(log.has("RT_Consumer::set_connection_info(carol:****@127.0.0.1:4"));
  EXPECT_TRUE(log.has("RT_Consumer::RT_Consumer()"));
  EXPECT_TRUE(log.has("RT_Consumer::request(REQ(T:"));
  EXPECT_TRUE(log.has("RT_Consumer::cancel(1, 0)"));
  EXPECT_TRUE(log.has("RT_Consumer::~RT_Consumer()"));
}

TEST(ConsumerFeatures, EnableDisableAndTheFilterChain) {
  EXPECT_THROW(
      {
        try {
          RT_Feature bad(nullptr);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "NULL impl ctor parameter");
          throw;
        }
      },
      std::runtime_error);

  RT_Consumer c;
  TestFeatureImpl::created = 0;
  {
    TestFeature ftr;
    EXPECT_FALSE(c.is_active(ftr));
    EXPECT_TRUE(c.enable(ftr));
    EXPECT_TRUE(ftr.enable(c));  // the other route ends in the same filter
    EXPECT_EQ(TestFeatureImpl::created, 1);
    EXPECT_EQ(c.impl->m_filters.size(), 1u);
    EXPECT_TRUE(ftr.is_active(c));
  }
  // The feature object is gone; the consumer kept the filter.
  TestFilter* f = test_filter(c);
  ASSERT_NE(f, nullptr);
  f->state_marker = 42;
  TestFeature again;
  EXPECT_TRUE(c.disable(again));
  EXPECT_FALSE(c.is_active(again));
  EXPECT_TRUE(c.disable(again));
  EXPECT_TRUE(c.enable(again));
  EXPECT_EQ(test_filter(c), f);  // restarted, not recreated
  EXPECT_EQ(f->state_marker, 42);
  EXPECT_EQ(TestFeatureImpl::created, 1);

  // Requests reach on_request with server tags, unless they bypass filters;
  // a cancel of a live subscription reaches on_cancel.
  c.impl->available_services.insert("KVN1");
  int t1 = 0, t2 = 0;
  EXPECT_EQ(c.request(watch("IBM"), noop_cb, nullptr, &t1), RT_NO_ERROR);
  RT_Request quiet = watch("MSFT");
  quiet.rep->bypass_filters(true);
  EXPECT_EQ(c.request(quiet, noop_cb, nullptr, &t2), RT_NO_ERROR);
  ASSERT_EQ(f->requests.size(), 1u);
  EXPECT_EQ(f->requests[0], std::make_pair(c.impl->clnt_subs[t1]->srv_tag, std::string("IBM")));
  std::vector<int> tags;
  EXPECT_EQ(c.request(watch("A,B"), noop_cb, nullptr, tags), RT_NO_ERROR);
  ASSERT_EQ(f->requests.size(), 3u);  // one batch, two children
  EXPECT_EQ(f->requests[1].first, c.impl->clnt_subs[tags[1]]->srv_tag);
  EXPECT_EQ(f->requests[2].first, c.impl->clnt_subs[tags[2]]->srv_tag);
  EXPECT_EQ(f->requests[1].second, "A,B");

  const int s1 = c.impl->clnt_subs[t1]->srv_tag;
  EXPECT_EQ(c.cancel(t1), RT_NO_ERROR);
  EXPECT_EQ(f->cancels, std::vector<int>{s1});
  // A switched-off filter is told too: what it keeps for the tag must not
  // pass to a later subscription that reuses the tag.
  c.disable(again);
  const int s2 = c.impl->clnt_subs[t2]->srv_tag;
  c.cancel(t2);
  EXPECT_EQ(f->cancels, (std::vector<int>{s1, s2}));
  c.enable(again);

  // process_filters: a rewritten message is applied to the record unless it
  // is stale; a filter that asks to skip a tag does not see it.
  f->rewrite = true;
  RT_Message m = data_msg(5, "K", true, {{22, "1.5"}});
  RT_Record rec(m);
  c.impl->process_filters(m, rec);
  EXPECT_EQ(m.get(7001).to_string(), "seen");
  EXPECT_EQ(rec.get(7001).to_string(), "seen");
  RT_Message stale = data_msg(5, "K", false, {{22, "1.6"}});
  stale.set_stale(true, "x");
  RT_Record rec2(m);
  rec2.set(7001, "old", 3);
  c.impl->process_filters(stale, rec2);
  EXPECT_EQ(stale.get(7001).to_string(), "seen");
  EXPECT_EQ(rec2.get(7001).to_string(), "old");
  f->skip_tags = {9};
  RT_Message skipped = data_msg(9, "S", false, {{22, "2"}});
  const size_t before = f->messages.size();
  c.impl->process_filters(skipped, rec);
  EXPECT_EQ(f->messages.size(), before);
  EXPECT_FALSE(skipped.exists(7001));
}

}  // namespace
