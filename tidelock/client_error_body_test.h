// The body a host writes to its client when a stream ends in error: a compact
// JSON envelope carrying the descriptor's error type and message and nothing
// else, framed for the responses endpoint or the chat event stream.
#ifndef TIDELOCK_CLIENT_ERROR_BODY_TEST_H_
#define TIDELOCK_CLIENT_ERROR_BODY_TEST_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tidelock/tidelock.h"

namespace tidelock {

// {"error":{"type":...,"message":...}}, members in that order, no blanks;
// empty unless the result is an error with a descriptor. The two values are
// stable tokens, which JSON never escapes, so encoding cannot fail.
inline std::string formatErrorEnvelope(const TerminalResult& tr) {
  if (!tr.Error()) return "";
  std::optional<ExternalDescriptor> desc = tr.ExternalDesc();
  if (!desc) return "";
  nlohmann::ordered_json envelope;
  envelope["error"]["type"] = desc->Type();
  envelope["error"]["message"] = desc->Message();
  return envelope.dump();
}

// The chat event stream: one data line with the envelope, then the end marker.
inline std::string encodeChatSSEError(const TerminalResult& tr) {
  std::string envelope = formatErrorEnvelope(tr);
  if (envelope.empty()) return "";
  return "data: " + envelope + "\n\n" + "[DONE]\n\n";
}

// The responses endpoint: the envelope alone.
inline std::string encodeResponsesJSONError(const TerminalResult& tr) { return formatErrorEnvelope(tr); }

}  // namespace tidelock

#endif  // TIDELOCK_CLIENT_ERROR_BODY_TEST_H_
