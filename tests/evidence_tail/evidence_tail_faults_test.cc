// Faults of the evidence tail that the conformance cases do not reach:
// overlapping ready epochs, held events without a release form, the text a
// rolling window still holds when the stream ends, and the answers of
// epochs with nothing pending once they are old.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/evidence_tail_test_util.h"
#include "tests/support/fixed_instants.h"
#include "tidelock/event.h"
#include "tidelock/evidence_tail.h"
#include "tidelock/evidence_tail_internal.h"
#include "tidelock/internal/recent_ids.h"
#include "tidelock/internal/strings.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {
namespace {

using internal::StrCat;
using internal::TestPeer;
using testsupport::AppendText;
using testsupport::kFixedInstant;
using testsupport::RollingTail;

AppendResult appendTerminal(EvidenceTail& tail) {
  auto [event, err] = NewTerminalEvent("ch", kFixedInstant);
  EXPECT_FALSE(err) << err.Message();
  return tail.Append(event);
}

// Releases an epoch the way the stream releaser does: prepare, hand every
// event to the sink, confirm them all. Returns the texts the sink received.
std::vector<std::string> release(EvidenceTail& tail, uint64_t epoch) {
  auto [prepared, err] = tail.PrepareRelease(epoch);
  if (err) {
    ADD_FAILURE() << "PrepareRelease(" << epoch << "): " << err.Message();
    return {};
  }
  std::vector<std::string> sent;
  for (const ReleaseEvent& e : prepared.ReleaseEvents()) sent.push_back(e.AsTextDelta().value);
  Error cerr = tail.ConfirmRelease(prepared.Token(), {.ReleasedEvents = static_cast<int64_t>(sent.size())});
  EXPECT_FALSE(cerr) << "ConfirmRelease(" << prepared.Token() << "): " << cerr.Message();
  return sent;
}

const internal::ChannelState& channel(EvidenceTail& tail) { return TestPeer::State(tail).channelState.at("ch"); }

AppendResult appendOn(EvidenceTail& tail, const char* channel, const char* text) {
  auto [event, err] = NewTextDeltaEvent(channel, text, kFixedInstant);
  EXPECT_FALSE(err) << err.Message();
  return tail.Append(event);
}

// A tail that holds "ch" under req, beside "other", a rolling window of one
// rune where each append makes an epoch and so uses up an id. Null when a
// value is refused.
std::shared_ptr<EvidenceTail> tailBesideOther(const Result<FilterHoldRequirement>& req) {
  auto [other, oerr] = NewFilterHoldRequirementRolling("other", {EventKind::kTextDelta}, 1);
  auto [plan, perr] =
      NewEvidencePlan({NewFilterHoldBinding("f", req.value, true).value, NewFilterHoldBinding("g", other, true).value});
  for (const Error& err : {req.error, oerr, perr}) {
    if (err) {
      ADD_FAILURE() << err.Message();
      return nullptr;
    }
  }
  return NewEvidenceTail(plan).value;
}

// Issues and releases one epoch on "other" of such a tail: the newest id
// moves on by one, and nothing is left held.
void useUpAnID(EvidenceTail& tail) { release(tail, appendOn(tail, "other", "x").epoch.ID()); }

TEST(EvidenceTailOverlappingEpochs, OlderEpochReleasesOnlyTheStillPendingRemainder) {
  auto tail = RollingTail({EventKind::kTextDelta}, 2);
  const uint64_t first = AppendText(*tail, "ab").epoch.ID();   // over "ab"
  const uint64_t second = AppendText(*tail, "cd").epoch.ID();  // over "ab", "cd"
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);

