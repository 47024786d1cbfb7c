// The run's output: lines on standard output, written whole and in the
// order the work happens, and the failures the run goes on after.
#pragma once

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

// Writes text to standard output at once, whole; within a SayGroup, at the
// group's end.
void say(std::string_view text);

// While it lives, what its thread says is gathered and written at its end in
// one write: the lines of one file leave together, in their order.
class SayGroup {
 public:
  SayGroup();
  ~SayGroup();
  SayGroup(const SayGroup&) = delete;
  SayGroup& operator=(const SayGroup&) = delete;

 private:
  std::string text_;
  std::string* outer_;
};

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
