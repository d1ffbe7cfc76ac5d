// The executable's case table: every name once, and exactly the 101 cases in
// their fixed order, each paired with the function of the same name. The
// table is read from the entry's source, since that file carries its own
// main() and cannot link into this binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/source_dir.h"

namespace tidelock {
namespace {

// The case names in the fixed order the table must hold. The first test checks this list has 101
// entries and then compares the table to it index by index, so a new case needs its name added
// here at the same position it takes in the table.
constexpr const char* kWantNames[] = {
    "TestCommitBoundaryStagesUntilFirstSafeRelease",
    "TestCommitBoundaryPreservesProgressAndMonotonicState",
    "TestCommitBoundaryCommitsEmptySuccessAndTerminalOnce",
    "TestCommitBoundaryReplacesOnlyUncommittedAttempt",
    "TestCommitBoundaryCommitStrategyMatrix",
    "TestEpochFilterNormalizesApplicabilityAndRequirement",
    "TestEpochFilterRejectsInvalidExecutionContract",
    "TestEpochFilterTimeoutAndAccessorImmutability",
    "TestEvaluationSetIsStableAndImmutable",
    "TestEpochFilterOutcomeValidatesFailurePolicy",
    "TestEvaluationSetRejectsInvalidEntries",
    "TestEvaluationSetAccessorReturnsDefensiveCopy",
    "TestEvaluationSetStableOrderAcrossInputOrders",
    "TestEpochFilterOutcomeNoRawErrorPreserved",
    "TestEpochFilterNormalizeOutcomeForReadyFilter",
    "TestEvaluationSetEmptyIsValid",
    "TestEpochFilterNoPartialConstructionLeak",
    "TestEpochFilterOutcomeValidateRejection",
    "TestEpochFilterOutcomeStableTokenGrammar",
    "TestEpochFilterSnapshotsEvaluatorID",
    "TestEpochFilterOutcomeRejectsDecisionIDMismatch",
    "TestEvaluationSetRejectsForgedFailureDispositionMismatch",
    "TestEvaluationSetRejectsForgedDecisionIDMismatch",
    "TestNormalizedEventConstructorsAndBaseDisposition",
    "TestResponseStartRejectsUnsafeHeaders",
    "TestFilterHoldRequirementValidatesModeMatrix",
    "TestEvidencePlanComposesOnlyBlockingRequirements",
    "TestEvidenceTailRollingRuneThresholdAndLookBehind",
    "TestEvidenceTailPreservesKoreanRuneChunks",
    "TestEvidenceTailKeysFragmentsByToolCall",
    "TestEvidenceTailConfirmsOnlyReleasedPrefix",
    "TestEvidenceTailOverflowSignalsNoRelease",
    "TestEvidenceTailRecoveryTransitionsInvalidatePreparedRelease",
    "TestFilterHoldRequirementValidatesPublicBoundMatrix",
    "TestEvidencePlanComposesDeterministicallyAndDefensively",
    "TestEvidenceTailAppliesSubscriptionsAfterFailClosedValidation",
    "TestEvidenceTailBindsPreparedReleaseToEpochSnapshot",
    "TestEvidenceTailRejectsOverlappingAndOversizedConfirmation",
    "TestEvidenceTailPreservesCursorAndExactRuneLookBehind",
    "TestEvidenceTailFragmentsReleaseOnlyCompletedSafePrefix",
    "TestEvidenceTailAccumulatesAndBoundsFragmentByToolCall",
    "TestEvidencePlanComposesMixedRequirementsDeterministically",
    "TestEvidenceTailSeparatesBlockingAndObserveSubscriptions",
    "TestEvidenceTailBindsOnlyReadyEpochSnapshots",
    "TestEvidenceTailRepreparesOnlyUnconfirmedSnapshotSuffix",
    "TestEvidenceTailFragmentCompletionCreatesSafePrefixEpoch",
    "TestEvidenceTailFragmentBoundNeverCreatesReleaseEpoch",
    "TestEvidenceTailBoundsAndCopiesEffectiveLookBehind",
    "TestEvidenceTailRejectsInvalidReleaseLifecycle",
    "TestEvidenceTailRecoveryTransitions",
    "TestEvidenceTailFragmentCompletionPreservesOtherChannels",
    "TestEvidenceTailTerminalGateConfiguredTrigger",
    "TestEvidenceTailPreservesExactKoreanSuffixContent",
    "TestEvidenceBatchDefensivelyCopiesInputsAndAccessors",
    "TestFilterOutcomeSeparatesNotApplicableAndDeferred",
    "TestFilterContextIsImmutable",
    "TestFilterRegistryUsesValidatedHoldRequirement",
    "TestFilterRegistryRejectsIdentityMutationAfterSnapshot",
    "TestFilterBaseDoesNotOwnRuntimePolicy",
    "TestFilterRegistryRequestSnapshotIsolatesReload",
    "TestFilterRegistryPolicyIsFilterScopedAndSnapshotImmutable",
    "TestFilterRegistryRejectsDuplicatePolicySelector",
    "TestFilterRegistryRejectsRequestGenerationMismatch",
    "TestFilterRegistryPolicyPrecedence",
    "TestFilterRegistryReresolvesProviderSpecificApplies",
    "TestFilterRegistryDisabledFilterDoesNotRequireCapability",
    "TestFilterRegistryRequiredCapabilityPreflightIgnoresEnforcement",
    "TestResolvedFilterAdapterPassesFullContextThroughCoordinator",
    "TestGateCoordinatorWaitsForCompleteOutcomeSet",
    "TestGateCoordinatorPassesSameImmutableBatch",
    "TestGateCoordinatorRejectsInvalidInput",
    "TestGateCoordinatorSingleFlightAndBoundedBackpressure",
    "TestGateCoordinatorCancellationSkipsArbiter",
    "TestGateCoordinatorNormalizesDeadlineAndFailurePolicy",
    "TestGateCoordinatorIdempotentClose",
    "TestGateCoordinatorSubmitReleaseOnHostClose",
    "TestStreamReleaserConfirmsExactlySinkProgress",
    "TestStreamReleaserTerminalBeforeEvidenceExposesOneOutcome",
    "TestStreamReleaserDoesNotDuplicatePreparedRelease",
    "TestStreamReleaserReplacementResetsTailGeneration",
    "TestStreamReleaserIdleReleasesNoPending",
    "TestStreamReleaserOverflowCancelsBeforeSingleTerminal",
    "TestStreamReleaserCancelFailureAppendsBoundedCause",
    "TestStreamReleaserConcurrentEpochsAreSerialized",
    "TestStreamReleaserTerminalAfterFullReleaseSkipsSecondaryRelease",
    "TestFailureCauseChainCapsAtFour",
    "TestTerminalResultValidation",
    "TestReleaseSinkContractCompiles",
    "TestNormalizedConstructorsRejectEmptyPayload",
    "TestFilterValueValidationRejectsMalformedPrivateState",
    "TestTerminalValueValidationRejectsMalformedPrivateState",
    "TestEvidenceBatchValidationRejectsMalformedStagedStart",
    "TestNormalizedEventValidationEnforcesCauseBound",
    "TestFilterDecisionConstructorCopiesRecoveryIntent",
    "TestFilterOutcomeValidationRejectsEachForbiddenField",
    "TestRecoveryDirectiveValidationRejectsEachForbiddenField",
    "TestFilterAndTerminalConstructorsProduceValidValues",
    "TestOpenAIAndAgentCodecContractMatrix",
    "TestProviderErrorRetainsTerminalBaseDisposition",
    "TestReleaseSinkCommitsSingleExternalTerminal",
    "TestTidelockProductionImportsStayTransportAgnostic",
};

// One live row of the table: the quoted name, the function identifier written after it, and the
// row's line number in the source text, which is counted from 1 and appears only in failure
// messages.
struct Row {
  std::string name;
  std::string fn;
  int line;
};

// The live rows of the table: `{"Name", Name},` lines that are not
// commented out.
std::vector<Row> readTable(const std::string& text) {
  std::vector<Row> rows;
  // Matches a line whose first non-blank character is the opening brace of `{"Name", Fn},`.
  // Because only whitespace may come before the brace, a row behind `//` is not matched. Fn may
  // contain `::`, and the trailing comma is required for a row to be read.
  const std::regex row_re(R"re(^\s*\{\s*"([^"]*)"\s*,\s*([A-Za-z_][A-Za-z0-9_:]*)\s*\}\s*,)re");
  std::istringstream in(text);
  std::string line;
  int n = 0;
  bool in_table = false;
  while (std::getline(in, line)) {
    ++n;
    // Rows start on the line after the one holding "kCases = {". That line itself is skipped, so a
    // row written on it is not read.
    if (line.find("kCases = {") != std::string::npos) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    // The table ends at the first line that begins with "};" in its first column; an indented "};"
    // does not end it. Nothing after that line is read, which is why TestE in the second test is
    // left out.
    if (line.rfind("};", 0) == 0) break;
    std::smatch m;
    // Group 1 is the name and group 2 the function. Pairing is not checked here; the caller checks
    // it.
    if (std::regex_search(line, m, row_re)) rows.push_back({m[1], m[2], n});
  }
  // If no line holds "kCases = {", this returns no rows. The main test then reports every wanted
  // name as missing and fails on the size.
  return rows;
}

TEST(CaseTable, HoldsExactlyTheCasesInOrder) {
  // The entry's source is read as plain text from the library source directory rather than linked
  // in.
  const std::filesystem::path entry = testsupport::LibrarySourceDir() / "conformance_main_test.cc";
  std::ifstream in(entry);
  ASSERT_TRUE(in) << "cannot open " << entry;
  std::stringstream text;
  text << in.rdbuf();
  std::vector<Row> rows = readTable(text.str());

  // Counts the occurrences of each name. The failure fires only when a count reaches 2, so a name
  // that occurs three times is reported once, at the line of its second occurrence.
  std::map<std::string, int> seen;
  for (const Row& row : rows) {
    if (++seen[row.name] == 2) ADD_FAILURE() << "line " << row.line << ": " << row.name << " occurs more than once";
    // The function must be spelled exactly like the name. For example, a row written `{"TestX",
    // ns::TestX}` fails, because "ns::TestX" differs from "TestX".
    EXPECT_EQ(row.fn, row.name) << "line " << row.line << ": the case named " << row.name << " runs " << row.fn;
  }

  const std::vector<std::string> want(std::begin(kWantNames), std::end(kWantNames));
  // Checks the expected list itself, so an edit that drops or adds a name here fails before the
  // table is compared.
  ASSERT_EQ(want.size(), 101u);
  std::vector<std::string> got;
  for (const Row& row : rows) got.push_back(row.name);
  // Missing and unknown names are reported by name before the size and order checks. A single
  // omission therefore shows up as the name that is missing, not only as every later index being
  // shifted.
  for (const std::string& name : want) {
    if (!seen.count(name)) ADD_FAILURE() << "missing from the table: " << name;
  }
  for (const Row& row : rows) {
    if (std::find(want.begin(), want.end(), row.name) == want.end())
      ADD_FAILURE() << "not a case of the table: " << row.name;
  }
  // Stops the test on a size mismatch, so the loop below never reads past the end of got.
  ASSERT_EQ(got.size(), want.size()) << "the table has " << got.size() << " live rows";
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << "table index " << i;
  }
}

TEST(CaseTable, ReaderSkipsCommentedRowsAndKeepsPairs) {
  // Covers the reader's three edge cases: a commented-out row (TestB) is skipped, a mismatched
  // pair (TestC running TestD) is kept as read, and a row after the closing "};" (TestE) is
  // ignored.
  const std::string text =
      "const std::vector<CaseEntry> kCases = {\n"
      "    {\"TestA\", TestA},  // 0\n"
      "    // {\"TestB\", TestB},  // 1\n"
      "    {\"TestC\", TestD},  // 2\n"
      "};\n"
      "    {\"TestE\", TestE},\n";
  std::vector<Row> rows = readTable(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "TestA");
  EXPECT_EQ(rows[1].name, "TestC");
  EXPECT_EQ(rows[1].fn, "TestD");
  EXPECT_EQ(rows[1].line, 4);
}

}  // namespace
}  // namespace tidelock
