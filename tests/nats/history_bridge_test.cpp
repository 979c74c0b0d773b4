// kvnbridge's side of the history: the options (defaults, forms, refusals),
// the stream it makes against a real nats-server with JetStream (record
// subjects only, limits, file storage; an existing stream used as it is;
// none with --no-history) and its checkpoints (the image frame of a record
// whose sequence moved, once per move, at the current sequence).
#include "consumer_fixture.h"
#include "nats_util.h"

#include <bridge_options.h>
#include <bus_frame.h>
#include <history_stream.h>
#include <nats_subject.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace KVN;
using namespace KVN::kvnbridge;
using namespace KVN::natsbus;
using namespace kvn_nats_consumer_test;

TEST(HistoryBridgeOptions, DefaultsFormsAndRefusals) {
  BridgeOptions o;
  std::string error;
  ASSERT_EQ(parse_bridge_options({"-H", "f", "--nats", "nats://n"}, &o, &error), ParseResult::RUN)
      << error;
  EXPECT_TRUE(o.history.enabled);
  EXPECT_EQ(o.history.stream, "KVN_HISTORY");
  EXPECT_EQ(o.history.max_age_ms, 24LL * 3600 * 1000);
  EXPECT_EQ(o.history.max_bytes, 1LL << 30);
  EXPECT_EQ(o.history.checkpoint_ms, 60000);
  ASSERT_EQ(
      parse_bridge_options({"-H", "f", "--nats", "nats://n", "--history", "H2", "--history-max-age",
                            "90m", "--history-max-bytes", "512M", "--checkpoint-ms", "250"},
                           &o, &error),
      ParseResult::RUN)
      << error;
  EXPECT_EQ(o.history.stream, "H2");
  EXPECT_EQ(o.history.max_age_ms, 90LL * 60 * 1000);
  EXPECT_EQ(o.history.max_bytes, 512LL << 20);
  EXPECT_EQ(o.history.checkpoint_ms, 250);
  ASSERT_EQ(parse_bridge_options({"-H", "f", "--nats", "nats://n", "--no-history"}, &o, &error),
            ParseResult::RUN);
  EXPECT_FALSE(o.history.enabled);

  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } ages[] = {{"30s", true, 30000}, {"2h", true, 7200000}, {"7d", true, 604800000},
              {"0h", false, 0},     {"5", false, 0},       {"h", false, 0},
              {"5w", false, 0},     {"-5m", false, 0},     {"99999999999d", false, 0}},
    sizes[] = {{"1048576", true, 1048576}, {"64K", true, 65536}, {"2G", true, 2LL << 30},
               {"1T", true, 1LL << 40},    {"0", false, 0},      {"1.5G", false, 0},
               {"1GB", false, 0},          {"M", false, 0},      {"-1", false, 0}};
  for (const auto& a : ages) {
    int64_t v = 0;
    EXPECT_EQ(parse_history_age(a.text, &v), a.ok) << a.text;
    if (a.ok) EXPECT_EQ(v, a.value) << a.text;
  }
  for (const auto& s : sizes) {
    int64_t v = 0;
    EXPECT_EQ(parse_history_bytes(s.text, &v), s.ok) << s.text;
    if (s.ok) EXPECT_EQ(v, s.value) << s.text;
  }
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--history", ""},
                                             {"--history-max-age", "1y"},
                                             {"--history-max-bytes", "lots"},
                                             {"--checkpoint-ms", "0"},
                                             {"--no-history=1"}}) {
    std::vector<std::string> args = {"-H", "f", "--nats", "nats://n"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(parse_bridge_options(args, &o, &error), ParseResult::ERROR) << bad[0];
  }
}

// The bridge against nats-server and the simulator, the stream read back
// through JetStream's API.
class HistoryBridge : public NatsConsumer {
 protected:
  bool with_bridge() const override { return false; }
  std::vector<std::string> bridge_options() const override { return m_bridge_options; }

  void SetUp() override {
    NatsConsumer::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(kvn_nats_test::connect_jetstream(m_nats, &m_conn, &m_js), "");
  }
  void TearDown() override {
    m_js.reset();
    m_conn.reset();
    NatsConsumer::TearDown();
  }

  // The stream's configuration: max age (ms), max bytes, subjects, storage,
  // or "" when there is none.
  std::string stream_config(const std::string& name) {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, m_js.get(), name.c_str(), nullptr, nullptr) != NATS_OK) return "";
    const jsStreamConfig* c = si->Config;
    std::string out = std::to_string(c->MaxAge / 1000000) + " " + std::to_string(c->MaxBytes);
    for (int i = 0; i < c->SubjectsLen; ++i) out += std::string(" ") + c->Subjects[i];
    out += c->Storage == js_FileStorage ? " file" : " memory";
    jsStreamInfo_Destroy(si);
    return out;
  }

  // Stops the bridge and starts it again with m_bridge_options; its log
  // goes first, so that the wait for the start reads the new run's lines.
  std::string restart_bridge() {
    m_bridge.stop();
    std::remove((m_dir.path() + "/kvnbridge.log").c_str());
    return start_bridge();
  }

  std::vector<std::string> m_bridge_options;
  NatsConnectionPtr m_conn;
  JsContextPtr m_js;
};