  std::vector<std::string> sink = release(*tail, first);
  for (const std::string& s : release(*tail, second)) sink.push_back(s);
  EXPECT_EQ(sink, (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(tail->CommittedCursor("ch"), 2);
  EXPECT_TRUE(channel(*tail).pendingEntries.empty());
  EXPECT_TRUE(TestPeer::State(*tail).preparedByChannel.empty()) << "no token may stay outstanding";
}

TEST(EvidenceTailOverlappingEpochs, FullyConfirmedOlderEpochIsRefusedWithoutWedgingTheChannel) {
  auto tail = RollingTail({EventKind::kTextDelta}, 2);
  const uint64_t first = AppendText(*tail, "ab").epoch.ID();
  const uint64_t second = AppendText(*tail, "cd").epoch.ID();
  EXPECT_EQ(release(*tail, second), (std::vector<std::string>{"ab", "cd"}));

  auto [prepared, err] = tail->PrepareRelease(first);
  EXPECT_EQ(err.Message(), "tidelock: prepare release epoch " + std::to_string(first) + " has no unconfirmed events");

  const uint64_t third = AppendText(*tail, "ef").epoch.ID();
  EXPECT_EQ(release(*tail, third), (std::vector<std::string>{"ef"}));
  EXPECT_EQ(tail->CommittedCursor("ch"), 3);
}

TEST(EvidenceTailOverlappingEpochs, PendingListThatDoesNotMatchStillFailsConfirmation) {
  auto tail = RollingTail({EventKind::kTextDelta}, 2);
  (void)AppendText(*tail, "ab");
  const uint64_t epoch = AppendText(*tail, "cd").epoch.ID();
  auto [prepared, err] = tail->PrepareRelease(epoch);
  ASSERT_FALSE(err) << err.Message();
  TestPeer::State(*tail).channelState.at("ch").pendingEntries.front().sequence = 7;
  Error cerr = tail->ConfirmRelease(prepared.Token(), {.ReleasedEvents = 2});
  EXPECT_EQ(cerr.Message(), "tidelock: prepared snapshot prefix mismatch");
}

TEST(EvidenceTailUnreleasableKinds, AreNeverHeldAndConfirmationStaysInStep) {
  auto tail = RollingTail(
      {EventKind::kTextDelta, EventKind::kResponseStart, EventKind::kProviderError, EventKind::kTerminal}, 4);
  ASSERT_FALSE(AppendText(*tail, "ab").error);

  auto [start, serr] = NewResponseStartEvent("ch", 200, std::nullopt, kFixedInstant);
  ASSERT_FALSE(serr) << serr.Message();
  AppendResult r = tail->Append(start);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.signal.String(), "none");
  EXPECT_EQ(r.epoch.Reason(), "event_not_subscribed");

  auto [desc, derr] = NewExternalDescriptor("provider_error", "err", "provider_failure", "");
  ASSERT_FALSE(derr) << derr.Message();
  auto [failure, ferr] = NewProviderErrorEvent("ch", desc, FailureCauseChain(), kFixedInstant);
  ASSERT_FALSE(ferr) << ferr.Message();
  r = tail->Append(failure);
  EXPECT_EQ(r.signal.String(), "none");
  EXPECT_EQ(r.epoch.Reason(), "event_not_subscribed");
  EXPECT_EQ(channel(*tail).pendingEntries.size(), 1u) << "only the text delta is held";

  const uint64_t epoch = AppendText(*tail, "cd").epoch.ID();
  r = appendTerminal(*tail);
  EXPECT_EQ(r.epoch.Reason(), "stream_end_remainder");
  EXPECT_EQ(channel(*tail).pendingEntries.size(), 2u) << "the terminal is not held";

  EXPECT_EQ(release(*tail, epoch), (std::vector<std::string>{"ab", "cd"}));
  const internal::ChannelState& st = channel(*tail);
  EXPECT_EQ(tail->CommittedCursor("ch"), 2);
  EXPECT_TRUE(st.pendingEntries.empty());
  EXPECT_EQ(st.pendingRunes, 0);
  ASSERT_EQ(st.committedLookBehind.size(), 2u);
  for (const NormalizedEvent& e : st.committedLookBehind) EXPECT_EQ(e.Kind().String(), "text_delta");
}

TEST(EvidenceTailUnreleasableKinds, GateOnTerminalDoesNotHoldAProviderError) {
  auto [req, err] = NewFilterHoldRequirementTerminalGate("ch", {EventKind::kTextDelta, EventKind::kProviderError},
                                                         EventKind::kTerminal);
  ASSERT_FALSE(err) << err.Message();
  auto [plan, perr] = NewEvidencePlan({NewFilterHoldBinding("f", req, true).value});
  ASSERT_FALSE(perr) << perr.Message();
  auto tail = NewEvidenceTail(plan).value;
  ASSERT_FALSE(AppendText(*tail, "ab").error);
  auto [desc, derr] = NewExternalDescriptor("provider_error", "err", "provider_failure", "");
  ASSERT_FALSE(derr) << derr.Message();
  AppendResult r = tail->Append(NewProviderErrorEvent("ch", desc, FailureCauseChain(), kFixedInstant).value);
  EXPECT_EQ(r.signal.String(), "none");
  EXPECT_EQ(r.epoch.Reason(), "event_not_subscribed");

  r = appendTerminal(*tail);
  EXPECT_EQ(r.signal.String(), "trigger");
  EXPECT_EQ(release(*tail, r.epoch.ID()), (std::vector<std::string>{"ab"}));
}

TEST(EvidenceTailStreamEnd, RollingWindowReleasesTheRemainderBelowItsThreshold) {
  auto tail = RollingTail({EventKind::kTextDelta}, 40);
  std::vector<std::string> sink;
  std::string fed;
  for (int i = 0; i < 10; ++i) {
    const std::string chunk(10, static_cast<char>('a' + i));
    fed += chunk;
    AppendResult r = AppendText(*tail, chunk);
    ASSERT_FALSE(r.error) << r.error.Message();
    if (r.signal == "threshold") {
      for (const std::string& s : release(*tail, r.epoch.ID())) sink.push_back(s);
    }
  }
  ASSERT_EQ(channel(*tail).pendingRunes, 20) << "two chunks stay below the threshold";

  AppendResult end = appendTerminal(*tail);
  ASSERT_FALSE(end.error) << end.error.Message();
  EXPECT_EQ(end.signal.String(), "trigger");
  EXPECT_EQ(end.epoch.Reason(), "stream_end_remainder");
  EXPECT_TRUE(end.epoch.Triggered());
  EXPECT_EQ(end.epoch.Mode().String(), "rolling_window");
  for (const std::string& s : release(*tail, end.epoch.ID())) sink.push_back(s);

  std::string delivered;
  for (const std::string& s : sink) delivered += s;
  EXPECT_EQ(delivered, fed) << "all 100 runes, each once, in order";
  EXPECT_EQ(tail->CommittedCursor("ch"), 10);
  EXPECT_TRUE(channel(*tail).pendingEntries.empty());
}

TEST(EvidenceTailStreamEnd, NothingPendingGivesAnEpochThatCannotBePrepared) {
  auto tail = RollingTail({EventKind::kTextDelta}, 2);
  const uint64_t epoch = AppendText(*tail, "ab").epoch.ID();
  release(*tail, epoch);
  AppendResult end = appendTerminal(*tail);
  EXPECT_EQ(end.signal.String(), "trigger");
  auto [prepared, err] = tail->PrepareRelease(end.epoch.ID());
  EXPECT_EQ(err.Message(),
            "tidelock: prepare release epoch " + std::to_string(end.epoch.ID()) + " has no unconfirmed events");
}

// A confirmation of one event more than the snapshot is refused exactly
// at that bound, and leaves the token usable.
TEST(EvidenceTailConfirmation, OneEventMoreThanTheSnapshotIsRefused) {
  auto tail = RollingTail({EventKind::kTextDelta}, 3);
  for (const char* text : {"a", "b"}) ASSERT_EQ(AppendText(*tail, text).signal.String(), "none");
  const uint64_t epoch = AppendText(*tail, "c").epoch.ID();
  // Pending beyond the snapshot, so that a wrong bound is not caught later.
  ASSERT_FALSE(AppendText(*tail, "d").error);
  auto [prepared, err] = tail->PrepareRelease(epoch);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(prepared.ReleaseEvents().size(), 3u);
  EXPECT_EQ(tail->ConfirmRelease(prepared.Token(), {.ReleasedEvents = 4}).Message(),
            "tidelock: confirm release 4 exceeds prepared snapshot 3");
  EXPECT_EQ(tail->CommittedCursor("ch"), 0);
  EXPECT_FALSE(tail->ConfirmRelease(prepared.Token(), {.ReleasedEvents = 3}));
  EXPECT_EQ(tail->CommittedCursor("ch"), 3);
}

// A replacement attempt's tail counts its tokens from 1 again.
TEST(EvidenceTailConfirmation, TokensCountFromOneAfterAReplacement) {
  auto tail = RollingTail({EventKind::kTextDelta}, 1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first attempt" : "after the reset");
    const uint64_t epoch = AppendText(*tail, "a").epoch.ID();
    auto [prepared, err] = tail->PrepareRelease(epoch);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(prepared.Token(), "prepared-" + std::to_string(epoch) + "-1-1");
    tail->ResetForReplace();
  }
}

// A ready epoch whose range holds nothing pending, never prepared, confirmed
// or invalidated, answers as the young one does however many epochs have
// finished since, as long as the tail remembers its id: a token on its own
// channel refuses it first, one on another channel does not, and a recovery
// transition invalidates it. Ids a whole horizon old are unknown.
TEST(EvidenceTailEmptyEpochs, AnswerAsTheyDidWhileTheirIdsAreRemembered) {
  using Tail = EvidenceTail;
  // Prepares the channel's newest ready epoch, leaving its token outstanding.
  const auto prepare = [](Tail& tail, uint64_t epoch) {
    auto [prepared, err] = tail.PrepareRelease(epoch);
    EXPECT_FALSE(err) << "PrepareRelease(" << epoch << "): " << err.Message();
    return prepared.Token();
  };
  struct Shape {
    const char* name;
    Result<FilterHoldRequirement> req;  // on "ch"
    uint64_t (*makeEmpty)(Tail&);       // the epoch with nothing pending
    uint64_t (*makeReady)(Tail&);       // an epoch on "ch" that can be prepared
  };
  const auto readyText = [](Tail& tail) {
    AppendResult r = AppendText(tail, "ab");
    EXPECT_EQ(r.signal.String(), "threshold");
    return r.epoch.ID();
  };
  const Shape shapes[] = {
      {"terminal gate trigger with nothing held",
       NewFilterHoldRequirementTerminalGate("ch", {EventKind::kTextDelta}, EventKind::kTerminal),
       [](Tail& tail) {
         AppendResult r = appendTerminal(tail);
         EXPECT_EQ(r.epoch.Reason(), "configured_trigger");
         return r.epoch.ID();
       },
       [](Tail& tail) {
         EXPECT_FALSE(AppendText(tail, "ab").error);
         return appendTerminal(tail).epoch.ID();
       }},
      {"stream end with nothing held", NewFilterHoldRequirementRolling("ch", {EventKind::kTextDelta}, 2),
       [](Tail& tail) {
         AppendResult r = appendTerminal(tail);
         EXPECT_EQ(r.epoch.Reason(), "stream_end_remainder");
         return r.epoch.ID();
       },
       readyText},
      {"rolling epoch emptied through a newer one", NewFilterHoldRequirementRolling("ch", {EventKind::kTextDelta}, 2),
       [](Tail& tail) {
         const uint64_t older = AppendText(tail, "ab").epoch.ID();
         const uint64_t newer = AppendText(tail, "cd").epoch.ID();
         release(tail, newer);
         return older;
       },
       readyText},
  };
  struct Age {
    const char* name;
    uint64_t finishedAfter;  // epochs released on another channel
    bool remembered;
  };
  const Age ages[] = {
      {"young", 0, true},
      {"no longer kept whole", 32, true},
      {"a horizon old", internal::RecentIds::kHorizon, false},
  };
  for (const Shape& shape : shapes) {
    for (const Age& age : ages) {
      SCOPED_TRACE(StrCat(shape.name, ", ", age.name));
      auto tail = tailBesideOther(shape.req);
      ASSERT_NE(tail, nullptr);
      const uint64_t empty = shape.makeEmpty(*tail);
      ASSERT_NE(empty, 0u);
      for (uint64_t i = 0; i < age.finishedAfter; ++i) useUpAnID(*tail);
      ASSERT_EQ(TestPeer::State(*tail).epochs.count(empty), age.finishedAfter == 0 ? 1u : 0u);

      const std::string unknown = StrCat("tidelock: prepare release unknown or observation-only epoch ", empty);
      const auto expectRefused = [&](const std::string& want, bool nothingToRelease) {
        auto [prepared, err] = tail->PrepareRelease(empty);
        EXPECT_EQ(err.Message(), age.remembered ? want : unknown);
        EXPECT_EQ(Is(err, internal::ErrNothingToRelease), !age.remembered || nothingToRelease) << err.Message();
      };
      const std::string nothing = StrCat("tidelock: prepare release epoch ", empty, " has no unconfirmed events");
      expectRefused(nothing, true);
      EXPECT_EQ(tail->ConfirmRelease(StrCat("prepared-", empty, "-0-1"), {.ReleasedEvents = 0}).Message(),
                "tidelock: confirm release token not found");

      (void)prepare(*tail, appendOn(*tail, "other", "y").epoch.ID());
      expectRefused(nothing, true);
      const std::string token = prepare(*tail, shape.makeReady(*tail));
      expectRefused(StrCat("tidelock: prepare release channel ch already has prepared token ", token), false);

      tail->PrepareContinuation();
      expectRefused(StrCat("tidelock: prepare release epoch ", empty, " already consumed or invalidated"), true);
      tail->ResetForReplace();
      EXPECT_EQ(tail->PrepareRelease(empty).error.Message(), unknown);
    }
  }
}

// The horizon ends exactly 65,536 ids below the newest one issued: an
// epoch that finished with nothing left to send still says so at the last
// id within it, however it finished and even when it finished only there,
// and reads as unknown at the first id beyond it. A consumed one keeps its
// own answer to the same edge.
TEST(EvidenceTailEmptyEpochs, KeepTheirAnswerToTheLastIdOfTheHorizon) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "one thread only, and minutes under ThreadSanitizer; the other builds run it";
#endif
  using Tail = EvidenceTail;
  const auto nothing = [](uint64_t id) {
    return StrCat("tidelock: prepare release epoch ", id, " has no unconfirmed events");
  };
  const auto consumed = [](uint64_t id) {
    return StrCat("tidelock: prepare release epoch ", id, " already consumed or invalidated");
  };
  struct Row {
    const char* name;
    Result<FilterHoldRequirement> req;  // on "ch"
    uint64_t (*make)(Tail&);            // the epoch, made before the other ids are issued
    void (*finishLate)(Tail&);          // finishes it after them, without an id of its own
    std::string (*answer)(uint64_t);    // within the horizon
  };
  const Row rows[] = {
      {"issued with nothing held",
       NewFilterHoldRequirementTerminalGate("ch", {EventKind::kTextDelta}, EventKind::kTerminal),
       [](Tail& tail) { return appendTerminal(tail).epoch.ID(); }, nullptr, nothing},
      {"emptied through a newer one", NewFilterHoldRequirementRolling("ch", {EventKind::kTextDelta}, 2),
       [](Tail& tail) {
         const uint64_t older = AppendText(tail, "ab").epoch.ID();
         release(tail, AppendText(tail, "cd").epoch.ID());
         return older;
       },
       nullptr, nothing},
      // Its id is nearly a horizon old when it is emptied, and by then the
      // newest id has finished too.
      {"emptied only at the edge", NewFilterHoldRequirementRolling("ch", {EventKind::kTextDelta}, 1),
       [](Tail& tail) {
         const uint64_t first = AppendText(tail, "a").epoch.ID();
         // More live epochs than the tail keeps whole once they finish.
         for (int i = 0; i < 40; ++i) (void)AppendText(tail, "a");
         return first;
       },
       [](Tail& tail) { release(tail, TestPeer::State(tail).liveEpochs.at("ch").back()); }, nothing},
      {"consumed", NewFilterHoldRequirementRolling("ch", {EventKind::kTextDelta}, 2),
       [](Tail& tail) {
         const uint64_t epoch = AppendText(tail, "ab").epoch.ID();
         release(tail, epoch);
         return epoch;
       },
       nullptr, consumed},
  };
  const struct {
    const char* name;
    uint64_t below;  // ids between the epoch and the newest one
    bool remembered;
  } edges[] = {
      {"the last id within the horizon", internal::RecentIds::kHorizon - 1, true},
      {"the first id beyond it", internal::RecentIds::kHorizon, false},
  };
  for (const Row& row : rows) {
    for (const auto& edge : edges) {
      SCOPED_TRACE(StrCat(row.name, ", ", edge.name));
      auto tail = tailBesideOther(row.req);
      ASSERT_NE(tail, nullptr);
      const uint64_t epoch = row.make(*tail);
      ASSERT_NE(epoch, 0u);
      // Released one by one, so the remembered ids move on with the newest.
      const uint64_t& newest = TestPeer::State(*tail).epochCounter;
      while (newest - epoch < edge.below) useUpAnID(*tail);
      if (row.finishLate != nullptr) row.finishLate(*tail);
      ASSERT_EQ(newest - epoch, edge.below);
      ASSERT_EQ(TestPeer::State(*tail).epochs.count(epoch), 0u) << "the record is still kept whole";

      EXPECT_EQ(tail->PrepareRelease(epoch).error.Message(),
                edge.remembered ? row.answer(epoch)
                                : StrCat("tidelock: prepare release unknown or observation-only epoch ", epoch));
    }
  }
}

}  // namespace
}  // namespace tidelock
