// What the installer prints and leaves behind, built the way a case expects
// it: the progress documents, the tree mirror's lines, the names of
// temporary copies, and the checks of how a run ended.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system/sandbox_case.h"
#include "system/sandbox_status.h"

namespace systest {

// The package directory of a case's default application, demo.
inline const std::string kPkg = "/opt/pkg/demo";
// demo's install record and the archive of its saved configuration.
inline const std::string kRecord = "/usr/local/uninstall/demo";
inline const std::string kArchive = "/var/lib/installapp/app-config-demo.bz2";
// The last line of a run that completed.
inline const std::string kComplete = "install complete!!!\n";
// The exit status of a run that finished with failures.
inline constexpr int kExitFailures = 3;

// Checks that a run ended by itself with want_exit (0, or kExitFailures for
// a run that reports failures) and wrote nothing on standard error.
void ExpectFinished(const RunResult& r, int want_exit = 0);

// Checks a fatal stop's message: "YYYY/MM/DD hh:mm:ss text\n".
void ExpectFatalMessage(const std::string& err, const std::string& text);

// A progress document as the progress file holds it, without the " \n" a
// run prints after it; error is the plain text of its "error".
std::string Doc(long now, long total, int complete, const std::string& step,
                const std::string& error = "");
// text as a JSON string's content, written the way the installer writes it.
std::string JsonText(const std::string& text);
// The "error" of a run that finished with failures.
std::string Failures(int count, const std::string& first);
// The document of the cleaning phase, of the mirror after now files, and
// the final one.
std::string CleanDoc(long total);
std::string MirrorDoc(long now, long total);
std::string FinalDoc(long total, const std::string& error = "");
// The same documents as a run prints them: followed by " \n".
std::string CleanDocLine(long total);
std::string MirrorDocLine(long now, long total);
std::string FinalDocLine(long total, const std::string& error = "");

// The mirror's lines for the system path dst, whose package entry is dst
// below pkg. A copy line names the temporary copy "<dst>-<time>", as
// Normalise leaves it.
std::string Copied(const std::string& dst);
std::string CopyFailed(const std::string& dst);
std::string Updated(const std::string& dst, const std::string& pkg = kPkg);
std::string Refused(const std::string& dst, const std::string& pkg = kPkg);
// The mirror's lines for a link at dst holding text.
std::string Linked(const std::string& text, const std::string& dst);
std::string LinkRefused(const std::string& text, const std::string& dst);

// out with each temporary name's fourteen-digit timestamp read as "<time>".
std::string Normalise(const std::string& out);

// Whether path's last element is a temporary copy's name: a name followed
// by "-" and fourteen digits.
bool LooksLikeTemp(const std::string& path);

// Splits the output of runs started with WithStatusLine at the first status
// line "=== <status>\n": what came before that line and what came after it;
// nothing when the output holds no such line.
std::optional<std::pair<std::string, std::string>> SplitAtStatusLine(
    const std::string& out, int status);

// Bytes that a failure message can show: anything outside printable ASCII,
// and the backslash, as \xNN.
std::string Printable(const std::string& s);

// A line without its "\n".
std::string Line(const std::string& with_newline);

// How many lines of text begin with prefix.
size_t CountLinesStartingWith(const std::string& text,
                              const std::string& prefix);

// The last n lines of text (found in its last 64 KiB), each without its
// "\n".
std::vector<std::string> LastLines(const std::string& text, size_t n);

}  // namespace systest
