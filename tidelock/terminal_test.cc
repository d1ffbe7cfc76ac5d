// Terminal cases: failure-cause chains and terminal results.
#include "tidelock/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tidelock/contract_fixtures_test.h"
#include "tidelock/harness_test.h"
#include "tidelock/internal/strings.h"
#include "tidelock/test_peer_test.h"

namespace tidelock {

namespace {

using internal::Quote;
using internal::TestPeer;
using testing_internal::Subcase;

// A fixed, set instant keeps the results repeatable; the refusal cases below use Instant{} for the
// unset timestamp.
Instant fixedInstant() { return Instant{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}}; }

// Four codes fill a chain exactly to its cap of four, so construction keeps every entry in order.
const std::vector<std::string> kCodes4 = {"code0", "code1", "code2", "code3"};
// Five codes are one past the cap, so construction and Append keep code1..code4 and drop code0.
const std::vector<std::string> kCodes5 = {"code0", "code1", "code2", "code3", "code4"};

// A cause with stage "stage" and the given code; a refusal ends the caller.
FailureCause causeFor(std::string_view code, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  // file and line default to the caller's site, because these builtins in default arguments are
  // evaluated where the call is made; a failure then points at the test line rather than here.
  TIDELOCK_FIXTURE_TRACE(file, line);
  // Empty consumer, filter and ruleID are not set and skip the grammar, so only stage and the
  // given code can cause a refusal.
  Result<FailureCause> made = NewFailureCause("stage", code, "", "", "");
  // The harness turns the fatal report into an exception that ends the caller.
  if (made.error) [&] { FAIL() << "NewFailureCause: " << made.error.Message(); }();
  // Reached only after a successful build; on a refusal the fatal report has already ended the
  // caller.
  return made.value;
}

std::vector<FailureCause> causesFor(const std::vector<std::string>& codes, const char* file = __builtin_FILE(),
                                    int line = __builtin_LINE()) {
  std::vector<FailureCause> causes;
  // Passing file and line through makes a refusal inside causeFor report the line that called
  // causesFor.
  for (const std::string& code : codes) causes.push_back(causeFor(code, file, line));
  return causes;
}

// Checks At(i) against want[i] for every i; `note` ends each mismatch report.
void expectCodes(const FailureCauseChain& chain, const std::vector<std::string>& want, std::string_view note,
                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  TIDELOCK_FIXTURE_TRACE(file, line);
  // Only the first want.size() positions are checked; callers assert Len() on their own, so a
  // chain longer than want still passes here.
  for (size_t i = 0; i < want.size(); ++i) {
    Result<FailureCause> at = chain.At(static_cast<int64_t>(i));
    // ASSERT returns from expectCodes alone, so a missing position stops this check without ending
    // the whole test.
    ASSERT_FALSE(at.error) << "At(" << i << "): " << at.error.Message();
    EXPECT_EQ(at.value.Code(), want[i]) << "At(" << i << ") Code() = " << Quote(at.value.Code()) << ", want "
                                        << Quote(want[i]) << note;
  }
}

std::string formatCauses(const std::vector<FailureCause>& causes) {
  // Example: two causes with codes code0 and code1 print "[{stage code0} {stage code1}]".
  // out.size() > 1 means an entry already follows the "[", so a space is needed.
  std::string out = "[";
  for (const FailureCause& c : causes)
    out += internal::StrCat(out.size() > 1 ? " " : "", "{", c.Stage(), " ", c.Code(), "}");
  return out + "]";
}

// codes without its first `drop` entries: what a chain keeps after dropping the oldest.
std::vector<std::string> tail(const std::vector<std::string>& codes, size_t drop) {
  // tail(kCodes5, 1) gives code1..code4. drop must not exceed codes.size(), or the begin iterator
  // passes end.
  return std::vector<std::string>(codes.begin() + static_cast<std::ptrdiff_t>(drop), codes.end());
}

// The refusals of NewFailureCause shared by both cause cases.
void runInvalidCauseSubcases() {
  // Each row names a subcase, the five NewFailureCause arguments, and the report shown if the call
  // wrongly succeeds.
  struct Row {
    const char* name;
    const char* stage;
    const char* code;
    const char* consumer;
    const char* filter;
    const char* ruleID;
    const char* report;
  };
  // Each row has exactly one bad field and the rest valid, so a refusal comes from that field.
  // Upper-case values fail on the first byte, e.g. 'S' in "STAGE".
  const Row rows[] = {
      {"invalid_stage_empty", "", "code", "", "", "", "empty stage should be rejected"},
      {"invalid_stage_uppercase", "STAGE", "code", "", "", "", "uppercase stage should be rejected"},
      {"invalid_code_empty", "stage", "", "", "", "", "empty code should be rejected"},
      {"invalid_code_uppercase", "stage", "CODE", "", "", "", "uppercase code should be rejected"},
      {"invalid_consumer_uppercase", "stage", "code", "CONSUMER", "", "", "uppercase consumer should be rejected"},
      {"invalid_filter_uppercase", "stage", "code", "", "FILTER", "", "uppercase filter should be rejected"},
      {"invalid_rule_id_uppercase", "stage", "code", "", "", "RULE", "uppercase rule id should be rejected"},
  };
  for (const Row& row : rows) {
    Subcase(row.name, [&] {
      // Passes only when NewFailureCause returns an error; the error text itself is not compared.
      if (!NewFailureCause(row.stage, row.code, row.consumer, row.filter, row.ruleID).error) FAIL() << row.report;
    });
  }
}

}  // namespace

