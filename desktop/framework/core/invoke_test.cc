// The resolver answers its call exactly once, also when dropped or moved.
#include "desktop/framework/core/invoke.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessary::desktop::framework {
namespace {

struct Recorder {
  std::vector<Outcome> outcomes;
  Resolver Make() {
    return Resolver([this](Outcome o) { outcomes.push_back(std::move(o)); });
  }
};

TEST(ResolverTest, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  Recorder rec;
  {
    Resolver r = rec.Make();
    EXPECT_TRUE(r.Pending());
    r.Resolve(Answer::Value(Json{{"b", 1}, {"a", 2}}));
    r.Reject(Rejection::Text("too late"));
    EXPECT_FALSE(r.Pending());
  }
  ASSERT_EQ(rec.outcomes.size(), 1u);
  ASSERT_TRUE(rec.outcomes[0]);
  EXPECT_EQ(rec.outcomes[0]->json_text(), R"({"a":2,"b":1})");

  { Resolver dropped = rec.Make(); }
  ASSERT_EQ(rec.outcomes.size(), 2u);
  ASSERT_FALSE(rec.outcomes[1]);
  EXPECT_EQ(rec.outcomes[1].error().json_text(), "\"the desktop program ended the call without an answer\"");

  // Moving hands the call on; assigning over a pending resolver ends its call.
  Resolver a = rec.Make();
  Resolver b = std::move(a);
  EXPECT_FALSE(a.Pending());
  Resolver c = rec.Make();
  c = std::move(b);
  ASSERT_EQ(rec.outcomes.size(), 3u);
  c.Reject(Rejection::Object(Json{{"code", "failed"}, {"message", "x"}}));
  ASSERT_EQ(rec.outcomes.size(), 4u);
  EXPECT_EQ(rec.outcomes[3].error().json_text(), R"({"code":"failed","message":"x"})");
}

TEST(ResolverTest, AnswersFromAnotherThreadWithRawBytesOrRecords) {
  Recorder rec;
  Resolver r = rec.Make();
  std::thread t([r = std::move(r)]() mutable { r.Resolve(Answer::Raw({0x89, 'P', 'N', 'G'})); });
  t.join();
  ASSERT_EQ(rec.outcomes.size(), 1u);
  ASSERT_TRUE(rec.outcomes[0]);
  EXPECT_TRUE(rec.outcomes[0]->IsRaw());
  EXPECT_EQ(rec.outcomes[0]->bytes(), (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));

  RecordJson record;
  record["state"] = "idle";
  record["version"] = "";
  record["received"] = 0;
  EXPECT_EQ(Answer::Record(record).json_text(), R"({"state":"idle","version":"","received":0})");
  EXPECT_EQ(Answer::Value(Json("\xFF")).json_text(), "\"\\ufffd\"");
}

}  // namespace
}  // namespace tessary::desktop::framework
