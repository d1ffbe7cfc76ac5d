// A host usually hands an epoch's events as their channel's pending list
// too; the batch then holds them once. What it answers must not show it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tidelock/event.h"
#include "tidelock/filter_contract.h"
#include "tidelock/terminal.h"
#include "tidelock/test_peer_test.h"
#include "tests/support/fixed_instants.h"

namespace tidelock {
namespace {

using testvalues::kFixedInstant;

using internal::TestPeer;


NormalizedEvent Text(const std::string& channel, const std::string& text) {
  auto [event, err] = NewTextDeltaEvent(channel, text, kFixedInstant);
  EXPECT_FALSE(err) << err.Message();
  return event;
}

std::vector<std::string> Texts(const std::vector<NormalizedEvent>& events) {
  std::vector<std::string> out;
  for (const NormalizedEvent& e : events) out.push_back(e.AsTextDelta().value);
  return out;
}

std::map<std::string, std::vector<std::string>> Texts(const ChannelEvents& channels) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [channel, events] : channels) out[channel] = Texts(events);
  return out;
}

EvidenceBatch Batch(const std::vector<NormalizedEvent>& events, const ChannelEvents& pending) {
  auto [batch, err] = NewEvidenceBatch(events, pending, {}, std::nullopt, false, CommitState::kStreamOpen, kFixedInstant);
  EXPECT_FALSE(err) << err.Message();
  return batch;
}

TEST(EvidenceBatchPending, AnswersAreTheSameWhetherOrNotThePendingListIsTheEvents) {
  std::vector<NormalizedEvent> events{Text("ch", "a"), Text("ch", "b")};
  const NormalizedEvent other = Text("other", "z");
  struct Case {
    const char* name;
    ChannelEvents pending;
    bool heldOnce;
  };
  const Case cases[] = {
      {"the events themselves", {{"ch", events}, {"other", {other}}}, true},
      {"equal copies made apart", {{"ch", {Text("ch", "a"), Text("ch", "b")}}, {"other", {other}}}, false},
      {"one event fewer", {{"ch", {events.front()}}, {"other", {other}}}, false},
      {"another channel", {{"other", {other}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NormalizedEvent> mine = events;
    ChannelEvents pending = c.pending;
    const EvidenceBatch batch = Batch(mine, pending);
    EXPECT_EQ(TestPeer::Rep(batch).pendingIsEvents.empty(), !c.heldOnce);
    // What the caller does with its lists afterwards does not reach the batch.
    mine.clear();
    pending.clear();
    EXPECT_EQ(Texts(batch.Events()), Texts(events));
    EXPECT_EQ(Texts(batch.ChannelPending()), Texts(c.pending));
    EXPECT_FALSE(batch.Validate()) << batch.Validate().Message();
  }
}

// A batch whose fields were written is checked again, its shared pending
// list as the events it stands for.
TEST(EvidenceBatchPending, ACheckAfterAWriteSeesTheSharedList) {
  const std::vector<NormalizedEvent> events{Text("ch", "a"), NewTerminalEvent("ch", kFixedInstant).value};
  const EvidenceBatch forged = TestPeer::Forge<EvidenceBatch>({.events = events,
                                                               .channelPending = {{"ch", {}}},
                                                               .terminalFlag = true,
                                                               .commitState = CommitState::kStreamOpen,
                                                               .capturedAt = kFixedInstant,
                                                               .pendingIsEvents = "ch"});
  EXPECT_EQ(forged.Validate().Message(), "tidelock: evidence tail event ch[1] must not be terminal");
  EXPECT_EQ(forged.ChannelPending().at("ch").size(), 2u);

  EvidenceBatch written = Batch({events.front()}, {{"ch", {events.front()}}});
  ASSERT_EQ(TestPeer::Rep(written).pendingIsEvents, "ch");
  TestPeer::Rep(written).events.push_back(events.back());
  EXPECT_EQ(written.Validate().Message(), "tidelock: evidence tail event ch[1] must not be terminal");
}

}  // namespace
}  // namespace tidelock
