// The findings about the package's own files: its directory, its lists, its
// hooks and the installer, as the installer checks them before it changes
// anything.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "apputil/apputil.h"
#include "apputil/trust.h"
#include "check.h"

namespace {

// The hook's "#!" line, when it has one that the kernel would have to
// follow: nothing when the hook has none (the shell then runs it itself).
std::optional<std::string> interpreter_line(const std::string& path) {
  auto fd = apputil::OpenRegular(path);
  if (!fd) {
    return std::nullopt;
  }
  // The buffer bounds how much of the hook is read: a "#!" line longer than 256 bytes is judged by
  // its beginning alone.
  std::array<char, 256> buf{};
  auto got = apputil::PreadFull(fd->get(), buf.data(), buf.size(), 0, path);
  // The length test comes first because the view below takes *got - 2 bytes, which would wrap
  // around for a file of zero or one byte.
  if (!got || *got < 2 || buf[0] != '#' || buf[1] != '!') {
    return std::nullopt;
  }
  // From "#!/bin/sh -e\n" this leaves "/bin/sh -e". With no newline in the bytes read, find()
  // gives npos and substr() keeps all of them.
  std::string_view head(buf.data() + 2, *got - 2);
  return std::string(head.substr(0, head.find('\n')));
}

// Why a hook with this "#!" line cannot start, or "".
std::string interpreter_problem(const std::string& line) {
  // Tested before the name is cut out: only space and tab end the name below, so "/bin/sh\r" would
  // keep its carriage return and be reported merely as a program that cannot be run.
  if (line.ends_with('\r')) {
    return "its \"#!\" line ends in a carriage return, which the system "
           "takes as part of the interpreter's name";
  }
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) {
    return "its \"#!\" line names no interpreter";
  }
  // For " /bin/sh -e", start is 1 and the next blank is at 8, so 7 characters are taken. Without a
  // later blank the count is huge and substr() stops at the line's end.
  std::string program =
      line.substr(start, line.find_first_of(" \t", start) - start);
  if (!program.starts_with('/')) {
    return "its \"#!\" line names " + program +
           ", not an absolute path: the system cannot start it";
  }
  if (::access(program.c_str(), X_OK) != 0) {
    return "its \"#!\" line names " + program +
           ", which this machine cannot run: " + apputil::ErrorReason(errno);
  }
  return "";
}

// Decides how far check_part goes: a list need only be a regular file, the installer must also be
// executable, and a hook's "#!" line is examined as well.
enum class Part { list, hook, installer };

void check_part(const std::string& dir, const std::string& name, Part part,
                std::vector<Finding>& out) {
  const std::string path = apputil::JoinPath(dir, name);
  struct stat st {};
  // lstat, not stat, so that a link is seen as itself. An absent part is no finding.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      out.push_back(
          {name, "cannot be examined: " + apputil::ErrorReason(errno)});
    }
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    out.push_back({name,
                   "is a symbolic link: the seal would cover its text, not "
                   "the file the run reads"});
    return;
  }
  // No return here: a part that fails this test can still get a second finding below for its type
  // or mode.
  if (const char* why = apputil::UntrustedPackagePart(
          st, ::geteuid(), apputil::PackagePart::package)) {
    out.push_back(
        {name, std::string(why) + ": the installer refuses the package"});
  }
  if (!S_ISREG(st.st_mode)) {
    out.push_back({name, part == Part::list
                             ? "is no regular file: the run stops on it"
                             : "is no regular file: it cannot run"});
    return;
  }
  if (part == Part::list) {
    return;
  }
  if ((st.st_mode & 0111) == 0) {
    out.push_back({name, "is not executable: it cannot run"});
    return;
  }
  if (part == Part::hook) {
    if (auto line = interpreter_line(path)) {
      if (std::string why = interpreter_problem(*line); !why.empty()) {
        out.push_back({name, why});
      }
    }
  }
}

}  // namespace

// stat follows links, so a link to a directory counts as a package here.
bool is_package(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<Finding> check_own_files(const std::string& dir) {
  std::vector<Finding> out;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (const char* why = apputil::UntrustedPackagePart(
            st, ::geteuid(), apputil::PackagePart::package)) {
      out.push_back(
          {".", std::string(why) + ": the installer refuses the package"});
    }
  }
  check_part(dir, kInstallerName, Part::installer, out);
  for (const char* name : kListNames) {
    check_part(dir, name, Part::list, out);
  }
  for (const char* name : kHookNames) {
    check_part(dir, name, Part::hook, out);
  }
  return out;
}
