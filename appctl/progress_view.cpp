/*
 * Turns the text of a progress document into a line for a terminal, a tab-separated line or an
 * exit status. Follower drives this: Look fetches the text through a callback, Take has
 * ParseProgress read it and feeds the count to RateMeter, and the line functions format the
 * resulting Progress. Clock times, file content and the lock's state all come in from the caller.
 * Text passes ValidUtf8 before it is parsed and Printable before it is shown, which lets
 * first_characters cut a line between characters.
 */
#include "appctl/progress_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "appctl/appctl.h"

namespace appctl {
namespace {

using nlohmann::json;

constexpr int kBarCells = 20;

// The length of the valid UTF-8 character at the front of s, or 0 when s
// does not start with one (overlong forms and surrogates included).
size_t utf8_length(std::string_view s) {
  // s must not be empty, since byte(0) is read at once; both callers test that first.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) {
    return 1;
  }
  size_t n = 0;
  // Only the second byte's range depends on the first byte. Narrowing it shuts out overlong forms,
  // surrogates and values past U+10FFFF: ed a0 80 would be U+D800, but after ed the second byte
  // may reach only 9f.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    low = c == 0xe0 ? 0xa0 : 0x80;
    high = c == 0xed ? 0x9f : 0xbf;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    low = c == 0xf0 ? 0x90 : 0x80;
    high = c == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) {
      return 0;
    }
  }
  return n;
}

// The member key of doc as a whole number of 0 or more. Numbers beyond
// int64_t's range come out negative or as floating point and are refused.
std::optional<int64_t> count_member(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  const auto value = it->get<int64_t>();
  if (value < 0) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> string_member(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string two_digits(int64_t n) {
  std::string digits = std::to_string(n);
  if (n < 10) {
    digits.insert(digits.begin(), '0');
  }
  return digits;
}

// The first count characters of s (valid UTF-8), never half of one.
std::string first_characters(const std::string& s, size_t count) {
  size_t at = 0;
  for (size_t seen = 0; at < s.size() && seen < count; ++seen) {
    // The step of at least 1 keeps the loop moving even where utf8_length answers 0.
    at += std::max<size_t>(1, utf8_length(std::string_view(s).substr(at)));
  }
  return s.substr(0, at);
}

}  // namespace

// Stops at the first error and leaves the rest unread, so usage_error has to be looked at before
// the other members.
WatchArgs ParseWatchArgs(const std::vector<std::string>& args) {
  WatchArgs out;
  bool have_app = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--next") {
      out.next = true;
    } else if (arg == "--wait") {
      if (i + 1 == args.size()) {
        out.usage_error = "'--wait' needs SECONDS";
        return out;
      }
      // Takes the next argument whatever it looks like: "--wait --next" is a bad SECONDS, not two
      // options. The number must fill the whole argument, so "30s" is refused because parsing ends
      // before the s.
      const std::string& text = args[++i];
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(),
                                       out.wait_seconds);
      if (text.empty() || ec != std::errc() ||
          end != text.data() + text.size() || out.wait_seconds < 0) {
        out.usage_error = "bad SECONDS '" + text + "' for '--wait'";
        return out;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      out.usage_error = "unknown option '" + arg + "' for 'watch'";
      return out;
    } else if (have_app) {
      out.usage_error = "wrong number of arguments for 'watch'";
      return out;
    } else {
      out.app = arg;
      have_app = true;
    }
  }
  // have_app tells a missing NAME from one given as '', which gets the bad NAME message instead.
  if (!have_app) {
    out.usage_error = "'watch' needs NAME";
  } else if (out.app.empty() || out.app == "." || out.app == ".." ||
             out.app.find('/') != std::string::npos) {
    out.usage_error = "bad NAME '" + out.app +
                      "': a name is not empty, '.' or '..' and holds no '/'";
  }
  return out;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t n = utf8_length(s);
    if (n == 0) {
      // Each bad byte becomes one U+FFFD and reading resumes at the very next byte, so a valid
      // character after it survives. A cut-off e2 82 gives two of them.
      out += "\xef\xbf\xbd";
      s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// Tabs and newlines become '?' too. PlainLine relies on this to keep its fields apart and its
// record on one line.
std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
      continue;
    }
    // C1 controls, U+0080 to U+009F, are 0xc2 0x80 to 0xc2 0x9f in UTF-8.
    if (c == 0xc2 && i + 1 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += '?';
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::optional<Progress> ParseProgress(std::string_view text) {
  // The false makes a syntax error return a discarded value instead of throwing. The parser
  // refuses invalid UTF-8, so without ValidUtf8 one bad byte in a step would cost the whole
  // document.
  const json doc = json::parse(ValidUtf8(text), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::nullopt;
  }
  auto now = count_member(doc, "now");
  auto total = count_member(doc, "total");
  auto complete = count_member(doc, "complete");
  auto error = string_member(doc, "error");
  auto step = string_member(doc, "step");
  // complete has to be the number 0 or 1; a JSON true is no integer and is refused. Only
  // description may be missing, or be no string.
  if (!now || !total || !complete || *complete > 1 || !error || !step) {
    return std::nullopt;
  }
  auto description = string_member(doc, "description");
  return Progress{*now,
                  *total,
                  *complete == 1,
                  std::move(*error),
                  std::move(*step),
                  description.value_or("")};
}

// Needs both members in their set form: step "exec ldconfig" with description "since 100" at now_s
// 107 gives "running ldconfig, 7 s". Anything else gives "", and TerminalLine shows the plain
// step.
std::string HookText(const Progress& p, int64_t now_s) {
  constexpr std::string_view kExec = "exec ";
  constexpr std::string_view kSince = "since ";
  if (!p.step.starts_with(kExec) || p.step.size() == kExec.size() ||
      !p.description.starts_with(kSince)) {
    return "";
  }
  const std::string_view digits =
      std::string_view(p.description).substr(kSince.size());
  int64_t since = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), since);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      digits.empty()) {
    return "";
  }
  std::string text = "running ";
  text.append(p.step, kExec.size());
  text += ", ";
  // A clock set back since the start would give a negative time; it shows as 0.
  text += std::to_string(std::max<int64_t>(0, now_s - since));
  text += " s";
  return text;
}