// Covers building, trimming, Append, At, All and Copy, and checks that no returned vector or chain
// shares storage with chain4 or with the caller's input.
void TestFailureCauseChainCapsAtFour() {
  const std::vector<FailureCause> causes4 = causesFor(kCodes4);
  const std::vector<FailureCause> causes5 = causesFor(kCodes5);
  const FailureCause appendCause = causeFor("code4");

  // An empty list is valid and builds the empty chain, with no error.
  Result<FailureCauseChain> empty = NewFailureCauseChain({});
  ASSERT_FALSE(empty.error) << "NewFailureCauseChain(nil): " << empty.error.Message();
  EXPECT_EQ(empty.value.Len(), 0) << "empty chain Len() = " << empty.value.Len() << ", want 0";
  EXPECT_TRUE(empty.value.All().empty()) << "empty chain All() = " << formatCauses(empty.value.All()) << ", want nil";

  Result<FailureCauseChain> made4 = NewFailureCauseChain(causes4);
  ASSERT_FALSE(made4.error) << "NewFailureCauseChain(4): " << made4.error.Message();
  const FailureCauseChain chain4 = made4.value;
  EXPECT_EQ(chain4.Len(), 4) << "4-cause chain Len() = " << chain4.Len() << ", want 4";
  expectCodes(chain4, kCodes4, "");

  // Five valid causes are accepted, not refused: construction trims them to the newest four,
  // code1..code4.
  Result<FailureCauseChain> made5 = NewFailureCauseChain(causes5);
  ASSERT_FALSE(made5.error) << "NewFailureCauseChain(5): " << made5.error.Message();
  EXPECT_EQ(made5.value.Len(), 4) << "5-cause chain Len() = " << made5.value.Len() << ", want 4";
  expectCodes(made5.value, tail(kCodes5, 1), " (retention order wrong)");

  // The chain copied its input, so overwriting input entries and growing input afterwards changes
  // neither its length nor its codes.
  Subcase("constructor_input_mutation_isolation", [&] {
    std::vector<FailureCause> input = causesFor(kCodes5);
    Result<FailureCauseChain> chain = NewFailureCauseChain(input);
    ASSERT_FALSE(chain.error) << "NewFailureCauseChain: " << chain.error.Message();
    const FailureCause mutated = causeFor("mutated");
    input[0] = mutated;
    input[1] = mutated;
    input.push_back(mutated);
    EXPECT_EQ(chain.value.Len(), 4) << "chain Len() = " << chain.value.Len() << ", want 4 (input mutation leaked)";
    expectCodes(chain.value, tail(kCodes5, 1), " (input mutation leaked)");
  });

  // chain4 plus code4 makes five, which trims to code1..code4, the same as building from kCodes5.
  Result<FailureCauseChain> appended = chain4.Append(appendCause);
  ASSERT_FALSE(appended.error) << "Append: " << appended.error.Message();
  EXPECT_EQ(appended.value.Len(), 4) << "appended chain Len() = " << appended.value.Len() << ", want 4";
  expectCodes(appended.value, tail(kCodes5, 1), " (Append retention order wrong)");

  // TestPeer::Rep gives write access to the returned chain's vector; chain4 must stay as it was
  // because Append built from a copy of its causes.
  Subcase("append_returned_chain_mutation_isolation", [&] {
    const FailureCause ownAppend = causeFor("code4");
    Result<FailureCauseChain> got = chain4.Append(ownAppend);
    ASSERT_FALSE(got.error) << "Append: " << got.error.Message();
    const FailureCause mutated = causeFor("mutated");
    std::vector<FailureCause>& list = TestPeer::Rep(got.value).causes;
    ASSERT_FALSE(list.empty()) << "appended chain holds no causes";
    list[0] = mutated;
    list.push_back(mutated);
    EXPECT_EQ(chain4.Len(), 4) << "chain4 Len() = " << chain4.Len() << ", want 4 (Append mutation leaked)";
    expectCodes(chain4, kCodes4, " (Append mutation leaked)");
  });

  // Three causes plus one append reach exactly four, so nothing is dropped.
  Result<FailureCauseChain> made3 =
      NewFailureCauseChain(std::vector<FailureCause>(causes4.begin(), causes4.begin() + 3));
  ASSERT_FALSE(made3.error) << "NewFailureCauseChain(3): " << made3.error.Message();
  Result<FailureCauseChain> appended3 = made3.value.Append(appendCause);
  ASSERT_FALSE(appended3.error) << "Append: " << appended3.error.Message();
  EXPECT_EQ(appended3.value.Len(), 4) << "appended 3-cause chain Len() = " << appended3.value.Len() << ", want 4";

  // At(0) is the oldest cause, and its stage comes from causeFor.
  Result<FailureCause> orig = chain4.At(0);
  ASSERT_FALSE(orig.error) << "At(0): " << orig.error.Message();
  EXPECT_EQ(orig.value.Stage(), "stage") << "At(0) Stage() = " << Quote(orig.value.Stage()) << ", want "
                                         << Quote("stage");
  // A four-cause chain has indexes 0..3, so 4 is the first out of range.
  EXPECT_TRUE(chain4.At(4).error) << "At(4) should return error";

  // All returns a fresh vector, so pushing onto it leaves chain4 at four.
  std::vector<FailureCause> all = chain4.All();
  EXPECT_EQ(all.size(), 4u) << "All() length = " << all.size() << ", want 4";
  all.push_back(orig.value);
  EXPECT_EQ(chain4.Len(), 4) << "chain4 Len() after All() mutation = " << chain4.Len() << ", want 4";

  const FailureCause mutated = causeFor("mutated");
  std::vector<FailureCause> all2 = chain4.All();
  ASSERT_FALSE(all2.empty()) << "All() returned no causes";
  // Overwriting the copy's first entry must leave chain4's At(0) as code0.
  all2[0] = mutated;
  Result<FailureCause> first = chain4.At(0);
  ASSERT_FALSE(first.error) << "At(0): " << first.error.Message();
  EXPECT_EQ(first.value.Code(), "code0") << "chain4 At(0) Code() = " << Quote(first.value.Code()) << ", want "
                                         << Quote("code0") << " (All mutation leaked)";

  // Copy gives a separate chain; growing the vector from its All cannot reach chain4.
  const FailureCauseChain cp = chain4.Copy();
  EXPECT_EQ(cp.Len(), 4) << "Copy() Len() = " << cp.Len() << ", want 4";
  std::vector<FailureCause> cpAll = cp.All();
  cpAll.push_back(orig.value);
  EXPECT_EQ(chain4.Len(), 4) << "chain4 Len() after Copy() mutation = " << chain4.Len() << ", want 4";

  FailureCauseChain cp2 = chain4.Copy();
  // Even writing into the copy's own vector through TestPeer must not change chain4.
  std::vector<FailureCause>& cp2List = TestPeer::Rep(cp2).causes;
  ASSERT_FALSE(cp2List.empty()) << "Copy() holds no causes";
  cp2List[0] = mutated;
  first = chain4.At(0);
  ASSERT_FALSE(first.error) << "At(0): " << first.error.Message();
  EXPECT_EQ(first.value.Code(), "code0") << "chain4 At(0) Code() = " << Quote(first.value.Code()) << ", want "
                                         << Quote("code0") << " (Copy mutation leaked)";

  // Forge bypasses the constructors, so the stage can hold "INVALID", whose 'I' fails the
  // first-byte rule.
  const FailureCause invalid = TestPeer::Forge<FailureCause>({
      .stage = TestPeer::Forge<StableToken>({.value = "INVALID"}),
      .code = mustToken("code"),
  });
  // The whole list is refused and the error text names entry 0.
  EXPECT_TRUE(NewFailureCauseChain({invalid}).error) << "NewFailureCauseChain with invalid cause should return error";
  // Append checks the new cause first, so the forged stage is refused before any copy is made.
  EXPECT_TRUE(chain4.Append(invalid).error) << "Append with invalid cause should return error";

  // Runs the same row checks that TestTerminalResultValidation runs.
  runInvalidCauseSubcases();
}

