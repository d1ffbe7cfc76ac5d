// The conformance executable's entry: one fixed, ordered table of cases,
// registered with GoogleTest in table order.
#include <gtest/gtest.h>

#include <vector>

#include "tidelock/harness_test.h"

namespace tidelock {

// Declared with external linkage so kCases can take their addresses, in the same order as the
// table rows. The five commit-boundary cases are the functions defined in commit_boundary_test.cc.
// A case that is named in the table but has no definition anywhere fails at link time.
void TestCommitBoundaryStagesUntilFirstSafeRelease();
void TestCommitBoundaryPreservesProgressAndMonotonicState();
void TestCommitBoundaryCommitsEmptySuccessAndTerminalOnce();
void TestCommitBoundaryReplacesOnlyUncommittedAttempt();
void TestCommitBoundaryCommitStrategyMatrix();
void TestEpochFilterNormalizesApplicabilityAndRequirement();
void TestEpochFilterRejectsInvalidExecutionContract();
void TestEpochFilterTimeoutAndAccessorImmutability();
void TestEvaluationSetIsStableAndImmutable();
void TestEpochFilterOutcomeValidatesFailurePolicy();
void TestEvaluationSetRejectsInvalidEntries();
void TestEvaluationSetAccessorReturnsDefensiveCopy();
void TestEvaluationSetStableOrderAcrossInputOrders();
void TestEpochFilterOutcomeNoRawErrorPreserved();
void TestEpochFilterNormalizeOutcomeForReadyFilter();
void TestEvaluationSetEmptyIsValid();
void TestEpochFilterNoPartialConstructionLeak();
void TestEpochFilterOutcomeValidateRejection();
void TestEpochFilterOutcomeStableTokenGrammar();
void TestEpochFilterSnapshotsEvaluatorID();
void TestEpochFilterOutcomeRejectsDecisionIDMismatch();
void TestEvaluationSetRejectsForgedFailureDispositionMismatch();
void TestEvaluationSetRejectsForgedDecisionIDMismatch();
void TestNormalizedEventConstructorsAndBaseDisposition();
void TestResponseStartRejectsUnsafeHeaders();
void TestFilterHoldRequirementValidatesModeMatrix();
void TestEvidencePlanComposesOnlyBlockingRequirements();
void TestEvidenceTailRollingRuneThresholdAndLookBehind();
void TestEvidenceTailPreservesKoreanRuneChunks();
void TestEvidenceTailKeysFragmentsByToolCall();
void TestEvidenceTailConfirmsOnlyReleasedPrefix();
void TestEvidenceTailOverflowSignalsNoRelease();
void TestEvidenceTailRecoveryTransitionsInvalidatePreparedRelease();
void TestFilterHoldRequirementValidatesPublicBoundMatrix();
void TestEvidencePlanComposesDeterministicallyAndDefensively();
void TestEvidenceTailAppliesSubscriptionsAfterFailClosedValidation();
void TestEvidenceTailBindsPreparedReleaseToEpochSnapshot();
void TestEvidenceTailRejectsOverlappingAndOversizedConfirmation();
void TestEvidenceTailPreservesCursorAndExactRuneLookBehind();
void TestEvidenceTailFragmentsReleaseOnlyCompletedSafePrefix();
void TestEvidenceTailAccumulatesAndBoundsFragmentByToolCall();
void TestEvidencePlanComposesMixedRequirementsDeterministically();
void TestEvidenceTailSeparatesBlockingAndObserveSubscriptions();
void TestEvidenceTailBindsOnlyReadyEpochSnapshots();
void TestEvidenceTailRepreparesOnlyUnconfirmedSnapshotSuffix();
void TestEvidenceTailFragmentCompletionCreatesSafePrefixEpoch();
void TestEvidenceTailFragmentBoundNeverCreatesReleaseEpoch();
void TestEvidenceTailBoundsAndCopiesEffectiveLookBehind();
void TestEvidenceTailRejectsInvalidReleaseLifecycle();
void TestEvidenceTailRecoveryTransitions();
void TestEvidenceTailFragmentCompletionPreservesOtherChannels();
void TestEvidenceTailTerminalGateConfiguredTrigger();
void TestEvidenceTailPreservesExactKoreanSuffixContent();
void TestEvidenceBatchDefensivelyCopiesInputsAndAccessors();
void TestFilterOutcomeSeparatesNotApplicableAndDeferred();
void TestFilterContextIsImmutable();
void TestFilterRegistryUsesValidatedHoldRequirement();
void TestFilterRegistryRejectsIdentityMutationAfterSnapshot();
void TestFilterBaseDoesNotOwnRuntimePolicy();
void TestFilterRegistryRequestSnapshotIsolatesReload();
void TestFilterRegistryPolicyIsFilterScopedAndSnapshotImmutable();
void TestFilterRegistryRejectsDuplicatePolicySelector();
void TestFilterRegistryRejectsRequestGenerationMismatch();
void TestFilterRegistryPolicyPrecedence();
void TestFilterRegistryReresolvesProviderSpecificApplies();
void TestFilterRegistryDisabledFilterDoesNotRequireCapability();
void TestFilterRegistryRequiredCapabilityPreflightIgnoresEnforcement();
void TestResolvedFilterAdapterPassesFullContextThroughCoordinator();
void TestGateCoordinatorWaitsForCompleteOutcomeSet();
void TestGateCoordinatorPassesSameImmutableBatch();
void TestGateCoordinatorRejectsInvalidInput();
void TestGateCoordinatorSingleFlightAndBoundedBackpressure();
void TestGateCoordinatorCancellationSkipsArbiter();
void TestGateCoordinatorNormalizesDeadlineAndFailurePolicy();
void TestGateCoordinatorIdempotentClose();
void TestGateCoordinatorSubmitReleaseOnHostClose();
void TestStreamReleaserConfirmsExactlySinkProgress();
void TestStreamReleaserTerminalBeforeEvidenceExposesOneOutcome();
void TestStreamReleaserDoesNotDuplicatePreparedRelease();
void TestStreamReleaserReplacementResetsTailGeneration();
void TestStreamReleaserIdleReleasesNoPending();
void TestStreamReleaserOverflowCancelsBeforeSingleTerminal();
void TestStreamReleaserCancelFailureAppendsBoundedCause();
void TestStreamReleaserConcurrentEpochsAreSerialized();
void TestStreamReleaserTerminalAfterFullReleaseSkipsSecondaryRelease();
void TestFailureCauseChainCapsAtFour();
void TestTerminalResultValidation();
void TestReleaseSinkContractCompiles();
void TestNormalizedConstructorsRejectEmptyPayload();
void TestFilterValueValidationRejectsMalformedPrivateState();
void TestTerminalValueValidationRejectsMalformedPrivateState();
void TestEvidenceBatchValidationRejectsMalformedStagedStart();
void TestNormalizedEventValidationEnforcesCauseBound();
void TestFilterDecisionConstructorCopiesRecoveryIntent();
void TestFilterOutcomeValidationRejectsEachForbiddenField();
void TestRecoveryDirectiveValidationRejectsEachForbiddenField();
void TestFilterAndTerminalConstructorsProduceValidValues();
void TestOpenAIAndAgentCodecContractMatrix();
void TestProviderErrorRetainsTerminalBaseDisposition();
void TestReleaseSinkCommitsSingleExternalTerminal();
void TestTidelockProductionImportsStayTransportAgnostic();

namespace {

// One table row. name becomes the GoogleTest test name and is what CaseTableNames returns. fn
// takes no arguments and returns nothing, so a case signals failure only through GoogleTest
// assertions.
struct CaseEntry {
  const char* name;
  void (*fn)();
};

// Rows are uncommented as their cases are built.
// One row a line, as the table is generated and read back.
// clang-format off
const std::vector<CaseEntry> kCases = {
    {"TestCommitBoundaryStagesUntilFirstSafeRelease", TestCommitBoundaryStagesUntilFirstSafeRelease},  // 0
    {"TestCommitBoundaryPreservesProgressAndMonotonicState", TestCommitBoundaryPreservesProgressAndMonotonicState},  // 1
    {"TestCommitBoundaryCommitsEmptySuccessAndTerminalOnce", TestCommitBoundaryCommitsEmptySuccessAndTerminalOnce},  // 2
    {"TestCommitBoundaryReplacesOnlyUncommittedAttempt", TestCommitBoundaryReplacesOnlyUncommittedAttempt},  // 3
    {"TestCommitBoundaryCommitStrategyMatrix", TestCommitBoundaryCommitStrategyMatrix},  // 4
    {"TestEpochFilterNormalizesApplicabilityAndRequirement", TestEpochFilterNormalizesApplicabilityAndRequirement},  // 5
    {"TestEpochFilterRejectsInvalidExecutionContract", TestEpochFilterRejectsInvalidExecutionContract},  // 6
    {"TestEpochFilterTimeoutAndAccessorImmutability", TestEpochFilterTimeoutAndAccessorImmutability},  // 7
    {"TestEvaluationSetIsStableAndImmutable", TestEvaluationSetIsStableAndImmutable},  // 8
    {"TestEpochFilterOutcomeValidatesFailurePolicy", TestEpochFilterOutcomeValidatesFailurePolicy},  // 9
    {"TestEvaluationSetRejectsInvalidEntries", TestEvaluationSetRejectsInvalidEntries},  // 10
    {"TestEvaluationSetAccessorReturnsDefensiveCopy", TestEvaluationSetAccessorReturnsDefensiveCopy},  // 11
    {"TestEvaluationSetStableOrderAcrossInputOrders", TestEvaluationSetStableOrderAcrossInputOrders},  // 12
    {"TestEpochFilterOutcomeNoRawErrorPreserved", TestEpochFilterOutcomeNoRawErrorPreserved},  // 13
    {"TestEpochFilterNormalizeOutcomeForReadyFilter", TestEpochFilterNormalizeOutcomeForReadyFilter},  // 14
    {"TestEvaluationSetEmptyIsValid", TestEvaluationSetEmptyIsValid},  // 15
    {"TestEpochFilterNoPartialConstructionLeak", TestEpochFilterNoPartialConstructionLeak},  // 16
    {"TestEpochFilterOutcomeValidateRejection", TestEpochFilterOutcomeValidateRejection},  // 17
    {"TestEpochFilterOutcomeStableTokenGrammar", TestEpochFilterOutcomeStableTokenGrammar},  // 18
    {"TestEpochFilterSnapshotsEvaluatorID", TestEpochFilterSnapshotsEvaluatorID},  // 19
    {"TestEpochFilterOutcomeRejectsDecisionIDMismatch", TestEpochFilterOutcomeRejectsDecisionIDMismatch},  // 20
    {"TestEvaluationSetRejectsForgedFailureDispositionMismatch", TestEvaluationSetRejectsForgedFailureDispositionMismatch},  // 21
    {"TestEvaluationSetRejectsForgedDecisionIDMismatch", TestEvaluationSetRejectsForgedDecisionIDMismatch},  // 22
    {"TestNormalizedEventConstructorsAndBaseDisposition", TestNormalizedEventConstructorsAndBaseDisposition},  // 23
    {"TestResponseStartRejectsUnsafeHeaders", TestResponseStartRejectsUnsafeHeaders},  // 24
    {"TestFilterHoldRequirementValidatesModeMatrix", TestFilterHoldRequirementValidatesModeMatrix},  // 25
    {"TestEvidencePlanComposesOnlyBlockingRequirements", TestEvidencePlanComposesOnlyBlockingRequirements},  // 26
    {"TestEvidenceTailRollingRuneThresholdAndLookBehind", TestEvidenceTailRollingRuneThresholdAndLookBehind},  // 27
    {"TestEvidenceTailPreservesKoreanRuneChunks", TestEvidenceTailPreservesKoreanRuneChunks},  // 28
    {"TestEvidenceTailKeysFragmentsByToolCall", TestEvidenceTailKeysFragmentsByToolCall},  // 29
    {"TestEvidenceTailConfirmsOnlyReleasedPrefix", TestEvidenceTailConfirmsOnlyReleasedPrefix},  // 30
    {"TestEvidenceTailOverflowSignalsNoRelease", TestEvidenceTailOverflowSignalsNoRelease},  // 31
    {"TestEvidenceTailRecoveryTransitionsInvalidatePreparedRelease", TestEvidenceTailRecoveryTransitionsInvalidatePreparedRelease},  // 32
    {"TestFilterHoldRequirementValidatesPublicBoundMatrix", TestFilterHoldRequirementValidatesPublicBoundMatrix},  // 33
    {"TestEvidencePlanComposesDeterministicallyAndDefensively", TestEvidencePlanComposesDeterministicallyAndDefensively},  // 34
    {"TestEvidenceTailAppliesSubscriptionsAfterFailClosedValidation", TestEvidenceTailAppliesSubscriptionsAfterFailClosedValidation},  // 35
    {"TestEvidenceTailBindsPreparedReleaseToEpochSnapshot", TestEvidenceTailBindsPreparedReleaseToEpochSnapshot},  // 36
    {"TestEvidenceTailRejectsOverlappingAndOversizedConfirmation", TestEvidenceTailRejectsOverlappingAndOversizedConfirmation},  // 37
    {"TestEvidenceTailPreservesCursorAndExactRuneLookBehind", TestEvidenceTailPreservesCursorAndExactRuneLookBehind},  // 38
    {"TestEvidenceTailFragmentsReleaseOnlyCompletedSafePrefix", TestEvidenceTailFragmentsReleaseOnlyCompletedSafePrefix},  // 39
    {"TestEvidenceTailAccumulatesAndBoundsFragmentByToolCall", TestEvidenceTailAccumulatesAndBoundsFragmentByToolCall},  // 40
    {"TestEvidencePlanComposesMixedRequirementsDeterministically", TestEvidencePlanComposesMixedRequirementsDeterministically},  // 41
    {"TestEvidenceTailSeparatesBlockingAndObserveSubscriptions", TestEvidenceTailSeparatesBlockingAndObserveSubscriptions},  // 42
    {"TestEvidenceTailBindsOnlyReadyEpochSnapshots", TestEvidenceTailBindsOnlyReadyEpochSnapshots},  // 43
    {"TestEvidenceTailRepreparesOnlyUnconfirmedSnapshotSuffix", TestEvidenceTailRepreparesOnlyUnconfirmedSnapshotSuffix},  // 44
    {"TestEvidenceTailFragmentCompletionCreatesSafePrefixEpoch", TestEvidenceTailFragmentCompletionCreatesSafePrefixEpoch},  // 45
    {"TestEvidenceTailFragmentBoundNeverCreatesReleaseEpoch", TestEvidenceTailFragmentBoundNeverCreatesReleaseEpoch},  // 46
    {"TestEvidenceTailBoundsAndCopiesEffectiveLookBehind", TestEvidenceTailBoundsAndCopiesEffectiveLookBehind},  // 47
    {"TestEvidenceTailRejectsInvalidReleaseLifecycle", TestEvidenceTailRejectsInvalidReleaseLifecycle},  // 48
    {"TestEvidenceTailRecoveryTransitions", TestEvidenceTailRecoveryTransitions},  // 49
    {"TestEvidenceTailFragmentCompletionPreservesOtherChannels", TestEvidenceTailFragmentCompletionPreservesOtherChannels},  // 50
    {"TestEvidenceTailTerminalGateConfiguredTrigger", TestEvidenceTailTerminalGateConfiguredTrigger},  // 51
    {"TestEvidenceTailPreservesExactKoreanSuffixContent", TestEvidenceTailPreservesExactKoreanSuffixContent},  // 52
    {"TestEvidenceBatchDefensivelyCopiesInputsAndAccessors", TestEvidenceBatchDefensivelyCopiesInputsAndAccessors},  // 53
    {"TestFilterOutcomeSeparatesNotApplicableAndDeferred", TestFilterOutcomeSeparatesNotApplicableAndDeferred},  // 54
    {"TestFilterContextIsImmutable", TestFilterContextIsImmutable},  // 55
    {"TestFilterRegistryUsesValidatedHoldRequirement", TestFilterRegistryUsesValidatedHoldRequirement},  // 56
    {"TestFilterRegistryRejectsIdentityMutationAfterSnapshot", TestFilterRegistryRejectsIdentityMutationAfterSnapshot},  // 57
    {"TestFilterBaseDoesNotOwnRuntimePolicy", TestFilterBaseDoesNotOwnRuntimePolicy},  // 58
    {"TestFilterRegistryRequestSnapshotIsolatesReload", TestFilterRegistryRequestSnapshotIsolatesReload},  // 59
    {"TestFilterRegistryPolicyIsFilterScopedAndSnapshotImmutable", TestFilterRegistryPolicyIsFilterScopedAndSnapshotImmutable},  // 60
    {"TestFilterRegistryRejectsDuplicatePolicySelector", TestFilterRegistryRejectsDuplicatePolicySelector},  // 61
    {"TestFilterRegistryRejectsRequestGenerationMismatch", TestFilterRegistryRejectsRequestGenerationMismatch},  // 62
    {"TestFilterRegistryPolicyPrecedence", TestFilterRegistryPolicyPrecedence},  // 63
    {"TestFilterRegistryReresolvesProviderSpecificApplies", TestFilterRegistryReresolvesProviderSpecificApplies},  // 64
    {"TestFilterRegistryDisabledFilterDoesNotRequireCapability", TestFilterRegistryDisabledFilterDoesNotRequireCapability},  // 65
    {"TestFilterRegistryRequiredCapabilityPreflightIgnoresEnforcement", TestFilterRegistryRequiredCapabilityPreflightIgnoresEnforcement},  // 66
    {"TestResolvedFilterAdapterPassesFullContextThroughCoordinator", TestResolvedFilterAdapterPassesFullContextThroughCoordinator},  // 67
    {"TestGateCoordinatorWaitsForCompleteOutcomeSet", TestGateCoordinatorWaitsForCompleteOutcomeSet},  // 68
    {"TestGateCoordinatorPassesSameImmutableBatch", TestGateCoordinatorPassesSameImmutableBatch},  // 69
    {"TestGateCoordinatorRejectsInvalidInput", TestGateCoordinatorRejectsInvalidInput},  // 70
    {"TestGateCoordinatorSingleFlightAndBoundedBackpressure", TestGateCoordinatorSingleFlightAndBoundedBackpressure},  // 71
    {"TestGateCoordinatorCancellationSkipsArbiter", TestGateCoordinatorCancellationSkipsArbiter},  // 72
    {"TestGateCoordinatorNormalizesDeadlineAndFailurePolicy", TestGateCoordinatorNormalizesDeadlineAndFailurePolicy},  // 73
    {"TestGateCoordinatorIdempotentClose", TestGateCoordinatorIdempotentClose},  // 74
    {"TestGateCoordinatorSubmitReleaseOnHostClose", TestGateCoordinatorSubmitReleaseOnHostClose},  // 75
    {"TestStreamReleaserConfirmsExactlySinkProgress", TestStreamReleaserConfirmsExactlySinkProgress},  // 76
    {"TestStreamReleaserTerminalBeforeEvidenceExposesOneOutcome", TestStreamReleaserTerminalBeforeEvidenceExposesOneOutcome},  // 77
    {"TestStreamReleaserDoesNotDuplicatePreparedRelease", TestStreamReleaserDoesNotDuplicatePreparedRelease},  // 78
    {"TestStreamReleaserReplacementResetsTailGeneration", TestStreamReleaserReplacementResetsTailGeneration},  // 79
    {"TestStreamReleaserIdleReleasesNoPending", TestStreamReleaserIdleReleasesNoPending},  // 80
    {"TestStreamReleaserOverflowCancelsBeforeSingleTerminal", TestStreamReleaserOverflowCancelsBeforeSingleTerminal},  // 81
    {"TestStreamReleaserCancelFailureAppendsBoundedCause", TestStreamReleaserCancelFailureAppendsBoundedCause},  // 82
    {"TestStreamReleaserConcurrentEpochsAreSerialized", TestStreamReleaserConcurrentEpochsAreSerialized},  // 83
    {"TestStreamReleaserTerminalAfterFullReleaseSkipsSecondaryRelease", TestStreamReleaserTerminalAfterFullReleaseSkipsSecondaryRelease},  // 84
    {"TestFailureCauseChainCapsAtFour", TestFailureCauseChainCapsAtFour},  // 85
    {"TestTerminalResultValidation", TestTerminalResultValidation},  // 86
    {"TestReleaseSinkContractCompiles", TestReleaseSinkContractCompiles},  // 87
    {"TestNormalizedConstructorsRejectEmptyPayload", TestNormalizedConstructorsRejectEmptyPayload},  // 88
    {"TestFilterValueValidationRejectsMalformedPrivateState", TestFilterValueValidationRejectsMalformedPrivateState},  // 89
    {"TestTerminalValueValidationRejectsMalformedPrivateState", TestTerminalValueValidationRejectsMalformedPrivateState},  // 90
    {"TestEvidenceBatchValidationRejectsMalformedStagedStart", TestEvidenceBatchValidationRejectsMalformedStagedStart},  // 91
    {"TestNormalizedEventValidationEnforcesCauseBound", TestNormalizedEventValidationEnforcesCauseBound},  // 92
    {"TestFilterDecisionConstructorCopiesRecoveryIntent", TestFilterDecisionConstructorCopiesRecoveryIntent},  // 93
    {"TestFilterOutcomeValidationRejectsEachForbiddenField", TestFilterOutcomeValidationRejectsEachForbiddenField},  // 94
    {"TestRecoveryDirectiveValidationRejectsEachForbiddenField", TestRecoveryDirectiveValidationRejectsEachForbiddenField},  // 95
    {"TestFilterAndTerminalConstructorsProduceValidValues", TestFilterAndTerminalConstructorsProduceValidValues},  // 96
    {"TestOpenAIAndAgentCodecContractMatrix", TestOpenAIAndAgentCodecContractMatrix},  // 97
    {"TestProviderErrorRetainsTerminalBaseDisposition", TestProviderErrorRetainsTerminalBaseDisposition},  // 98
    {"TestReleaseSinkCommitsSingleExternalTerminal", TestReleaseSinkCommitsSingleExternalTerminal},  // 99
    {"TestTidelockProductionImportsStayTransportAgnostic", TestTidelockProductionImportsStayTransportAgnostic},  // 100
};
// clang-format on

class CaseTest : public ::testing::Test {
 public:
  // Adapts a plain case function to a GoogleTest fixture. GoogleTest calls TestBody, which just
  // runs the function, so each registered test is one call of its case.
  explicit CaseTest(void (*fn)()) : fn_(fn) {}
  void TestBody() override { fn_(); }

