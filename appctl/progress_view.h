// "appctl watch" without its input and output: reading its arguments and the
// installer's progress documents, what it shows of them, and when it decides
// that a run has ended and with which status. The clock, the file and the
// lock come in as values, so that every rule holds without a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace appctl {

// How long watch waits for a progress document when --wait is not given.
inline constexpr int64_t kDefaultWaitSeconds = 30;

// The arguments of "appctl watch": the application's name and how long to
// wait for its progress document; usage_error says what is wrong with them,
// empty when nothing is.
struct WatchArgs {
  std::string app;
  int64_t wait_seconds = kDefaultWaitSeconds;
  // Follow only a run that begins after the watch does.
  bool next = false;
  std::string usage_error;
};

// Reads "NAME [--next] [--wait SECONDS]" (options before or after the name). A
// name must be one file name of the staging directory: not empty, ".", ".."
// or holding "/". SECONDS is a whole number, 0 or more.
WatchArgs ParseWatchArgs(const std::vector<std::string>& args);

// The members of a progress document that watch reads.
struct Progress {
  int64_t now = 0;
  int64_t total = 0;
  bool complete = false;
  std::string error;
  std::string step;
  // Empty when the document has none.
  std::string description;
  bool operator==(const Progress&) const = default;
};

// While a hook holds the run (its step "exec NAME", its description
// "since SECONDS", the epoch time it began): "running NAME, N s", N the
// seconds from then to now_s. Empty for any other document.
std::string HookText(const Progress& p, int64_t now_s);

// The document text holds, or nothing when text is not a JSON object whose
// "now" and "total" are whole numbers of 0 or more, "complete" is 0 or 1
// and "error" and "step" are strings (a partly written file, another
// program's). Other members are not looked at. Bytes that are not UTF-8
// are read as U+FFFD, since the installer writes the bytes of a path as
// they are.
std::optional<Progress> ParseProgress(std::string_view text);

// s with each byte that does not belong to a valid UTF-8 character replaced
// by U+FFFD.
std::string ValidUtf8(std::string_view s);

// s (valid UTF-8) with each control character, C0, DEL and C1, replaced by
// "?", so that a text taken from a document can neither break a line nor
// steer a terminal.
std::string Printable(std::string_view s);

// The share of the work done in whole percent, rounded down, so that 100
// means done: "now" out of "total", 100 at most; a "total" of 0 is 100 once
// complete and 0 before.
int Percent(const Progress& p);

// "[###.......]" with cells cells between the brackets, filled by the same
// share as Percent.
std::string Bar(const Progress& p, int cells);

// The pace of the run in files per second, from how "now" grew over the
// last kRateWindowMs: "now" at the first and the latest change within the
// window, against the time from that first change to the moment asked.
// A run that stops moving slows down and, once the window holds no change,
// has no known pace.
class RateMeter {
 public:
  static constexpr int64_t kRateWindowMs = 10'000;
  // Below this span the pace is not told: two documents a moment apart say
  // little.
  static constexpr int64_t kMinSpanMs = 1'000;

  // Notes "now" as read at t_ms. A "now" lower than the last one starts
  // over: another run began.
  void Add(int64_t t_ms, int64_t now);
  // The pace at t_ms; nothing when too little is known.
  std::optional<double> PerSecond(int64_t t_ms) const;

 private:
  // (t_ms, now) for each change, the oldest first.
  std::deque<std::pair<int64_t, int64_t>> changes_;
};

// "312 files/s", "2.5 files/s" below 10, "-- files/s" when unknown.
std::string RateText(std::optional<double> per_second);

// The time the files still to go take at per_second, rounded up, as "m:ss"
// or "h:mm:ss"; "--" when the pace is unknown, not above 0, or the time is
// 100 hours or more.
std::string TimeLeft(const Progress& p, std::optional<double> per_second);

// The line watch draws on a terminal: bar, percentage, now/total, step
// (when not empty), pace and time left, or, while a hook runs, HookText at
// now_s in place of the step, pace and time left; cut to fewer than columns
// characters so that the terminal never wraps it.
std::string TerminalLine(const Progress& p, std::optional<double> per_second,
                         size_t columns, int64_t now_s = 0);

// The line watch prints for each new document when its output is no
// terminal: "NOW/TOTAL", "PERCENT%" and the step, separated by tabs, and
// the error as a fourth field when it is set.
std::string PlainLine(const Progress& p);

// The exit status of watch once no run holds the lock, from the last
// document: 3 when its "error" is set, 0 when it is complete, 1 otherwise
// or when there is none.
int ExitStatus(const std::optional<Progress>& last);

// Why a watch ended.
enum class Ending {
  // No run holds the lock: the last document tells how the run ended.
  run_ended,
  // No document came within the wait.
  no_document,
  // Whether a run holds the lock could not be told.
  lock_unknown,
};

// The decisions of one watch: the documents read, the last one, the pace,
// and when the watch ends.
class Follower {
 public:
  // wait_ms: how long to wait for a first document.
  explicit Follower(int64_t wait_ms) : wait_ms_(wait_ms) {}

  using ReadFile = std::function<std::optional<std::string>()>;
  using RunHoldsLock = std::function<std::optional<bool>()>;

  // One look at t_ms since the watch began: read gives the progress file's
  // content (nothing when it is missing), locked whether a run holds the
  // installer's lock (nothing when that cannot be told). The lock is asked
  // about only once a document has been seen, and the file is read once
  // more when no run holds it: the run's last word may have come after the
  // first read. Returns whether the last document changed.
  bool Look(int64_t t_ms, const ReadFile& read, const RunHoldsLock& locked);

  // The exit status once the watch has ended, nothing while it goes on;
  // and why it ended.
  std::optional<int> ended() const { return ended_; }
  Ending why() const { return why_; }
  // The last document read, or nothing when none has been.
  const std::optional<Progress>& last() const { return last_; }
  std::optional<double> PerSecond(int64_t t_ms) const {
    return rate_.PerSecond(t_ms);
  }

 private:
  bool Take(int64_t t_ms, const std::optional<std::string>& text);

  int64_t wait_ms_;
  std::optional<Progress> last_;
  RateMeter rate_;
  std::optional<int> ended_;
  Ending why_ = Ending::run_ended;
};

}  // namespace appctl