// Covers both constructors, the read accessors, and Validate on forged records that no constructor
// would build.
void TestTerminalResultValidation() {
  const Instant occurredAt = fixedInstant();
  // "error.type" passes, since '.' is allowed after the first byte, and an empty param is not set.
  Result<ExternalDescriptor> madeDesc = NewExternalDescriptor("error.type", "code", "message", "");
  ASSERT_FALSE(madeDesc.error) << "NewExternalDescriptor: " << madeDesc.error.Message();
  const ExternalDescriptor desc = madeDesc.value;

  Result<TerminalResult> success = NewSuccessTerminalResult("ch", occurredAt);
  ASSERT_FALSE(success.error) << "NewSuccessTerminalResult: " << success.error.Message();
  EXPECT_TRUE(success.value.Success()) << "success terminal should be success";
  EXPECT_FALSE(success.value.Error()) << "success terminal should not be error";
  EXPECT_FALSE(success.value.ExternalDesc().has_value()) << "success terminal should not have external descriptor";
  EXPECT_EQ(success.value.FailureCauses().Len(), 0)
      << "success terminal FailureCauses().Len() = " << success.value.FailureCauses().Len() << ", want 0";
  Error err = success.value.Validate();
  EXPECT_FALSE(err) << "success terminal Validate() = " << err.Message() << ", want nil";

  // An empty chain passes validateHeldCauses, so an error result without causes is valid.
  Result<TerminalResult> errorResult = NewErrorTerminalResult("ch", desc, FailureCauseChain{}, occurredAt);
  ASSERT_FALSE(errorResult.error) << "NewErrorTerminalResult: " << errorResult.error.Message();
  EXPECT_FALSE(errorResult.value.Success()) << "error terminal should not be success";
  EXPECT_TRUE(errorResult.value.Error()) << "error terminal should be error";
  EXPECT_TRUE(errorResult.value.ExternalDesc().has_value()) << "error terminal should have external descriptor";
  err = errorResult.value.Validate();
  EXPECT_FALSE(err) << "error terminal Validate() = " << err.Message() << ", want nil";

  const std::vector<FailureCause> causes4 = causesFor(kCodes4);
  Result<FailureCauseChain> fc = NewFailureCauseChain(causes4);
  ASSERT_FALSE(fc.error) << "NewFailureCauseChain: " << fc.error.Message();
  // Four causes is at the cap, so Validate accepts it.
  Result<TerminalResult> errorWithCauses = NewErrorTerminalResult("ch", desc, fc.value, occurredAt);
  ASSERT_FALSE(errorWithCauses.error) << "NewErrorTerminalResult with causes: " << errorWithCauses.error.Message();
  err = errorWithCauses.value.Validate();
  EXPECT_FALSE(err) << "error terminal with 4 causes Validate() = " << err.Message() << ", want nil";

  // An empty descriptor fails its own Validate at the required errorType, "tidelock: errorType
  // stable token is required".
  ASSERT_TRUE(NewErrorTerminalResult("ch", ExternalDescriptor{}, FailureCauseChain{}, occurredAt).error)
      << "error terminal without descriptor should return error";

  struct ForgedRow {
    bool success;
    bool err;
    std::optional<ExternalDescriptor> desc;
    FailureCauseChain causes;
    const char* report;
  };
  // Each row trips a different branch of TerminalResult::Validate: missing descriptor, descriptor
  // on success, causes on success, neither flag, both flags.
  const ForgedRow forged[] = {
      {false, true, std::nullopt, {}, "error terminal with nil descriptor should fail Validate"},
      {true, false, desc, {}, "success terminal with descriptor should fail Validate"},
      {true, false, std::nullopt, fc.value, "success terminal with causes should fail Validate"},
      {false, false, std::nullopt, {}, "terminal with neither success nor error should fail Validate"},
      {true, true, desc, {}, "terminal with both success and error should fail Validate"},
  };
  for (const ForgedRow& row : forged) {
    // Forge builds the record directly, so the constructors' own checks cannot refuse it first;
    // only Validate is tested.
    const TerminalResult result = TestPeer::Forge<TerminalResult>({
        .channel = "ch",
        .success = row.success,
        .err = row.err,
        .externalDesc = row.desc,
        .failureCauses = row.causes,
        .occurredAt = occurredAt,
    });
    ASSERT_TRUE(result.Validate()) << row.report;
  }

  // The channel is checked before the timestamp, so each of these calls varies one of them and
  // keeps the other valid.
  ASSERT_TRUE(NewSuccessTerminalResult("", occurredAt).error)
      << "success terminal with empty channel should return error";
  ASSERT_TRUE(NewErrorTerminalResult("", desc, FailureCauseChain{}, occurredAt).error)
      << "error terminal with empty channel should return error";
  ASSERT_TRUE(NewSuccessTerminalResult("ch", Instant{}).error)
      << "success terminal with zero timestamp should return error";
  ASSERT_TRUE(NewErrorTerminalResult("ch", desc, FailureCauseChain{}, Instant{}).error)
      << "error terminal with zero timestamp should return error";

  // Five causes with the same code: the duplicates are allowed, and only the count matters here.
  std::vector<FailureCause> five;
  for (int i = 0; i < 5; ++i) five.push_back(causeFor("code"));
  // The chain is forged because NewFailureCauseChain would trim five down to four.
  const TerminalResult fiveCauses = TestPeer::Forge<TerminalResult>({
      .channel = "ch",
      .err = true,
      .externalDesc = desc,
      .failureCauses = TestPeer::Forge<FailureCauseChain>({.causes = five}),
      .occurredAt = occurredAt,
  });
  // Validate hits the count check in validateHeldCauses before looking at any entry.
  ASSERT_TRUE(fiveCauses.Validate()) << "error terminal with 5 causes should fail Validate";

  // ExternalDesc returns an optional by value, so clearing this copy leaves the stored
  // descriptor's type "error.type".
  std::optional<ExternalDescriptor> gotDesc = errorResult.value.ExternalDesc();
  ASSERT_TRUE(gotDesc.has_value()) << "ExternalDesc() returned nil";
  *gotDesc = ExternalDescriptor{};
  gotDesc = errorResult.value.ExternalDesc();
  ASSERT_TRUE(gotDesc.has_value()) << "ExternalDesc() returned nil after mutation";
  EXPECT_EQ(gotDesc->Type(), "error.type") << "ExternalDesc() Type() = " << Quote(gotDesc->Type()) << ", want "
                                           << Quote("error.type") << " (mutation leaked)";

  const FailureCauseChain gotCauses = errorWithCauses.value.FailureCauses();
  EXPECT_EQ(gotCauses.Len(), 4) << "FailureCauses().Len() = " << gotCauses.Len() << ", want 4";
  // The chain from FailureCauses is a Copy, and All copies again, so pushing onto list cannot
  // reach the stored chain.
  std::vector<FailureCause> list = gotCauses.All();
  ASSERT_FALSE(list.empty()) << "FailureCauses().All() returned no causes";
  list.push_back(list[0]);
  EXPECT_EQ(errorWithCauses.value.FailureCauses().Len(), 4) << "FailureCauses() mutated (accessor mutation leaked)";

  const FailureCause mutated = causeFor("mutated");
  FailureCauseChain another = errorWithCauses.value.FailureCauses();
  // Writing into another's vector through TestPeer must leave the result's stored chain at
  // code0..code3.
  std::vector<FailureCause>& ownList = TestPeer::Rep(another).causes;
  ASSERT_FALSE(ownList.empty()) << "FailureCauses() holds no causes";
  ownList[0] = mutated;
  const FailureCauseChain fresh = errorWithCauses.value.FailureCauses();
  EXPECT_EQ(fresh.Len(), 4) << "FailureCauses().Len() after mutation = " << fresh.Len() << ", want 4";
  Result<FailureCause> first = fresh.At(0);
  ASSERT_FALSE(first.error) << "At(0): " << first.error.Message();
  EXPECT_EQ(first.value.Code(), "code0") << "FailureCauses().At(0) Code() = " << Quote(first.value.Code()) << ", want "
                                         << Quote("code0") << " (accessor mutation leaked)";

  // Runs the same row checks that TestFailureCauseChainCapsAtFour runs.
  runInvalidCauseSubcases();
}

}  // namespace tidelock

