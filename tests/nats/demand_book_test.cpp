// The bridge's bookkeeping of demands with a stepped clock: which demand
// starts carrying a record, which is answered with an image, and when a
// record no one wants any more is given up (leases, drops, grace, pinned
// records).
#include <demand_book.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using KVN::kvnbridge::DemandBook;
using KVN::natsbus::Demand;
using KVN::natsbus::DemandVerb;
using Answer = DemandBook::Answer;

namespace {

// One step of a case: at time t, a demand (verb, consumer) for record R and
// the answer expected, or (with expire set) a look at the leases and the
// records expected to be given up then.
struct Step {
  int64_t t;
  bool expire;
  DemandVerb verb;
  uint64_t consumer;
  Answer answer;                   // for a demand
  std::vector<std::string> given;  // for an expiry
};

Step join(int64_t t, uint64_t c, Answer a) {
  return {t, false, DemandVerb::JOIN, c, a, {}};
}
Step keep(int64_t t, uint64_t c, Answer a) {
  return {t, false, DemandVerb::KEEP, c, a, {}};
}
Step drop(int64_t t, uint64_t c) {
  return {t, false, DemandVerb::DROP, c, Answer::NONE, {}};
}
Step expire(int64_t t, std::vector<std::string> given) {
  return {t, true, DemandVerb::JOIN, 0, Answer::NONE, std::move(given)};
}

const std::string R = "kvn.S.R";

}  // namespace

// Lease 1000 ms, grace 500 ms throughout.
TEST(DemandBook, CarriesWhileWantedAndGivesUpAfterGrace) {
  struct Case {
    const char* name;
    bool pinned;
    std::vector<Step> steps;
  } cases[] = {
      {"a join carries, a second join is answered with the image",
       false,
       {join(0, 1, Answer::CARRY), join(10, 2, Answer::IMAGE), join(20, 1, Answer::IMAGE)}},
      {"a keep of a record not carried carries it; of a carried one does nothing",
       false,
       {keep(0, 1, Answer::CARRY), keep(10, 1, Answer::NONE), keep(20, 2, Answer::NONE)}},
      {"a drop of a record not carried is nothing",
       false,
       {drop(0, 1), expire(10000, {}), join(10001, 1, Answer::CARRY)}},
      {"the last drop starts the grace; given up when it ends, not before",
       false,
       {join(0, 1, Answer::CARRY), join(0, 2, Answer::IMAGE), drop(100, 1), expire(700, {}),
        drop(200, 2), expire(699, {}), expire(700, {R}), join(701, 1, Answer::CARRY)}},
      {"a drop by a consumer not in the set leaves the others' interest",
       false,
       {join(0, 1, Answer::CARRY), drop(100, 9), expire(900, {}), expire(1000, {}),
        expire(1500, {R})}},
      {"a lease runs out without a keep; the grace counts from its end",
       false,
       {join(0, 1, Answer::CARRY), expire(999, {}), expire(1000, {}), expire(1499, {}),
        expire(1500, {R})}},
      {"keeps renew the lease",
       false,
       {join(0, 1, Answer::CARRY), keep(900, 1, Answer::NONE), expire(1800, {}),
        keep(1800, 1, Answer::NONE), expire(2799, {}), expire(3300, {R})}},
      {"interest back within the grace keeps the record",
       false,
       {join(0, 1, Answer::CARRY), drop(100, 1), expire(500, {}), join(550, 2, Answer::IMAGE),
        expire(1549, {}), expire(2050, {R})}},
      {"expiry seen late: the grace already ran out",
       false,
       {join(0, 1, Answer::CARRY), join(0, 2, Answer::IMAGE), keep(600, 2, Answer::NONE),
        expire(5000, {R})}},
      {"a pinned record is never given up, and answers joins",
       true,
       {expire(100000, {}), join(100000, 1, Answer::IMAGE), drop(100001, 1), expire(200000, {}),
        keep(200000, 2, Answer::NONE)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemandBook book(1000, 500);
    if (c.pinned) book.pin(R);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      if (s.expire) {
        EXPECT_EQ(book.expire(s.t), s.given);
      } else {
        EXPECT_EQ(book.demand(R, Demand{s.verb, s.consumer}, s.t), s.answer);
      }
    }
  }
}

TEST(DemandBook, RecordsAreApartAndForgetEndsOne) {
  DemandBook book(1000, 0);
  book.pin("kvn.S.P");
  EXPECT_EQ(book.demand("kvn.S.A", Demand{DemandVerb::JOIN, 1}, 0), Answer::CARRY);
  EXPECT_EQ(book.demand("kvn.S.B", Demand{DemandVerb::JOIN, 1}, 0), Answer::CARRY);
  EXPECT_EQ(book.demand("kvn.S.B", Demand{DemandVerb::JOIN, 2}, 0), Answer::IMAGE);
  EXPECT_EQ(book.consumers("kvn.S.B"), 2u);
  book.demand("kvn.S.A", Demand{DemandVerb::DROP, 1}, 10);
  EXPECT_EQ(book.expire(10), std::vector<std::string>{"kvn.S.A"}) << "grace 0: at once";
  EXPECT_FALSE(book.carried("kvn.S.A"));
  EXPECT_TRUE(book.carried("kvn.S.B"));
  EXPECT_TRUE(book.carried("kvn.S.P"));

  // A stream that ended upstream: the next demand carries it again, pinned
  // or not.
  book.forget("kvn.S.B");
  book.forget("kvn.S.P");
  EXPECT_EQ(book.consumers("kvn.S.B"), 0u);
  EXPECT_EQ(book.demand("kvn.S.B", Demand{DemandVerb::KEEP, 2}, 20), Answer::CARRY);
  EXPECT_EQ(book.demand("kvn.S.P", Demand{DemandVerb::JOIN, 3}, 20), Answer::CARRY);
  EXPECT_EQ(book.expire(1019), (std::vector<std::string>{})) << "leases end at 1020, not before";
  std::vector<std::string> both = book.expire(1020);
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"kvn.S.B", "kvn.S.P"}))
      << "a forgotten pin no longer holds";
}
