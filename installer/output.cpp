// The run's output and its failures.
#include "output.h"

#include <unistd.h>

#include <tuple>
#include <utility>

#include "apputil/apputil.h"

namespace {

// The text of this thread's innermost SayGroup, or null.
thread_local std::string* said = nullptr;

void write_out(std::string_view text) {
  // Standard output is a log; a reader that went away must not stop the run.
  std::ignore = apputil::WriteAll(STDOUT_FILENO, text, "stdout");
}

}  // namespace

void say(std::string_view text) {
  if (said != nullptr) {
    said->append(text);
    return;
  }
  write_out(text);
}

SayGroup::SayGroup() : outer_(std::exchange(said, &text_)) {}

SayGroup::~SayGroup() {
  said = outer_;
  if (!text_.empty()) {
    say(text_);
  }
}

SayInto::SayInto(std::string& text) : outer_(std::exchange(said, &text)) {}

SayInto::~SayInto() { said = outer_; }

void note_failure(Failures& failures, std::string text) {
  if (failures.count++ == 0) {
    failures.first = std::move(text);
  }
}

std::string failure_summary(const Failures& failures) {
  if (failures.count == 0) {
    return "";
  }
  return std::to_string(failures.count) +
         (failures.count == 1 ? " failure; first: " : " failures; first: ") +
         failures.first;
}
