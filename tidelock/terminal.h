// Stable tokens, failure causes, external descriptors, terminal results and
// commit states: the small records that describe how a stream ended.
#ifndef TIDELOCK_TERMINAL_H_
#define TIDELOCK_TERMINAL_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tidelock/error.h"
#include "tidelock/instant.h"
#include "tidelock/internal/closed_text.h"
#include "tidelock/internal/test_peer_fwd.h"

namespace tidelock {

namespace internal {
struct ValueAccess;
}  // namespace internal

// An identifier or code of a fixed lower-case grammar, safe to log, compare
// and send to a client without escaping. The empty token means "not set".
class StableToken {
 public:
  StableToken() = default;

  std::string String() const { return rep_.value; }

  friend bool operator==(const StableToken& a, const StableToken& b) { return a.rep_.value == b.rep_.value; }
  friend auto operator<=>(const StableToken& a, const StableToken& b) { return a.rep_.value <=> b.rep_.value; }
  bool operator==(std::string_view text) const { return rep_.value == text; }

 private:
  struct Rep {
    std::string value{};
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

// The token check, first fault wins: v empty, longer than 128 bytes, a first
// byte outside a-z and 0-9, a later one outside those and '.', '_', ':', '-'.
// `name` is the field name that the error text quotes. The token holds v
// unchanged; the empty token on error.
[[nodiscard]] Result<StableToken> NewStableTokenRequired(std::string_view name, std::string_view v);
// As NewStableTokenRequired, but an empty v gives the empty token and no error.
[[nodiscard]] Result<StableToken> NewStableTokenOptional(std::string_view name, std::string_view v);

// One step of a failure history.
class FailureCause {
 public:
  FailureCause() = default;

  std::string Stage() const { return rep_.stage.String(); }
  std::string Code() const { return rep_.code.String(); }
  std::string Consumer() const { return rep_.consumer.String(); }
  std::string Filter() const { return rep_.filter.String(); }
  std::string RuleID() const { return rep_.ruleID.String(); }
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    StableToken stage{};
    StableToken code{};
    StableToken consumer{};
    StableToken filter{};
    StableToken ruleID{};
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

// Stage and code must be stable tokens; consumer, filter and ruleID are
// checked only when set. Checked in that order, each error the token check's
// with the parameter's name; the empty cause on error.
[[nodiscard]] Result<FailureCause> NewFailureCause(std::string_view stage, std::string_view code,
                                                   std::string_view consumer, std::string_view filter,
                                                   std::string_view ruleID);

// A bounded failure history, oldest first; building or appending past the
// bound drops the oldest causes.
class FailureCauseChain {
 public:
  FailureCauseChain() = default;

  // A new chain ending in cause; the receiver is unchanged.
  [[nodiscard]] Result<FailureCauseChain> Append(const FailureCause& cause) const;
  int64_t Len() const { return static_cast<int64_t>(rep_.causes.size()); }
  [[nodiscard]] Result<FailureCause> At(int64_t i) const;
  // A fresh copy of the causes, oldest first; empty for the empty chain.
  std::vector<FailureCause> All() const { return rep_.causes; }
  FailureCauseChain Copy() const { return *this; }

 private:
  struct Rep {
    std::vector<FailureCause> causes{};
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

// A chain over its own copy of causes, keeping the newest four; a long list
// is no fault. Every entry is checked first, also those about to be dropped:
// the first invalid one refuses the whole list, its position in the text.
// No causes (or an error): the empty chain.
[[nodiscard]] Result<FailureCauseChain> NewFailureCauseChain(const std::vector<FailureCause>& causes);

// The client-facing description of an error.
class ExternalDescriptor {
 public:
  ExternalDescriptor() = default;

  std::string Type() const { return rep_.errorType.String(); }
  std::string Code() const { return rep_.code.String(); }
  std::string Message() const { return rep_.message.String(); }
  std::string Param() const { return rep_.param.String(); }
  [[nodiscard]] Error Validate() const;

 private:
  struct Rep {
    StableToken errorType{};
    StableToken code{};
    StableToken message{};
    StableToken param{};
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

// errorType and message must be stable tokens, code and param only when
// set; checked in parameter order, each error the token check's. The empty
// descriptor on error.
[[nodiscard]] Result<ExternalDescriptor> NewExternalDescriptor(std::string_view errorType, std::string_view code,
                                                               std::string_view message, std::string_view param);

// How one channel's stream ended: exactly one of success or error.
class TerminalResult {
 public:
  TerminalResult() = default;

  std::string Channel() const { return rep_.channel; }
  bool Success() const { return rep_.success; }
  bool Error() const { return rep_.err; }
  std::optional<ExternalDescriptor> ExternalDesc() const { return rep_.externalDesc; }
  FailureCauseChain FailureCauses() const { return rep_.failureCauses.Copy(); }
  Instant OccurredAt() const { return rep_.occurredAt; }
  [[nodiscard]] ::tidelock::Error Validate() const;

 private:
  struct Rep {
    std::string channel{};
    bool success = false;
    bool err = false;
    std::optional<ExternalDescriptor> externalDesc{};
    FailureCauseChain failureCauses{};
    Instant occurredAt{};
  };

  friend struct internal::TestPeer;
  friend struct internal::ValueAccess;
  Rep rep_;
};

// Both refuse an empty channel, then an unset occurredAt. The error result
// then refuses a descriptor that fails its Validate (its own error) and a
// chain of more than four causes or with an invalid one, which only a forged
// chain can hold; it keeps copies of both. The empty result on error.
[[nodiscard]] Result<TerminalResult> NewSuccessTerminalResult(std::string_view channel, Instant occurredAt);
[[nodiscard]] Result<TerminalResult> NewErrorTerminalResult(std::string_view channel, const ExternalDescriptor& desc,
                                                            const FailureCauseChain& causes, Instant occurredAt);

// What the client has seen of a stream.
class CommitState : public internal::ClosedText<CommitState> {
 public:
  // Every member, in order.
  static constexpr std::string_view kMembers[] = {"transport_uncommitted", "stream_open", "terminal_committed"};
  static const CommitState kTransportUncommitted;
  static const CommitState kStreamOpen;
  static const CommitState kTerminalCommitted;

  CommitState() = default;
  explicit CommitState(std::string value) : ClosedText(std::move(value)) {}
  [[nodiscard]] Error Validate() const;
};

inline const CommitState CommitState::kTransportUncommitted{"transport_uncommitted"};
inline const CommitState CommitState::kStreamOpen{"stream_open"};
inline const CommitState CommitState::kTerminalCommitted{"terminal_committed"};

}  // namespace tidelock

#endif  // TIDELOCK_TERMINAL_H_
