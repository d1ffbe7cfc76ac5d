// The model's own text rules, written apart from the library's so that a
// fault in one is not mirrored by the other.
#ifndef TIDELOCK_FUZZ_STREAM_MODEL_TEXT_H_
#define TIDELOCK_FUZZ_STREAM_MODEL_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tidelock::fuzzing {

// Valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ModelValidUTF8(std::string_view s);

// Code points of valid UTF-8.
int64_t ModelRunes(std::string_view s);

// The last n code points of valid UTF-8.
std::string ModelLastRunes(std::string_view s, int64_t n);

}  // namespace tidelock::fuzzing

#endif  // TIDELOCK_FUZZ_STREAM_MODEL_TEXT_H_
