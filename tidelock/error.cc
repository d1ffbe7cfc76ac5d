#include "tidelock/error.h"

namespace tidelock {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Record>(Record{std::move(message), nullptr}));
}

const Error& Error::NewSentinel(std::string message) {
  // Leaked on purpose: a static Error would free its record at exit.
  return *new Error(New(std::move(message)));
}

Error Error::Wrap(std::string message, Error inner) {
  return Error(std::make_shared<const Record>(Record{std::move(message), std::move(inner.rep_)}));
}

const std::string& Error::Message() const {
  // Never destroyed: threads still running at exit may read it.
  static const std::string& kEmpty = *new std::string;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::Unwrap() const { return rep_ ? Error(rep_->inner) : Error(); }

bool Is(const Error& err, const Error& target) {
  for (Error cur = err; cur; cur = cur.Unwrap()) {
    if (cur == target) return true;
  }
  return !err && !target;
}

}  // namespace tidelock
