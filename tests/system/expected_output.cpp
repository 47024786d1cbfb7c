#include "system/expected_output.h"

#include <algorithm>
#include <regex>

namespace systest {

std::string Doc(long now, long total, int complete, const std::string& step,
                const std::string& error) {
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
  return std::regex_replace(out, std::regex("-[0-9]{14} to "), "-<time> to ");
}

// Checked byte by byte rather than with a pattern, so that a name holding a
// newline, which a pattern's "." would not match, still counts.
bool LooksLikeTemp(const std::string& path) {
  constexpr size_t kStamp = 15;  // "-" and fourteen digits
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.size() <= kStamp || name[name.size() - kStamp] != '-') {
    return false;
  }
  return std::all_of(name.end() - kStamp + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> TempLeftovers(const SandboxCase& box) {
  std::vector<std::string> found;
  for (const std::string& path : box.UpperPaths()) {
    if (LooksLikeTemp(path)) {
      found.push_back(path);
    }
  }
  return found;
}

}  // namespace systest
