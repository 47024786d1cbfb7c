// The run's output: lines on standard output, written whole and in the
// order the work happens, and the failures the run goes on after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The failures that did not stop the run (files, links and directories not
// installed, hooks that failed, a restore that failed): how many, and the
// first one's text. Any of them makes the run end with status 3.
struct Failures {
  int64_t count = 0;
  std::string first;
};

// Writes text to standard output at once, whole; within a SayBlock, with
// the block's next write.
void say(std::string_view text);

// While it lives, what is said is kept and written in blocks, each of whole
// texts in the order they were said: once the kept text passes
// kSayBlockBytes, at flush_said, and at the block's end. A mirror says a
// few lines for each of thousands of files; a write for each would cost
// more than the file. Whoever lets another reader see how far the run has
// come (the progress file) flushes first, so that standard output is never
// behind it.
class SayBlock {
 public:
  SayBlock();
  ~SayBlock();
  SayBlock(const SayBlock&) = delete;
  SayBlock& operator=(const SayBlock&) = delete;
};

// How much said text a SayBlock keeps at most before it writes it: what a
// pipe takes at once.
inline constexpr size_t kSayBlockBytes = size_t{64} << 10;

// Writes what the SayBlocks kept so far.
void flush_said();

// While it lives, what its thread says is gathered into text and not
// written: work done ahead on another thread leaves its lines for the
// thread that tells them in their turn.
class SayInto {
 public:
  explicit SayInto(std::string& text);
  ~SayInto();
  SayInto(const SayInto&) = delete;
  SayInto& operator=(const SayInto&) = delete;

 private:
  std::string* outer_;
};

// Counts a failure that the run goes on after; the first one's text is kept
// for the final progress document.
void note_failure(Failures& failures, std::string text);

// "" when nothing failed, else "N failures; first: TEXT".
std::string failure_summary(const Failures& failures);
