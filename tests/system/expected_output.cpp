/*
 * Builds the text a run should print or save and checks what it did, mostly as plain string
 * functions without shared state. Doc is the base of the progress documents: the phase helpers fix
 * its step and completion arguments, and the Line variants append the space and newline that
 * follow a printed document. Expected copy lines carry a literal "<time>", so real output has to
 * pass through Normalise before it is compared with them.
 */
#include "system/expected_output.h"

#include <algorithm>
#include <cstdio>
#include <regex>

namespace systest {

std::string Doc(long now, long total, int complete, const std::string& step,
                const std::string& error) {
  // Only error is escaped; step goes in as it stands, so it must not hold characters that JSON or
  // the installer would escape.
  return "{\"now\":" + std::to_string(now) +
         ",\"total\":" + std::to_string(total) +
         ",\"complete\":" + std::to_string(complete) +
         ",\"reboot\":0,\"error\":\"" + JsonText(error) + "\",\"step\":\"" +
         step + "\",\"description\":\"\"}";
}

std::string JsonText(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Failures(int count, const std::string& first) {
  return std::to_string(count) + (count == 1 ? " failure" : " failures") +
         "; first: " + first;
}

std::string CleanDoc(long total) {
  return Doc(0, total, 0, "clean base space");
}
std::string MirrorDoc(long now, long total) {
  return Doc(now, total, 0, "update sys app");
}
std::string FinalDoc(long total, const std::string& error) {
  // The count is set to the total even when error reports failures, unlike the mirror documents,
  // which count only the files that succeeded.
  return Doc(total, total, 1, "update sys app", error);
}

std::string CleanDocLine(long total) { return CleanDoc(total) + " \n"; }
std::string MirrorDocLine(long now, long total) {
  return MirrorDoc(now, total) + " \n";
}
std::string FinalDocLine(long total, const std::string& error) {
  return FinalDoc(total, error) + " \n";
}

std::string Copied(const std::string& dst) {
  return "[OK]: safe copy " + dst + "-<time> to " + dst + "\n";
}
std::string CopyFailed(const std::string& dst) {
  return "[Failed]: safe copy " + dst + "-<time> to " + dst + "\n";
}
std::string Updated(const std::string& dst, const std::string& pkg) {
  return "[OK] update " + pkg + dst + " -> " + dst + "\n";
}
std::string Refused(const std::string& dst, const std::string& pkg) {
  return "[Error] can't update " + pkg + dst + " -> " + dst + "\n";
}
std::string Linked(const std::string& text, const std::string& dst) {
  return "[OK] linked " + text + " -> " + dst + "\n";
}
std::string LinkRefused(const std::string& text, const std::string& dst) {
  return "[Error] can't link " + text + " -> " + dst + "\n";
}

std::string Normalise(const std::string& out) {
  // The trailing " to " ties the match to copy lines, so "x-20240102030405 to x" becomes "x-<time>
  // to x" while the same digits elsewhere stay.
  return std::regex_replace(out, std::regex("-[0-9]{14} to "), "-<time> to ");
}

// Checked byte by byte rather than with a pattern, so that a name holding a
// newline, which a pattern's "." would not match, still counts.
bool LooksLikeTemp(const std::string& path) {
  constexpr size_t kStamp = 15;  // "-" and fourteen digits
  std::string name = path.substr(path.rfind('/') + 1);
  // At least one character must precede the dash: "f-20240102030405" has 16 and passes, the bare
  // 15-character stamp does not. The size test also keeps the index from wrapping.
  if (name.size() <= kStamp || name[name.size() - kStamp] != '-') {
    return false;
  }
  return std::all_of(name.end() - kStamp + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

void ExpectFinished(const RunResult& r, int want_exit) {
  EXPECT_NE(r.exit, kSandboxTimedOut) << "the run hung\n" << r.err;
  EXPECT_EQ(r.exit, want_exit) << r.err;
  EXPECT_EQ(r.err, "");
}

void ExpectFatalMessage(const std::string& err, const std::string& text) {
  constexpr size_t kStampLen = 20;
  // A fatal assertion leaves only this helper, before substr could throw on a short message; the
  // calling test carries on.
  ASSERT_GT(err.size(), kStampLen) << err;
  EXPECT_TRUE(LineMatches(err.substr(0, kStampLen),
                          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))
      << err;
  EXPECT_EQ(err.substr(kStampLen), text + "\n");
}

std::optional<std::pair<std::string, std::string>> SplitAtStatusLine(
    const std::string& out, int status) {
  const std::string line = "=== " + std::to_string(status) + "\n";
  const size_t at = out.find(line);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::pair(out.substr(0, at), out.substr(at + line.size()));
}

std::string Printable(const std::string& s) {
  std::string out;
  // Unsigned, so that byte 0xff prints as \xff rather than as a sign-extended negative int.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  }
  return out;
}

std::string Line(const std::string& with_newline) {
  return with_newline.substr(0, with_newline.size() - 1);
}

size_t CountLinesStartingWith(const std::string& text,
                              const std::string& prefix) {
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, prefix.size(), prefix) == 0) {
      ++count;
    }
    size_t nl = text.find('\n', at);
    // A last line without a newline still counts, and empty text gives zero.
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return count;
}

std::vector<std::string> LastLines(const std::string& text, size_t n) {
  // The tail may start in the middle of a line, so the first element can be a fragment when it
  // holds n lines or fewer.
  std::vector<std::string> lines = SplitLines(
      text.substr(text.size() - std::min(text.size(), size_t{1} << 16)));
  if (lines.size() > n) {
    lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  }
  return lines;
}

}  // namespace systest