int Percent(const Progress& p) {
  // With no files there is nothing to divide by, so complete alone decides.
  if (p.total == 0) {
    return p.complete ? 100 : 0;
  }
  if (p.now >= p.total) {
    return 100;
  }
  // Floating point keeps now * 100 from overflowing, and is exact while that
  // product fits its 53 bits, far beyond any package; beyond, rounding could
  // reach 100 a file early, and 100 is kept for the end.
  const auto share = static_cast<int>(std::floor(
      100.0 * static_cast<double>(p.now) / static_cast<double>(p.total)));
  return std::min(share, 99);
}

std::string Bar(const Progress& p, int cells) {
  // Rounds down: at 99 percent, 20 cells give 19 filled, so the last one fills only at 100.
  const int filled = Percent(p) * cells / 100;
  std::string bar = "[";
  bar.append(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(cells - filled), '.');
  bar += ']';
  return bar;
}

void RateMeter::Add(int64_t t_ms, int64_t now) {
  // A count that went down belongs to another run; rating across the two would be meaningless, so
  // the meter starts afresh.
  if (!changes_.empty() && now < changes_.back().second) {
    changes_.clear();
  }
  // Only changes are kept, so a stalled count leaves the last change's time as it was.
  if (!changes_.empty() && now == changes_.back().second) {
    return;
  }
  changes_.emplace_back(t_ms, now);
  while (changes_.size() > 1 && changes_.front().first < t_ms - kRateWindowMs) {
    changes_.pop_front();
  }
}

std::optional<double> RateMeter::PerSecond(int64_t t_ms) const {
  // Add drops old changes only when a new one arrives, so during a stall they have to be skipped
  // here.
  auto first = std::find_if(changes_.begin(), changes_.end(), [&](auto& c) {
    return c.first >= t_ms - kRateWindowMs;
  });
  if (first == changes_.end()) {
    return std::nullopt;
  }
  // Measured up to t_ms, not to the last change, so the rate sinks while the count stands still:
  // 40 files since a change 2 s ago are 20 per second, and 10 after 4 s if that change is still in
  // the window.
  const int64_t span = t_ms - first->first;
  const int64_t grown = changes_.back().second - first->second;
  // A single change has no growth to measure, and a very short span would give a wild rate.
  if (span < kMinSpanMs || grown <= 0) {
    return std::nullopt;
  }
  return 1000.0 * static_cast<double>(grown) / static_cast<double>(span);
}

std::string RateText(std::optional<double> per_second) {
  if (!per_second) {
    return "-- files/s";
  }
  // Rounding comes before the choice of form: 9.96 makes 100 tenths and prints "10", never "10.0",
  // while 9.94 prints "9.9".
  const long long tenths = std::llround(*per_second * 10);
  if (tenths >= 100) {
    return std::to_string(std::llround(*per_second)) + " files/s";
  }
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
         " files/s";
}

