// The run's output and its failures.
#include "output.h"

#include <unistd.h>

#include <mutex>
#include <tuple>
#include <utility>

#include "apputil/apputil.h"

namespace {

// The text of this thread's innermost SayInto, or null.
thread_local std::string* said = nullptr;

// What the SayBlocks keep, for every thread: the lock is held while it is
// written, so that no text overtakes another.
std::mutex block_lock;
std::string block_text;
int blocks = 0;

void write_out(std::string_view text) {
  // Standard output is a log; a reader that went away must not stop the run.
  std::ignore = apputil::WriteAll(STDOUT_FILENO, text, "stdout");
}

// With block_lock held.
void write_block() {
  if (!block_text.empty()) {
    write_out(block_text);
    block_text.clear();
  }
}

}  // namespace

void say(std::string_view text) {
  if (said != nullptr) {
    said->append(text);
    return;
  }
  std::lock_guard<std::mutex> hold(block_lock);
  if (blocks == 0) {
    write_out(text);
    return;
  }
  block_text.append(text);
  if (block_text.size() >= kSayBlockBytes) {
    write_block();
  }
}

SayBlock::SayBlock() {
  std::lock_guard<std::mutex> hold(block_lock);
  ++blocks;
}

SayBlock::~SayBlock() {
  std::lock_guard<std::mutex> hold(block_lock);
  if (--blocks == 0) {
    write_block();
  }
}

void flush_said() {
  std::lock_guard<std::mutex> hold(block_lock);
  write_block();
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
