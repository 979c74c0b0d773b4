// The fan-out's control subjects and bodies: demands and heartbeats round
// trip, malformed bodies are refused, and control subjects never name a
// record.
#include <bus_control.h>
#include <nats_subject.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KVN::natsbus;

namespace {

TEST(BusControl, DemandSubjectsRoundTripAndStayApartFromRecords) {
  const std::string subject = demand_subject("kvn", "SVC.1", "A B*");
  // Each '.', ' ' and '*' inside a token is written as '~' and two uppercase hex digits of its
  // byte, so "SVC.1" becomes "SVC~2E1" and "A B*" becomes "A~20B~2A", which keeps the service and
  // key as one token each after "~demand".
  EXPECT_EQ(subject, "kvn.~demand.SVC~2E1.A~20B~2A");
  std::string service, key, error;
  ASSERT_TRUE(parse_demand_subject("kvn", subject, &service, &key, &error)) << error;
  EXPECT_EQ(service, "SVC.1");
  EXPECT_EQ(key, "A B*");
  // No record subject is a demand subject or the heartbeat subject, and the
  // reverse: their tokens cannot decode as a service.
  EXPECT_FALSE(parse_record_subject("kvn", subject, &service, &key, &error));
  // A record parse also refuses the heartbeat subject with one more token after it.
  EXPECT_FALSE(
      parse_record_subject("kvn", heartbeat_subject("kvn") + ".X", &service, &key, &error));
  EXPECT_FALSE(
      parse_demand_subject("kvn", record_subject("kvn", "S", "K"), &service, &key, &error));
  // The demand wildcard takes any service and any key, one single-token '*' each, under the
  // prefix's "~demand" token.
  EXPECT_EQ(demand_wildcard("p.q"), "p.q.~demand.*.*");
  EXPECT_EQ(heartbeat_subject("p.q"), "p.q.~bridge");
}

TEST(BusControl, DemandsRoundTrip) {
  // Each verb is paired with the smallest consumer, one with mixed digits and the largest, so both
  // ends of the 64-bit hex field are checked.
  for (const DemandVerb verb : {DemandVerb::JOIN, DemandVerb::KEEP, DemandVerb::DROP}) {
    for (const uint64_t consumer : {uint64_t(0), uint64_t(0x0123456789abcdefULL), ~uint64_t(0)}) {
      const std::string body = encode_demand({verb, consumer});
      Demand d;
      std::string error;
      ASSERT_TRUE(decode_demand(body.data(), body.size(), &d, &error)) << body << ": " << error;
      EXPECT_EQ(d.verb, verb);
      EXPECT_EQ(d.consumer, consumer);
    }
  }
  // A demand body is the lowercase verb, one space and the consumer as exactly 16 lowercase hex
  // digits, zero-padded: 255 gives "00000000000000ff".
  EXPECT_EQ(encode_demand({DemandVerb::KEEP, 255}), "keep 00000000000000ff");
}

TEST(BusControl, BusIdsAreNonZeroAndDiffer) {
  // Two draws in a row must differ, and neither may be zero.
  const uint64_t a = draw_bus_id(), b = draw_bus_id();
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
}

TEST(BusControl, HeartbeatsRoundTrip) {
  // In order: the instance, the interval and the lease in milliseconds, and whether upstream is
  // up; the body writes them in that order after "v1".
  const Heartbeat sent{0xfedcba9876543210ULL, 1000, 30000, true};
  const std::string body = encode_heartbeat(sent);
  EXPECT_EQ(body, "v1 fedcba9876543210 1000 30000 up");
  Heartbeat got;
  std::string error;
  ASSERT_TRUE(decode_heartbeat(body.data(), body.size(), &got, &error)) << error;
  EXPECT_EQ(got.instance, sent.instance);
  EXPECT_EQ(got.interval_ms, 1000u);
  EXPECT_EQ(got.lease_ms, 30000u);
  EXPECT_TRUE(got.upstream_up);
  // A down state is written as some other word than "up" and still decodes, giving a false flag.
  const std::string down = encode_heartbeat({1, 5, 6, false});
  ASSERT_TRUE(decode_heartbeat(down.data(), down.size(), &got, &error)) << error;
  EXPECT_FALSE(got.upstream_up);
}

TEST(BusControl, MalformedBodiesAreRefused) {
  // Each body breaks one rule: no consumer, doubled, leading or trailing spaces, an uppercase or
  // unknown verb, uppercase digits, 15 or 17 digits, a digit that isn't hex, an extra token, or a
  // NUL byte passed with an explicit length of 21.
  const std::vector<std::string> demands = {
      "",
      "join",
      "join ",
      "join  0123456789abcdef",
      " join 0123456789abcdef",
      "join 0123456789abcdef ",
      "JOIN 0123456789abcdef",
      "want 0123456789abcdef",
      "join 0123456789ABCDEF",
      "join 0123456789abcde",
      "join 0123456789abcdef0",
      "join 0123456789abcdeg",
      "join 0123456789abcdef x",
      std::string("join 0123456789abcde\0", 21),
  };
  for (const std::string& body : demands) {
    Demand d;
    std::string error;
    EXPECT_FALSE(decode_demand(body.data(), body.size(), &d, &error)) << "[" << body << "]";
    // A refusal always leaves a reason in the error string.
    EXPECT_FALSE(error.empty());
  }
  // Refused: a missing state, another version, a zero interval or lease, a leading zero, a
  // negative number, an interval of 1000000000, an uppercase state, and a trailing space or token.
  const std::vector<std::string> heartbeats = {
      "",
      "v1 0123456789abcdef 1000 30000",
      "v2 0123456789abcdef 1000 30000 up",
      "v1 0123456789abcdef 0 30000 up",
      "v1 0123456789abcdef 1000 0 up",
      "v1 0123456789abcdef 01000 30000 up",
      "v1 0123456789abcdef -1 30000 up",
      "v1 0123456789abcdef 1000000000 30000 up",
      "v1 0123456789abcdef 1000 30000 UP",
      "v1 0123456789abcdef 1000 30000 up ",
      "v1 0123456789abcdef 1000 30000 up x",
  };
  for (const std::string& body : heartbeats) {
    Heartbeat h;
    std::string error;
    EXPECT_FALSE(decode_heartbeat(body.data(), body.size(), &h, &error)) << "[" << body << "]";
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
