/*
 * Table tests for following an installer run through its progress document. Text goes through
 * ParseProgress into a Progress, from which the percentage, bar, pace and time left are worked out
 * and put together as a terminal line, a plain line or an exit status. RateMeter derives the pace
 * from timed changes, and Follower ties reading, pace and the question about the run's lock
 * together to decide when watching ends. Clock values, file contents and lock answers are all
 * passed in by the tests, so no case waits or needs a real run.
 */
#include "appctl/progress_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace appctl {
namespace {

// A progress document written the way the installer writes it.
std::string Doc(int64_t now, int64_t total, int complete,
                const std::string& error = "",
                const std::string& step = "update sys app") {
  // error and step go in unescaped, so a caller passes text already escaped for JSON. The refusal
  // cases rely on this to place a bad escape or a raw newline inside a string.
  return "{\"now\":" + std::to_string(now) +
         ",\"total\":" + std::to_string(total) +
         ",\"complete\":" + std::to_string(complete) +
         ",\"reboot\":0,\"error\":\"" + error + "\",\"step\":\"" + step +
         "\",\"description\":\"\"}";
}

// Expected texts hold one of these for each rejected byte, not one for a whole bad sequence.
const std::string kBad = "\xef\xbf\xbd";  // U+FFFD

// For a refused command line only usage_error is checked, so the app and wait given in those rows
// are mere fillers. The two longest numbers sit on either side of the limit: 9223372036854775807
// is INT64_MAX and is taken, one more is refused rather than wrapped or clamped. "007" reads as
// decimal 7.
TEST(ParseWatchArgs, Table) {
  const struct {
    std::vector<std::string> args;
    std::string app;
    int64_t wait;
    bool good;
    // Rows that leave this out expect the flag to be off.
    bool next = false;
  } cases[] = {
      {{"demo"}, "demo", kDefaultWaitSeconds, true},
      {{"--next", "demo"}, "demo", kDefaultWaitSeconds, true, true},
      {{"demo", "--wait", "3", "--next"}, "demo", 3, true, true},
      {{"demo", "--wait", "5"}, "demo", 5, true},
      {{"--wait", "0", "demo"}, "demo", 0, true},
      {{"demo", "--wait", "9223372036854775807"}, "demo", INT64_MAX, true},
      {{".hidden", "--wait", "007"}, ".hidden", 7, true},
      {{}, "", 0, false},
      {{"--wait", "5"}, "", 0, false},
      {{""}, "", 0, false},
      {{"."}, "", 0, false},
      {{".."}, "", 0, false},
      {{"a/b"}, "", 0, false},
      {{"/demo"}, "", 0, false},
      {{"demo", "tool"}, "", 0, false},
      {{"demo", "--wait"}, "", 0, false},
      {{"demo", "--wait", ""}, "", 0, false},
      {{"demo", "--wait", "-1"}, "", 0, false},
      {{"demo", "--wait", "+1"}, "", 0, false},
      {{"demo", "--wait", "1.5"}, "", 0, false},
      {{"demo", "--wait", "5s"}, "", 0, false},
      {{"demo", "--wait", "9223372036854775808"}, "", 0, false},
      {{"demo", "--wait=5"}, "", 0, false},
      {{"-x"}, "", 0, false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) {
      // The quotes keep an empty argument visible: no arguments trace as nothing, one empty
      // argument as ''.
      trace += "'" + a + "' ";
    }
    SCOPED_TRACE(trace);
    WatchArgs got = ParseWatchArgs(c.args);
    // An empty usage_error is the sign of success, so the other members are compared only when the
    // row is good.
    EXPECT_EQ(got.usage_error.empty(), c.good) << got.usage_error;
    if (c.good) {
      EXPECT_EQ(got.app, c.app);
      EXPECT_EQ(got.wait_seconds, c.wait);
      EXPECT_EQ(got.next, c.next);
    }
  }
}

// Members are found by name, so their order and the white space between them do not matter; an
// unknown one is skipped, and a missing description reads as empty. Bytes that are not UTF-8 do
// not refuse the document but are replaced: \xff, \xc0 and \xaf between x and y become three
// marks.
TEST(ParseProgress, ReadsTheInstallersDocumentsAndAnyOtherJsonLayout) {
  const struct {
    const char* name;
    std::string text;
    Progress want;
  } cases[] = {
      {"mirror", Doc(3, 12, 0), {3, 12, false, "", "update sys app", ""}},
      {"before the cleaning", Doc(0, 7, 0, "", ""), {0, 7, false, "", "", ""}},
      {"final with escapes",
       Doc(12, 12, 1,
           "1 failure; first: can't update \\u003cx\\u003e \\u0026 \\\"y\\\""
           "\\n\\u2028"),
       {12, 12, true,
        "1 failure; first: can't update <x> & \"y\"\n\xe2\x80\xa8",
        "update sys app", ""}},
      {"other order, white space, members unknown and missing",
       " {\n\"step\": \"s\", \"error\" :\"\", \"complete\": 1,\n"
       "\"total\": 9223372036854775807, \"now\": 0, \"extra\": [1, {}]}\n",
       {0, INT64_MAX, true, "", "s", ""}},
      {"bytes that are not UTF-8",
       "{\"now\":1,\"total\":2,\"complete\":0,\"error\":\"x\xff\xc0\xafy\","
       "\"step\":\"\xe9t\xe9\"}",
       {1, 2, false, "x" + kBad + kBad + kBad + "y", kBad + "t" + kBad, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Progress> got = ParseProgress(c.text);
    // Stops before the dereference below, which would be undefined on an empty optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// A follower may read the file at a bad moment or find something else there, so half a document
// must give nothing rather than default values. Numbers must be plain, non-negative integers: 1.5,
// 1e1 and -1 are refused, and so is 18446744073709551615, which fits 64 bits unsigned but not
// int64_t. In the row that turns now into a string, offset 7 is the digit right after {"now": in
// the text Doc builds.
TEST(ParseProgress, RefusesWhatIsNoWholeDocument) {
  const std::string whole = Doc(3, 12, 0);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"partly written", whole.substr(0, whole.size() / 2)},
      {"all but the last brace", whole.substr(0, whole.size() - 1)},
      {"two documents", whole + whole},
      {"followed by text", whole + "x"},
      {"not JSON", "hello"},
      {"an array", "[" + whole + "]"},
      {"a number", "3"},
      {"null", "null"},
      {"now missing", R"({"total":1,"complete":0,"error":"","step":""})"},
      {"total missing", R"({"now":1,"complete":0,"error":"","step":""})"},
      {"complete missing", R"({"now":1,"total":1,"error":"","step":""})"},
      {"error missing", R"({"now":1,"total":1,"complete":0,"step":""})"},
      {"step missing", R"({"now":1,"total":1,"complete":0,"error":""})"},
      {"now a string", Doc(0, 1, 0).replace(7, 1, "\"0\"")},
      {"now fractional",
       R"({"now":1.5,"total":2,"complete":0,"error":"","step":""})"},
      {"now in exponent form",
       R"({"now":1e1,"total":20,"complete":0,"error":"","step":""})"},
      {"now negative",
       R"({"now":-1,"total":2,"complete":0,"error":"","step":""})"},
      {"total beyond 64 bits",
       R"({"now":1,"total":18446744073709551615,"complete":0,"error":"",)"
       R"("step":""})"},
      {"total an object",
       R"({"now":1,"total":{},"complete":0,"error":"","step":""})"},
      {"complete 2", Doc(1, 1, 2)},
      {"complete a boolean",
       R"({"now":1,"total":1,"complete":true,"error":"","step":""})"},
      {"error a number",
       R"({"now":1,"total":1,"complete":1,"error":3,"step":""})"},
      {"step null",
       R"({"now":1,"total":1,"complete":1,"error":"","step":null})"},
      {"bad escape", Doc(1, 1, 0, "\\x41")},
      {"raw newline in a string", Doc(1, 1, 0, "a\nb")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseProgress(c.text), std::nullopt) << c.text;
  }
}

// After a bad byte, checking resumes at the next one, so a cut sequence does not swallow what
// follows: \xe2\x82z gives two marks and keeps the z. The last row passes a length because a
// string built from a bare literal would end at the NUL.
TEST(ValidUtf8, ReplacesEveryByteOutsideAValidCharacter) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\x80z", "a" + kBad + "z"},
      {"\xc0\xaf", kBad + kBad},                        // overlong "/"
      {"\xe0\x80\x80", kBad + kBad + kBad},             // overlong NUL
      {"\xed\xa0\x80", kBad + kBad + kBad},             // a surrogate
      {"\xf4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"\xf5\x80", kBad + kBad},
      {"\xe2\x82", kBad + kBad},  // cut short at the end
      {"\xe2\x82z", kBad + kBad + "z"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.want);
  }
}

// One "?" stands for one control character, not one byte: U+0085, written \xc2\x85, gives a single
// mark, while U+00A0, just past that control range, is kept. Of an escape sequence only the ESC
// goes, which leaves its remaining text harmlessly visible, as in "?[2J".
TEST(Printable, ReplacesControlCharactersOnly) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\tb\nc\rd", "a?b?c?d"},
      {"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
      {"del\x7f", "del?"},
      {"next\xc2\x85line csi\xc2\x9b", "next?line csi?"},
      {"nbsp\xc2\xa0 \xc3\xa9t\xc3\xa9", "nbsp\xc2\xa0 \xc3\xa9t\xc3\xa9"},
      {std::string("nul\0", 4), "nul?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printable(c.in), c.want);
  }
}

// Both values round down, so 100 is not shown early: 999 of 1000 gives 99 and nine of ten cells. A
// total of 0 must not be divided by; it counts as 0 percent until the run is complete, then as
// 100. With now beyond the total, as in 12 of 10, the result stays at 100. The INT64_MAX row would
// overflow if now were simply multiplied by 100 in 64 bits.
TEST(PercentAndBar, Table) {
  const struct {
    int64_t now, total;
    bool complete;
    int percent;
    const char* bar;
  } cases[] = {
      {0, 0, false, 0, "[..........]"},
      {0, 0, true, 100, "[##########]"},
      {0, 10, false, 0, "[..........]"},
      {1, 3, false, 33, "[###.......]"},
      {5, 10, false, 50, "[#####.....]"},
      {999, 1000, false, 99, "[#########.]"},
      {1000, 1000, false, 100, "[##########]"},
      {12, 10, true, 100, "[##########]"},
      {INT64_MAX - 1, INT64_MAX, false, 99, "[#########.]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + "/" + std::to_string(c.total));
    Progress p{c.now, c.total, c.complete, "", "", ""};
    EXPECT_EQ(Percent(p), c.percent);
    EXPECT_EQ(Bar(p, 10), c.bar);
  }
}

// The pace is the growth of now divided by the time from the oldest change still counted to the
// moment of asking, so it sinks while nothing changes: 100 files in 1 s give 100, asked again at 2
// s they give 50. Under a second of history gives no pace. In the window row, 6000 at 10 s to 8000
// at 20 s gives 200; counting from the start would give 400. A now that falls, 900 to 5, means
// another run and starts the history afresh: (205 - 5) / 2 s = 100.
TEST(RateMeter, PaceFromTheChangesOfTheLastWindow) {
  const struct {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> changes;  // (t_ms, now)
    int64_t at_ms;
    std::optional<double> want;
  } cases[] = {
      {"nothing seen", {}, 5000, std::nullopt},
      {"one document", {{0, 40}}, 5000, std::nullopt},
      {"a moment apart", {{0, 0}, {500, 50}}, 900, std::nullopt},
      {"a second apart", {{0, 0}, {1000, 100}}, 1000, 100.0},
      {"no change since", {{0, 0}, {1000, 100}}, 2000, 50.0},
      {"the same now again", {{0, 0}, {1000, 100}, {1500, 100}}, 1000, 100.0},
      {"stopped for a window", {{0, 0}, {1000, 100}}, 11001, std::nullopt},
      {"older changes leave the window",
       {{0, 0}, {5000, 5000}, {10000, 6000}, {15000, 7000}, {20000, 8000}},
       20000,
       200.0},
      {"another run began",
       {{0, 0}, {1000, 900}, {2000, 5}},
       3000,
       std::nullopt},
      {"another run goes on",
       {{0, 0}, {1000, 900}, {2000, 5}, {4000, 205}},
       4000,
       100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateMeter meter;
    for (auto [t, now] : c.changes) {
      meter.Add(t, now);
    }
    EXPECT_EQ(meter.PerSecond(c.at_ms), c.want);
  }
}

// Time left rounds up: 1000 files at 9.96 a second take 100.4 s, shown as 1:41, and a third of a
// second shows as 0:01. No pace or a pace of zero gives "--", and so does 100 hours or more;
// 359999 s is the last that fits, 99:59:59. Nothing left to do is 0:00, even when now has passed
// the total. A pace has one decimal only while it shows below 10, so 9.96 reads "10" and not
// "10.0".
TEST(RateTextAndTimeLeft, Table) {
  const struct {
    int64_t now, total;
    std::optional<double> rate;
    const char* rate_text;
    const char* left;
  } cases[] = {
      {0, 100, std::nullopt, "-- files/s", "--"},
      {0, 100, 0.0, "0.0 files/s", "--"},
      {0, 100, 10.0, "10 files/s", "0:10"},
      {0, 0, 10.0, "10 files/s", "0:00"},
      {7, 7, 2.54, "2.5 files/s", "0:00"},
      {9, 7, 2.0, "2.0 files/s", "0:00"},
      {2, 3, 3.0, "3.0 files/s", "0:01"},
      {0, 1000, 9.96, "10 files/s", "1:41"},
      {0, 3725, 1.0, "1.0 files/s", "1:02:05"},
      {0, 359999, 1.0, "1.0 files/s", "99:59:59"},
      {0, 360000, 1.0, "1.0 files/s", "--"},
      {0, INT64_MAX, 312.4, "312 files/s", "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + "/" + std::to_string(c.total));
    Progress p{c.now, c.total, false, "", "", ""};
    EXPECT_EQ(RateText(c.rate), c.rate_text);
    EXPECT_EQ(TimeLeft(p, c.rate), c.left);
  }
}

TEST(TerminalLine, ShowsEveryItemAndNeverReachesTheLastColumn) {
  // Plain ASCII, so its size in bytes is also its width in columns; the row that cuts between
  // characters builds its column count on that.
  const std::string start = "[....................]   0%  0/0  ";
  const struct {
    // The line takes at most columns - 1 characters: 6 columns leave five, "[....". In the cut row
    // two places remain after start, and two of the four two-byte letters fill them, so width is
    // counted in characters and not bytes. In the first row 1000/2740 is 36.4 percent and 7.2 of
    // 20 cells, and 1740 files at 312.4 a second take 5.6 s, shown as 0:06. The error text of the
    // final row is not part of this line.
    const char* name;
    Progress p;
    std::optional<double> rate;
    size_t columns;
    std::string want;
  } cases[] = {
      {"mirror",
       {1000, 2740, false, "", "update sys app", ""},
       312.4,
       100,
       "[#######.............]  36%  1000/2740  update sys app  312 files/s  "
       "0:06 left"},
      {"final",
       {2740, 2740, true, "3 failures", "update sys app", ""},
       312.4,
       100,
       "[####################] 100%  2740/2740  update sys app  312 files/s  "
       "0:00 left"},
      {"nothing known yet",
       {0, 0, false, "", "", ""},
       std::nullopt,
       100,
       start + "-- files/s  -- left"},
      {"a step that would steer the terminal",
       {0, 0, false, "", "a\x1b[2Jb", ""},
       std::nullopt,
       100,
       start + "a?[2Jb  -- files/s  -- left"},
      {"cut between characters, never inside one",
       {0, 0, false, "", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},
       std::nullopt,
       start.size() + 3,
       start + "\xc3\xa9\xc3\xa9"},
      {"a narrow terminal", {0, 0, false, "", "", ""}, std::nullopt, 6, "[...."},
      {"no columns", {0, 0, false, "", "", ""}, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalLine(c.p, c.rate, c.columns), c.want);
  }
}

// While a hook holds the run, the line names it and how long it has run,
// in place of the pace and the time left.
TEST(HookText, NamesTheHookAndItsSeconds) {
  // The rows are asked at second 1012, so "since 1000" gives 12 s. A start later than that, as
  // after the clock was set back, gives 0 and not a negative time. An empty result means no hook
  // text: the step lacks the "exec " prefix or a name after it, or the description has no whole
  // number.
  const struct {
    const char* step;
    const char* description;
    std::string want;
  } cases[] = {
      {"exec install.sh", "since 1000", "running install.sh, 12 s"},
      {"exec makeinstall", "since 1012", "running makeinstall, 0 s"},
      {"exec install.sh", "since 2000", "running install.sh, 0 s"},  // clock
      {"exec install.sh", "since 10x", ""},
      {"exec install.sh", "", ""},
      {"exec ", "since 1000", ""},
      {"update sys app", "since 1000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.description);
    Progress p{3, 12, false, "", c.step, c.description};
    EXPECT_EQ(HookText(p, 1012), c.want);
  }
  Progress hook{3, 12, false, "", "exec install.sh", "since 1000"};
  // A pace is passed in on purpose, to show that the hook's text wins over it. The last argument
  // is the current time in the same seconds as the description's.
  EXPECT_EQ(TerminalLine(hook, 312.4, 100, 1012),
            "[#####...............]  25%  3/12  running install.sh, 12 s");
}

// An empty step keeps its tab, so an error stays the fourth field, as in the last row. Tabs and
// newlines inside the error become "?", since they would otherwise split the field or the line for
// whoever reads it by fields.
TEST(PlainLine, TabSeparatedFieldsAndTheErrorWhenSet) {
  const struct {
    Progress p;
    std::string want;
  } cases[] = {
      {{3, 12, false, "", "update sys app", ""}, "3/12\t25%\tupdate sys app"},
      {{0, 12, false, "", "clean base space", ""}, "0/12\t0%\tclean base space"},
      {{12, 12, true, "1 failure; first: can't update a\tb\nc",
        "update sys app", ""},
       "12/12\t100%\tupdate sys app\t1 failure; first: can't update a?b?c"},
      {{0, 5, false, "open /opt/pkg/demo/kill_list: is a directory", "", ""},
       "0/5\t0%\t\topen /opt/pkg/demo/kill_list: is a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlainLine(c.p), c.want);
  }
}

// An error gives 3 whether or not the run is complete, so it is weighed before completeness.
// Without one, 0 needs a complete document; a missing or an unfinished one gives 1.
TEST(ExitStatus, Table) {
  const struct {
    const char* name;
    std::optional<Progress> last;
    int want;
  } cases[] = {
      {"no document", std::nullopt, 1},
      {"complete", Progress{5, 5, true, "", "update sys app", ""}, 0},
      {"complete with failures", Progress{5, 5, true, "1 failure", "s", ""}, 3},
      {"fatal stop", Progress{0, 5, false, "lock: x", "", ""}, 3},
      {"stopped without a word", Progress{2, 5, false, "", "s", ""}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExitStatus(c.last), c.want);
  }
}

// One look of a follower: the progress file and the lock as the look finds
// them (locked nothing: it cannot be told). written_then is what a run
// writes, if anything, between the first read and the question about the
// lock: its last document before it ends.
struct LookAt {
  int64_t t_ms;
  std::optional<std::string> file;
  std::optional<bool> locked;
  std::optional<std::string> written_then = std::nullopt;
};

// A scripted watch: what the follower finds at successive looks, and the state it must be in after
// the last of them.
struct FollowCase {
  const char* name;
  // Limits only the wait for a first document; once one was seen, a run may stay silent for
  // longer, as the row with an hour between looks and a wait of 0 shows.
  int64_t wait_ms;
  std::vector<LookAt> looks;
  // The look after which the watch ends, counted from 0, and its status.
  size_t ends_after;
  int status;
  // The last document's plain line at the end ("" for none).
  std::string last;
  Ending why = Ending::run_ended;
  // Whether the lock was asked about before any document was seen.
  bool asked_early = false;
};

// While the wait lasts and no document was read, the follower goes on without asking about the
// lock; at 1000 of 1000 ms it gives up, at 999 not yet. Once it has a document, a held lock keeps
// it going even past a complete one, because a later step can still fail and rewrite it. A free
// lock ends the watch with the status of the last good document, and a lock that cannot be told
// ends it too.
TEST(Follower, EndsOnlyWhenNoRunHoldsTheLockOrNoDocumentCame) {
  const std::string clean = Doc(0, 12, 0, "", "clean base space");
  const std::string mirror = Doc(5, 12, 0);
  const std::string final_doc = Doc(12, 12, 1);
  const std::string failed_restore =
      Doc(12, 12, 1, "1 failure; first: can't restore x");
  // Cut inside the object, so it does not parse; it neither counts as a first document nor
  // displaces one seen earlier.
  const std::string partial = mirror.substr(0, 20);
  const FollowCase cases[] = {
      {"no file within the wait",
       1000,
       {{0, std::nullopt, true},
        {500, partial, true},
        {999, std::nullopt, true},
        {1000, std::nullopt, true}},
       3,
       1,
       "",
       Ending::no_document},
      {"no time to wait",
       0,
       {{0, std::nullopt, false}},
       0,
       1,
       "",
       Ending::no_document},
      {"a lock that cannot be looked at",
       30000,
       {{0, std::nullopt, std::nullopt}, {100, mirror, std::nullopt}},
       1,
       1,
       "5/12\t41%\tupdate sys app",
       Ending::lock_unknown},
      {"a complete run followed to its end",
       30000,
       {{0, std::nullopt, false},
        {100, clean, true},
        {200, mirror, true},
        {300, final_doc, true},
        {400, final_doc, true},
        {500, final_doc, false}},
       5,
       0,
       "12/12\t100%\tupdate sys app"},
      {"the restore fails after the final document",
       30000,
       {{0, clean, true},
        {100, final_doc, true},
        {200, final_doc, false, failed_restore}},
       2,
       3,
       "12/12\t100%\tupdate sys app\t1 failure; first: can't restore x"},
      {"a run killed halfway",
       30000,
       {{0, clean, true}, {100, mirror, true}, {200, mirror, false}},
       2,
       1,
       "5/12\t41%\tupdate sys app"},
      {"a fatal stop's last word",
       30000,
       {{0, std::nullopt, true},
        {100, std::nullopt, true},
        {200, Doc(0, 12, 0, "lock: x", ""), false}},
       2,
       3,
       "0/12\t0%\t\tlock: x"},
      {"a document left by an earlier run ends the watch at once",
       30000,
       {{0, mirror, false}},
       0,
       1,
       "5/12\t41%\tupdate sys app"},
      {"an earlier run's complete document",
       30000,
       {{0, final_doc, false}},
       0,
       0,
       "12/12\t100%\tupdate sys app"},
      {"a partial file is passed over",
       30000,
       {{0, partial, true},
        {100, mirror, true},
        {200, partial, true},
        {300, "{}", true},
        {400, partial, false}},
       4,
       1,
       "5/12\t41%\tupdate sys app"},
      {"a file that vanishes while the run goes on",
       1000,
       {{0, mirror, true},
        {100, std::nullopt, true},
        {5000, std::nullopt, true},
        {5100, final_doc, false}},
       3,
       0,
       "12/12\t100%\tupdate sys app"},
      {"a run that holds the lock long after its last change",
       0,
       {{0, mirror, true},
        {3'600'000, mirror, true},
        {3'600'100, final_doc, false}},
       2,
       0,
       "12/12\t100%\tupdate sys app"},
  };
  for (const FollowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Follower follower(c.wait_ms);
    bool asked_early = false;
    for (size_t i = 0; i < c.looks.size(); ++i) {
      SCOPED_TRACE("look " + std::to_string(i));
      const LookAt& look = c.looks[i];
      // A copy the lock callback can overwrite. The reading callback refers to the same variable,
      // so a second read within the look sees what the run wrote in between. The failed restore
      // needs this: the first read finds the clean final document, and only a read after the lock
      // proved free finds the error and gives 3 instead of 0.
      std::optional<std::string> file = look.file;
      follower.Look(
          look.t_ms, [&] { return file; },
          [&] {
            // last() is still empty here if the lock is asked about too soon. A document read in
            // this very look must already be stored by now, as with the fatal stop, whose only
            // document appears in its closing look.
            asked_early = asked_early || !follower.last();
            if (look.written_then) {
              file = look.written_then;
            }
            return look.locked;
          });
      if (i < c.ends_after) {
        // Catches a watch that ends too early; the checks after the loop catch one that ends too
        // late or for another reason.
        ASSERT_EQ(follower.ended(), std::nullopt);
      }
    }
    EXPECT_EQ(follower.ended(), c.status);
    EXPECT_EQ(follower.last() ? PlainLine(*follower.last()) : "", c.last);
    EXPECT_EQ(follower.why(), c.why);
    EXPECT_EQ(asked_early, c.asked_early);
  }
}

TEST(Follower, TellsWhenTheDocumentChanged) {
  const std::string mirror = Doc(5, 12, 0);
  Follower follower(1000);
  // Look returns whether the document changed. The lock is always held here, so the watch cannot
  // end between the steps.
  auto look = [&](int64_t t, std::optional<std::string> text) {
    return follower.Look(
        t, [&] { return text; }, [] { return true; });
  };
  EXPECT_FALSE(look(0, std::nullopt));
  EXPECT_TRUE(look(100, mirror));
  EXPECT_FALSE(look(200, mirror));
  // Another member, not shown, changed: the same document for watch.
  EXPECT_FALSE(look(300, std::string(mirror).replace(
                             mirror.find("\"reboot\":0"), 10, "\"reboot\":1")));
  EXPECT_FALSE(look(400, "garbage"));
  // Now grew from 5 at 100 ms to 105 at 1100 ms, 100 files in one second. The looks in between,
  // with an unchanged document or garbage, must leave the pace untouched.
  EXPECT_TRUE(look(1100, Doc(105, 112, 0)));
  EXPECT_EQ(follower.PerSecond(1100), 100.0);
}

}  // namespace
}  // namespace appctl
