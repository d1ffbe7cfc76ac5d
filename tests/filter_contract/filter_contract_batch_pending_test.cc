// A host usually hands an epoch's events as their channel's pending list
// too; the batch then holds them once. It answers with both as they were
// handed, whatever the caller does with its lists afterwards.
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
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::TestPeer;
using testsupport::kFixedInstant;
using testsupport::TextEvent;

// Reads each event as a text delta, so it suits only lists of text events.
std::vector<std::string> texts(const std::vector<NormalizedEvent>& events) {
  std::vector<std::string> out;
  for (const NormalizedEvent& e : events) out.push_back(e.AsTextDelta().value);
  return out;
}

// Keyed by channel in a std::map, so the comparison does not depend on the order of channels.
std::map<std::string, std::vector<std::string>> texts(const ChannelEvents& channels) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [channel, events] : channels) out[channel] = texts(events);
  return out;
}

// Any error is only reported, and the batch is returned anyway so the caller's checks still run.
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
    bool heldOnce;
  };
  // Only the first case hands a list copied from events itself, and only it is expected to be held
  // once. Equal events constructed separately, as in the second case, are not.
  const Case cases[] = {
      {"the events themselves", {{"ch", events}, {"other", {other}}}, true},
      {"equal copies made apart", {{"ch", {TextEvent("ch", "a"), TextEvent("ch", "b")}}, {"other", {other}}}, false},
      {"as many other events", {{"ch", {TextEvent("ch", "x"), TextEvent("ch", "y")}}}, false},
      {"one event fewer", {{"ch", {events.front()}}, {"other", {other}}}, false},
      {"another channel", {{"other", {other}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NormalizedEvent> mine = events;
    ChannelEvents pending = c.pending;
    const EvidenceBatch batch = batchOf(mine, pending);
    // pendingIsEvents names the channel whose pending list is stored as the events. It is empty
    // when no channel's list is.
    EXPECT_EQ(TestPeer::Rep(batch).pendingIsEvents.empty(), !c.heldOnce);
    // What the caller does with its lists afterwards does not reach the batch.
    mine.clear();
    pending.clear();
    // The batch still answers with the original lists after the caller's copies were cleared, so
    // it keeps lists of its own.
    EXPECT_EQ(texts(batch.Events()), texts(events));
    EXPECT_EQ(texts(batch.ChannelPending()), texts(c.pending));
    EXPECT_FALSE(batch.Validate()) << batch.Validate().Message();
  }
}

// A batch whose fields were written is checked again, its shared pending
// list as the events it stands for.
TEST(EvidenceBatchPending, ACheckAfterAWriteSeesTheSharedList) {
  const std::vector<NormalizedEvent> events{TextEvent("ch", "a"), NewTerminalEvent("ch", kFixedInstant).value};
  // The stored pending list for "ch" is empty, but pendingIsEvents names "ch", so ChannelPending
  // reads the two events in its place. Validate then rejects the terminal event at index 1 of that
  // list.
  const EvidenceBatch forged = TestPeer::Forge<EvidenceBatch>({.events = events,
                                                               .channelPending = {{"ch", {}}},
                                                               .terminalFlag = true,
                                                               .commitState = CommitState::kStreamOpen,
                                                               .capturedAt = kFixedInstant,
                                                               .pendingIsEvents = "ch"});
  EXPECT_EQ(forged.Validate().Message(), "tidelock: evidence tail event ch[1] must not be terminal");
  EXPECT_EQ(forged.ChannelPending().at("ch").size(), 2u);

  // A batch built with one event as its own pending list shares that list, so pushing a terminal
  // event onto the events alone is enough for Validate to see it under "ch".
  EvidenceBatch written = batchOf({events.front()}, {{"ch", {events.front()}}});
  ASSERT_EQ(TestPeer::Rep(written).pendingIsEvents, "ch");
  TestPeer::Rep(written).events.push_back(events.back());
  EXPECT_EQ(written.Validate().Message(), "tidelock: evidence tail event ch[1] must not be terminal");
}

}  // namespace
}  // namespace tidelock
