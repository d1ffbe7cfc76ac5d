/*
 * Builds and checks the records that describe how a channel's stream ended. Every field token goes
 * through one byte grammar, validateStableToken, reached through a required or an if-set wrapper.
 * FailureCause and ExternalDescriptor run those checks field by field in a fixed order, and
 * TerminalResult::Validate and validateHeldCauses reuse them. Chains are copied on every build and
 * Append and trimmed to the newest kMaxFailureCauses entries, so a returned chain never shares its
 * vector with its input. Each check stops at the first error it finds and returns it.
 */
#include "tidelock/terminal.h"

#include <utility>

#include "tidelock/internal/strings.h"
#include "tidelock/internal/value_access.h"
#include "tidelock/terminal_internal.h"

namespace tidelock {

namespace internal {

namespace {

// Bytes allowed after the first are a-z, 0-9 and '.', '_', ':', '-'; upper case and spaces fail,
// so "Stage" and "a b" are both refused.
bool isTokenByte(char c) { return isAlphaLower(c) || isDigit(c) || c == '.' || c == '_' || c == ':' || c == '-'; }

// Every position from 0, first invalid: "<prefix>failure cause chain entry N: <text>".
Error validateCauseEntries(std::string_view prefix, const std::vector<FailureCause>& causes) {
  // There is no size limit here: NewFailureCauseChain checks entries it will later drop, and
  // validateHeldCauses checks the count itself before calling.
  for (size_t i = 0; i < causes.size(); ++i) {
    if (Error err = causes[i].Validate()) {
      return Error::New(StrCat(prefix, "failure cause chain entry ", static_cast<int64_t>(i), ": ", err.Message()));
    }
  }
  // An empty list, or one whose entries all pass, gives the no-error Error.
  return Error();
}

// Keeps the newest kMaxFailureCauses, in order.
void trimToNewest(std::vector<FailureCause>& causes) {
  // Example: five causes code0..code4 give size 5 > 4, so erase removes [begin, end-4), the single
  // oldest entry code0, and code1..code4 remain. At four or fewer, nothing changes.
  if (causes.size() > static_cast<size_t>(kMaxFailureCauses)) {
    causes.erase(causes.begin(), causes.end() - kMaxFailureCauses);
  }
}

}  // namespace

Result<StableToken> validateStableToken(std::string_view name, std::string_view v) {
  // Length first, so an over-long token with bad bytes reports the length.
  if (v.size() > kMaxStableTokenLength) {
    return {{}, Error::New(StrCat("tidelock: ", name, " stable token exceeds maximum length"))};
  }
  // An empty v skips the loop and yields the empty token with no error; only the required wrapper
  // refuses empty.
  for (size_t i = 0; i < v.size(); ++i) {
    // The first byte gets the stricter rule and then also passes isTokenByte below. For example,
    // "-x" fails here, while "x-" passes.
    if (i == 0 && !isAlphaLower(v[0]) && !isDigit(v[0])) {
      return {{}, Error::New(StrCat("tidelock: ", name, " stable token must start with [a-z0-9]"))};
    }
    if (!isTokenByte(v[i])) {
      return {{}, Error::New(StrCat("tidelock: ", name, " stable token contains invalid character"))};
    }
  }
  // The token keeps v byte for byte; nothing is lower-cased or trimmed.
  return {ValueAccess::Make<StableToken>({.value = std::string(v)}), Error()};
}

Error validateStableTokenRequired(std::string_view name, std::string_view v) {
  // Empty is tested before the grammar because validateStableToken on its own accepts empty.
  if (v.empty()) return Error::New(StrCat("tidelock: ", name, " stable token is required"));
  return validateStableToken(name, v).error;
}

Error validateStableTokenIfSet(std::string_view name, std::string_view v) {
  // Empty means not set and passes; any other value must meet the grammar.
  if (v.empty()) return Error();
  return validateStableToken(name, v).error;
}

Error validateHeldCauses(std::string_view holder, const FailureCauseChain& chain) {
  const std::vector<FailureCause>& causes = ValueAccess::Rep(chain).causes;
  // The count comes first, so a chain of five reports "exceeds maximum" even if one of its entries
  // is also bad.
  if (causes.size() > static_cast<size_t>(kMaxFailureCauses)) {
    return Error::New(StrCat(holder, " failure cause chain exceeds maximum"));
  }
  // The holder and a space prefix each entry error, e.g. "tidelock: terminal result failure cause
  // chain entry 1: " followed by the cause's own message.
  return validateCauseEntries(StrCat(holder, " "), causes);
}

}  // namespace internal

using internal::ValueAccess;

Result<StableToken> NewStableTokenRequired(std::string_view name, std::string_view v) {
  // The required check runs the grammar once for its error; the second call builds the token once
  // the value has passed.
  if (Error err = internal::validateStableTokenRequired(name, v)) return {{}, err};
  return internal::validateStableToken(name, v);
}

Result<StableToken> NewStableTokenOptional(std::string_view name, std::string_view v) {
  // validateStableToken alone accepts empty, which is what makes this the optional case.
  return internal::validateStableToken(name, v);
}

Error FailureCause::Validate() const {
  // Fields are checked in stage, code, consumer, filter, ruleID order and the first error is
  // returned, so a cause bad in both stage and code reports stage.
  if (Error err = internal::validateStableTokenRequired("stage", rep_.stage.String())) return err;
  if (Error err = internal::validateStableTokenRequired("code", rep_.code.String())) return err;
  if (Error err = internal::validateStableTokenIfSet("consumer", rep_.consumer.String())) return err;
  if (Error err = internal::validateStableTokenIfSet("filter", rep_.filter.String())) return err;
  return internal::validateStableTokenIfSet("ruleID", rep_.ruleID.String());
}

namespace {

// Wraps v with no grammar check, so constructors can hand unchecked fields to a single
// whole-record check.
StableToken rawToken(std::string_view v) { return ValueAccess::Make<StableToken>({.value = std::string(v)}); }

}  // namespace

Result<FailureCause> NewFailureCause(std::string_view stage, std::string_view code, std::string_view consumer,
                                     std::string_view filter, std::string_view ruleID) {
  // The fields are raw tokens here; their checks live in FailureCause::Validate, and the record
  // goes to internal::Validated as a whole.
  return internal::Validated(ValueAccess::Make<FailureCause>({
      .stage = rawToken(stage),
      .code = rawToken(code),
      .consumer = rawToken(consumer),
      .filter = rawToken(filter),
      .ruleID = rawToken(ruleID),
  }));
}

Result<FailureCauseChain> NewFailureCauseChain(const std::vector<FailureCause>& causes) {
  // causes is const, and the trim needs a vector this function owns; the chain then takes that
  // copy by move.
  std::vector<FailureCause> copy = causes;
  // Entries about to be dropped are checked too: bad input is refused whole.
  if (Error err = internal::validateCauseEntries("tidelock: ", copy)) return {{}, err};
  internal::trimToNewest(copy);
  return {ValueAccess::Make<FailureCauseChain>({.causes = std::move(copy)}), Error()};
}

Result<FailureCauseChain> FailureCauseChain::Append(const FailureCause& cause) const {
  // Only the new cause is checked here; the causes already held are not rechecked.
  if (Error err = cause.Validate()) return {{}, err};
  std::vector<FailureCause> causes = rep_.causes;
  // The push comes before the trim, so a full chain of four grows to five and then drops its
  // oldest, and the new cause is always kept.
  causes.push_back(cause);
  internal::trimToNewest(causes);
  return {ValueAccess::Make<FailureCauseChain>({.causes = std::move(causes)}), Error()};
}

Result<FailureCause> FailureCauseChain::At(int64_t i) const {
  // Valid indexes are 0..Len()-1; for a four-cause chain, both At(4) and At(-1) give this error.
  if (i < 0 || i >= Len()) return {{}, Error::New("tidelock: failure cause chain index out of range")};
  return {rep_.causes[static_cast<size_t>(i)], Error()};
}

Error ExternalDescriptor::Validate() const {
  // Order: required errorType, optional code, required message, optional param. An all-empty
  // descriptor therefore stops at errorType.
  if (Error err = internal::validateStableTokenRequired("errorType", rep_.errorType.String())) return err;
  if (Error err = internal::validateStableTokenIfSet("code", rep_.code.String())) return err;
  if (Error err = internal::validateStableTokenRequired("message", rep_.message.String())) return err;
  return internal::validateStableTokenIfSet("param", rep_.param.String());
}

Result<ExternalDescriptor> NewExternalDescriptor(std::string_view errorType, std::string_view code,
                                                 std::string_view message, std::string_view param) {
  return internal::Validated(ValueAccess::Make<ExternalDescriptor>({
      .errorType = rawToken(errorType),
      .code = rawToken(code),
      .message = rawToken(message),
      .param = rawToken(param),
  }));
}

namespace {

// Texts that the constructors and Validate share.
constexpr char kChannelRequired[] = "tidelock: terminal result channel is required";
constexpr char kOccurredAtRequired[] = "tidelock: terminal result occurred timestamp is required";

}  // namespace

Error TerminalResult::Validate() const {
  using ::tidelock::Error;
  if (rep_.channel.empty()) return Error::New(kChannelRequired);
  // These two checks make success and err exclusive before the branch, so each branch can rely on
  // exactly one flag being set.
  if (!rep_.success && !rep_.err) return Error::New("tidelock: terminal result must be either success or error");
  if (rep_.success && rep_.err) return Error::New("tidelock: terminal result cannot be both success and error");
  if (rep_.err) {
    if (!rep_.externalDesc) return Error::New("tidelock: terminal result error requires an external descriptor");
    // An error result's descriptor is checked with its own Validate, and that error is returned
    // unchanged.
    if (Error err = rep_.externalDesc->Validate()) return err;
    if (Error err = internal::validateHeldCauses("tidelock: terminal result", rep_.failureCauses)) return err;
  } else {
    if (rep_.externalDesc) {
      return Error::New("tidelock: terminal result success must not have an external descriptor");
    }
    // A success result carries neither a descriptor nor causes; Len() > 0 rejects any cause, valid
    // or not.
    if (rep_.failureCauses.Len() > 0) {
      return Error::New("tidelock: terminal result success must not have failure causes");
    }
  }
  // The timestamp is checked last, so a record with an empty channel and no timestamp reports the
  // channel.
  if (!IsSet(rep_.occurredAt)) return Error::New(kOccurredAtRequired);
  return Error();
}

Result<TerminalResult> NewSuccessTerminalResult(std::string_view channel, Instant occurredAt) {
  // Uses the same two texts as Validate, in the same order, before anything is built.
  if (channel.empty()) return {{}, Error::New(kChannelRequired)};
  if (!IsSet(occurredAt)) return {{}, Error::New(kOccurredAtRequired)};
  return internal::Validated(ValueAccess::Make<TerminalResult>({
      .channel = std::string(channel),
      .success = true,
      .occurredAt = occurredAt,
  }));
}

Result<TerminalResult> NewErrorTerminalResult(std::string_view channel, const ExternalDescriptor& desc,
                                              const FailureCauseChain& causes, Instant occurredAt) {
  if (channel.empty()) return {{}, Error::New(kChannelRequired)};
  if (!IsSet(occurredAt)) return {{}, Error::New(kOccurredAtRequired)};
  // The descriptor's own error comes back as is; this function does not check the causes itself.
  if (Error err = desc.Validate()) return {{}, err};
  // The result stores a Copy of the causes, so the caller's chain and the result's chain are
  // separate values.
  return internal::Validated(ValueAccess::Make<TerminalResult>({
      .channel = std::string(channel),
      .err = true,
      .externalDesc = desc,
      .failureCauses = causes.Copy(),
      .occurredAt = occurredAt,
  }));
}

Error CommitState::Validate() const {
  // Values that internal::IsMember accepts pass; any other value gets an error quoting its
  // String() text.
  if (internal::IsMember(*this)) return Error();
  return Error::New(internal::StrCat("tidelock: unknown commit state: ", String()));
}

}  // namespace tidelock