std::string TimeLeft(const Progress& p, std::optional<double> per_second) {
  constexpr double kTooLong = 100.0 * 3600;
  if (!per_second || *per_second <= 0) {
    return "--";
  }
  const double to_go =
      static_cast<double>(p.now >= p.total ? 0 : p.total - p.now);
  const double seconds = std::ceil(to_go / *per_second);
  // Written as a negation so that NaN fails it too. It also keeps infinity and huge values away
  // from the cast below, where they would be undefined.
  if (!(seconds < kTooLong)) {
    return "--";
  }
  const auto s = static_cast<int64_t>(seconds);
  // 7325 seconds print as "2:02:05", and 125 as "2:05".
  if (s >= 3600) {
    return std::to_string(s / 3600) + ":" + two_digits(s / 60 % 60) + ":" +
           two_digits(s % 60);
  }
  return std::to_string(s / 60) + ":" + two_digits(s % 60);
}

std::string TerminalLine(const Progress& p, std::optional<double> per_second,
                         size_t columns, int64_t now_s) {
  std::string percent = std::to_string(Percent(p));
  // Percent stays within 0 to 100, so the padding count cannot go below zero.
  std::string line = Bar(p, kBarCells) + " " +
                     std::string(3 - percent.size(), ' ') + percent + "%  " +
                     std::to_string(p.now) + "/" + std::to_string(p.total);
  if (std::string hook = HookText(p, now_s); !hook.empty()) {
    line += "  " + Printable(hook);
    // One column stays free, as a full line may make the terminal wrap. While a hook runs, its
    // text replaces the step, rate and time left.
    return first_characters(line, columns > 0 ? columns - 1 : 0);
  }
  if (!p.step.empty()) {
    line += "  " + Printable(p.step);
  }
  line +=
      "  " + RateText(per_second) + "  " + TimeLeft(p, per_second) + " left";
  return first_characters(line, columns > 0 ? columns - 1 : 0);
}

// For example "3/12", "25%" and the step, with tabs between; the fourth field is there only when
// error is not empty.
std::string PlainLine(const Progress& p) {
  std::string line = std::to_string(p.now) + "/" + std::to_string(p.total) +
                     "\t" + std::to_string(Percent(p)) + "%\t" +
                     Printable(p.step);
  if (!p.error.empty()) {
    line += "\t" + Printable(p.error);
  }
  return line;
}

int ExitStatus(const std::optional<Progress>& last) {
  if (!last) {
    return kExitNegative;
  }
  // An error outranks complete, so a run that reached its end with an error still reports
  // failures.
  if (!last->error.empty()) {
    return kExitFailures;
  }
  return last->complete ? kExitDone : kExitNegative;
}

bool Follower::Take(int64_t t_ms, const std::optional<std::string>& text) {
  if (!text) {
    return false;
  }
  std::optional<Progress> doc = ParseProgress(*text);
  // An unreadable or repeated document leaves last_ as it was, so the last good state stays
  // available to Look.
  if (!doc || doc == last_) {
    return false;
  }
  rate_.Add(t_ms, doc->now);
  last_ = std::move(doc);
  return true;
}

// One round of polling; the result says whether there is something new to show, and ended_ is set
// once following is over.
bool Follower::Look(int64_t t_ms, const ReadFile& read,
                    const RunHoldsLock& locked) {
  bool changed = Take(t_ms, read());
  if (!last_) {
    // Tested after the read, so even a wait of 0 gets one look. Once a document has been taken,
    // the limit no longer applies.
    if (t_ms >= wait_ms_) {
      ended_ = kExitNegative;
      why_ = Ending::no_document;
    }
    return changed;
  }
  // Looking at the lock takes it, shared, for a moment, and a run that
  // starts in that moment would stop as if another held it. Before a
  // document is there that is likely: watch is started just before a run.
  // Once a document is there, its run holds the lock already.
  const std::optional<bool> held = locked();
  if (!held) {
    ended_ = kExitNegative;
    why_ = Ending::lock_unknown;
    return changed;
  }
  if (*held) {
    return changed;
  }
  // The run may have written its final document between the first read and letting go of the lock,
  // so it is read once more. Take stands left of the || because a true changed would otherwise
  // skip it.
  changed = Take(t_ms, read()) || changed;
  ended_ = ExitStatus(last_);
  why_ = Ending::run_ended;
  return changed;
}

}  // namespace appctl
