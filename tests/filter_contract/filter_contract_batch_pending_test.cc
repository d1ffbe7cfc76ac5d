// A host usually hands an epoch's events as their channel's pending list
// too. The batch answers with both as they were handed, whatever the caller
// does with its lists afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/events.h"
#include "tests/support/fixed_instants.h"
#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/terminal.h"

namespace tidelock {
namespace {

using testsupport::kFixedInstant;
using testsupport::TextEvent;

std::vector<std::string> texts(const std::vector<NormalizedEvent>& events) {
  std::vector<std::string> out;
  for (const NormalizedEvent& e : events) out.push_back(e.AsTextDelta().value);
  return out;
}

std::map<std::string, std::vector<std::string>> texts(const ChannelEvents& channels) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [channel, events] : channels) out[channel] = texts(events);
  return out;
}

EvidenceBatch batchOf(const std::vector<NormalizedEvent>& events, const ChannelEvents& pending) {
  auto [batch, err] =
      NewEvidenceBatch(events, pending, {}, std::nullopt, false, CommitState::kStreamOpen, kFixedInstant);
  EXPECT_FALSE(err) << err.Message();
  return batch;
}

TEST(EvidenceBatchPending, AnswersAreTheSameWhetherOrNotThePendingListIsTheEvents) {
  std::vector<NormalizedEvent> events{TextEvent("ch", "a"), TextEvent("ch", "b")};
  const NormalizedEvent other = TextEvent("other", "z");
  struct Case {
    const char* name;
    ChannelEvents pending;
  };
  const Case cases[] = {
      {"the events themselves", {{"ch", events}, {"other", {other}}}},
      {"equal copies made apart", {{"ch", {TextEvent("ch", "a"), TextEvent("ch", "b")}}, {"other", {other}}}},
      {"one event fewer", {{"ch", {events.front()}}, {"other", {other}}}},
      {"another channel", {{"other", {other}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NormalizedEvent> mine = events;
    ChannelEvents pending = c.pending;
    const EvidenceBatch batch = batchOf(mine, pending);
    // What the caller does with its lists afterwards does not reach the batch.
    mine.clear();
    pending.clear();
    EXPECT_EQ(texts(batch.Events()), texts(events));
    EXPECT_EQ(texts(batch.ChannelPending()), texts(c.pending));
    EXPECT_FALSE(batch.Validate()) << batch.Validate().Message();
  }
}

}  // namespace
}  // namespace tidelock