TEST_F(HistoryBridge, MakesTheStreamOverTheRecordSubjectsAndCheckpointsMovedRecords) {
  m_bridge_options = {"--history-max-age", "2h", "--history-max-bytes", "64M",
                      "--checkpoint-ms",   "200"};
  ASSERT_EQ(start_bridge(), "");
  EXPECT_EQ(stream_config("KVN_HISTORY"), "7200000 67108864 kvn.*.* file");

  const std::string subject = record_subject("kvn", "KVN1", sim_key(2));
  NatsSubscriptionPtr wire = kvn_nats_test::subscribe(m_conn.get(), subject);
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  const int tag = watch_key(c, &rec, "KVN1", sim_key(2));
  ASSERT_TRUE(pump_all([&] { return !image_of(*c, tag).empty(); }));
  // Frames until the wire is quiet for a while: the last sequence, and the
  // image frames at it.
  auto drain = [&](int quiet_ms, uint64_t* last, std::vector<uint64_t>* images) {
    BusFrame f;
    std::string why;
    for (NatsMsgPtr m; (m = kvn_nats_test::next_msg(wire.get(), quiet_ms));) {
      ASSERT_TRUE(decode_frame(natsMsg_GetData(m.get()), natsMsg_GetDataLength(m.get()), &f, &why));
      if (f.kind == FrameKind::IMAGE)
        images->push_back(f.sequence);
      else
        *last = std::max(*last, f.sequence);
    }
  };
  uint64_t last = 0;
  std::vector<uint64_t> images;
  drain(300, &last, &images);
  ASSERT_GT(m_sim->tick(3), 0);
  images.clear();
  // Three checkpoint intervals after the updates: one checkpoint, at the
  // sequence of the last update.
  drain(700, &last, &images);
  ASSERT_GT(last, 0u);
  ASSERT_EQ(images.size(), 1u) << "one checkpoint per move";
  EXPECT_EQ(images[0], last);
  // The stream holds what went on the wire: its last frame is that checkpoint.
  natsMsg* raw = nullptr;
  ASSERT_EQ(js_GetLastMsg(&raw, m_js.get(), "KVN_HISTORY", subject.c_str(), nullptr, nullptr),
            NATS_OK);
  NatsMsgPtr stored(raw);
  BusFrame f;
  std::string why;
  ASSERT_TRUE(decode_frame(natsMsg_GetData(raw), natsMsg_GetDataLength(raw), &f, &why));
  EXPECT_EQ(f.kind, FrameKind::IMAGE);
  EXPECT_EQ(f.sequence, last);
  // Nothing on the demand and heartbeat subjects is kept.
  jsStreamInfo* si = nullptr;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Stream.Info.SubjectsFilter = "kvn.>";
  ASSERT_EQ(js_GetStreamInfo(&si, m_js.get(), "KVN_HISTORY", &jo, nullptr), NATS_OK);
  ASSERT_NE(si->State.Subjects, nullptr);
  for (int i = 0; i < si->State.Subjects->Count; ++i)
    EXPECT_EQ(si->State.Subjects->List[i].Subject, subject);
  jsStreamInfo_Destroy(si);
}

TEST_F(HistoryBridge, AnExistingStreamIsUsedAsItIsAndNoHistoryMakesNone) {
  // Made beforehand with limits of its own.
  const char* subjects[] = {"kvn.*.*"};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = "KVN_HISTORY";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;
  cfg.MaxAge = int64_t(300) * 1000000000;
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_AddStream(&si, m_js.get(), &cfg, nullptr, nullptr), NATS_OK);
  jsStreamInfo_Destroy(si);
  const std::string before = stream_config("KVN_HISTORY");
  m_bridge_options = {"--history-max-age", "2h", "--history-max-bytes", "64M"};
  ASSERT_EQ(start_bridge(), "");
  EXPECT_EQ(stream_config("KVN_HISTORY"), before);

  m_bridge_options = {"--no-history", "--history", "OTHER"};
  ASSERT_EQ(restart_bridge(), "");
  EXPECT_EQ(stream_config("OTHER"), "");
  // A server that cannot hold the stream: the bridge says so and carries on.
  m_bridge_options = {"--history", "TOO_BIG", "--history-max-bytes", "1T"};
  ASSERT_EQ(restart_bridge(), "");
  EXPECT_NE(m_bridge.log().find("going on without history"), std::string::npos) << m_bridge.log();
  EXPECT_EQ(stream_config("TOO_BIG"), "");
}

}  // namespace