// The release-sink contract case; its includes stay beside it.
#include <memory>

#include "tidelock/commit_boundary.h"
#include "tidelock/context.h"
#include "tidelock/event.h"

namespace tidelock {

namespace {

// Records what it is given and checks nothing.
struct fakeReleaseSink : ReleaseSink {
  // Each vector keeps the arguments in call order, so the test can count calls per method.
  std::vector<ResponseStart> responseStarts;
  std::vector<ReleaseEvent> releases;
  std::vector<TerminalResult> terminals;

  Result<CommitState> CommitResponseStart(const Context&, const ResponseStart& rs) override {
    responseStarts.push_back(rs);
    // Returns kStreamOpen whatever it is given; nothing is validated.
    return {CommitState::kStreamOpen, {}};
  }
  Result<CommitState> CommitTerminal(const Context&, const TerminalResult& tr) override {
    terminals.push_back(tr);
    // Returns kTerminalCommitted for any terminal result.
    return {CommitState::kTerminalCommitted, {}};
  }
  Result<CommitState> Release(const Context&, const ReleaseEvent& ev) override {
    releases.push_back(ev);
    // Returns kStreamOpen for any release event.
    return {CommitState::kStreamOpen, {}};
  }
};

}  // namespace

// Calls go through the ReleaseSink base pointer, so the overrides must match the base signatures;
// fake keeps the derived view for reading the recordings.
void TestReleaseSinkContractCompiles() {
  auto fake = std::make_shared<fakeReleaseSink>();
  std::shared_ptr<ReleaseSink> sink = fake;
  const Instant ts = fixedInstant();
  const Context ctx = Context::Background();

  Result<ResponseStart> rs = NewResponseStart("ch", 200, HeaderMap{{"x-custom", "val"}}, ts);
  // FAIL returns from this void test function, so a failed build skips the calls after it.
  if (rs.error) FAIL() << "NewResponseStart: " << rs.error.Message();
  (void)sink->CommitResponseStart(ctx, rs.value);
  // Each method is called once, so each vector must hold exactly one entry; the returned
  // CommitState is not checked.
  EXPECT_EQ(fake->responseStarts.size(), 1u) << "responseStarts length = " << fake->responseStarts.size() << ", want 1";

  Result<ReleaseEvent> ev = NewReleaseTextDeltaEvent("ch", "hello", ts);
  if (ev.error) FAIL() << "NewReleaseTextDeltaEvent: " << ev.error.Message();
  (void)sink->Release(ctx, ev.value);
  EXPECT_EQ(fake->releases.size(), 1u) << "releases length = " << fake->releases.size() << ", want 1";

  Result<TerminalResult> tr = NewSuccessTerminalResult("ch", ts);
  if (tr.error) FAIL() << "NewSuccessTerminalResult: " << tr.error.Message();
  (void)sink->CommitTerminal(ctx, tr.value);
  EXPECT_EQ(fake->terminals.size(), 1u) << "terminals length = " << fake->terminals.size() << ", want 1";
}

}  // namespace tidelock