 private:
  // Always taken from a kCases entry in main.
  void (*fn_)();
};

}  // namespace

// Read by the table check.
std::vector<const char*> CaseTableNames() {
  // Copies names in table order. They point at string literals, so they stay valid for the whole
  // program run.
  std::vector<const char*> names;
  for (const CaseEntry& entry : kCases) names.push_back(entry.name);
  return names;
}

}  // namespace tidelock

// Calls InitGoogleTest first so GoogleTest's own flags are parsed and removed from argv. Every
// table row is then registered, in table order, before RUN_ALL_TESTS runs them. All cases share
// the suite name "tidelock" and report this file and line as their location.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Installed after InitGoogleTest and before any test runs, so it is in place for every case.
  tidelock::testing_internal::InstallFatalFailureListener();
  for (const tidelock::CaseEntry& entry : tidelock::kCases) {
    // Copied out so the factory lambda captures a bare function pointer by value. The factory
    // returns a new CaseTest for each run, and GoogleTest takes ownership of it.
    auto* fn = entry.fn;
    ::testing::RegisterTest("tidelock", entry.name, nullptr, nullptr, __FILE__, __LINE__,
                            [fn]() -> ::testing::Test* { return new tidelock::CaseTest(fn); });
  }
  // GoogleTest returns 0 only when every registered test passed, and 1 otherwise.
  return RUN_ALL_TESTS();
}
