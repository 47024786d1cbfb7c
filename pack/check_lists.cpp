// The findings about the lines of the package's lists: what the run refuses
// or ignores, and what names nothing.
#include <sys/stat.h>

#include <set>
#include <string_view>

#include "apputil/apputil.h"
#include "apputil/own_files.h"
#include "check.h"

namespace {

using apputil::EncodeName;

// What the run does with a path a list names.
enum class Use { remove, save };

class ListChecker {
 public:
  ListChecker(const std::string& dir, const std::string& app)
      : dir_(dir),
        own_(apputil::OwnFiles(apputil::StatePlaces{}, app)),
        state_dirs_(apputil::StatePlaces{}) {}

  // Hands each line short enough for the run to take to on_line; a longer
  // one is a finding (what the run does with it is why_long).
  template <typename OnLine>
  void for_each_line(const char* list, const char* why_long, OnLine on_line) {
    list_ = list;
    const std::string path = apputil::JoinPath(dir_, list);
    // A list that is a link or no regular file is a finding of its own, and
    // is not read: it could lead to a device that never ends. One that
    // cannot be read is a finding of its own file too.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return;
    }
    std::ignore =
        apputil::ReadWholeLines(path, [&](const apputil::WholeLine& l) {
          line_ = l.number;
          if (l.too_long) {
            add("is longer than " + std::to_string(apputil::kLinePiece) +
                " bytes: " + why_long);
            return;
          }
          on_line(l.text);
        });
  }

  void add(const std::string& why) {
    out_.push_back(
        {std::string(list_) + " line " + std::to_string(line_), why});
  }

  // Why the run refuses to remove or save path (absolute), or "".
  std::string refusal(const std::string& path, Use use) const {
    const std::string cleaned = apputil::CleanPath(path);
    if (cleaned == "/" || own_.Holds(cleaned, nullptr) ||
        state_dirs_.Reaches(cleaned) ||
        (use == Use::save && state_dirs_.Holds(cleaned))) {
      return "it reaches the installer's own state";
    }
    return "";
  }

  // A path as a list names it: findings for what the run refuses to take,
  // or takes otherwise than the maker may think.
  void check_path(std::string_view entry, Use use) {
    const char* what = use == Use::save ? "save" : "remove";
    const std::string shown = EncodeName(entry);
    const std::string path(entry);
    if (apputil::Climbs(path)) {
      add(shown + " climbs with \"..\": the run refuses to " + what + " it");
    } else if (!path.starts_with('/')) {
      add(shown +
          " is relative: the run takes it against the directory the "
          "installer is started in");
    } else if (std::string why = refusal(path, use); !why.empty()) {
      add(shown + ": the run refuses to " + what + " it: " + why);
    }
  }

  std::vector<Finding> take() { return std::move(out_); }

 private:
  std::string dir_;
  apputil::OwnFileSet own_;
  apputil::StateDirs state_dirs_;
  const char* list_ = "";
  size_t line_ = 0;
  std::vector<Finding> out_;
};

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

std::vector<Finding> check_lists(const std::string& dir, const std::string& app,
                                 const std::set<std::string>& installed) {
  ListChecker c(dir, app);
  c.for_each_line("kill_list", "the run ignores it", [&](std::string_view l) {
    if (!l.empty() && blank(l)) {
      c.add("is blank: it names no program");
    }
  });
  c.for_each_line("back_list", "the run ignores it", [&](std::string_view l) {
    if (apputil::TrimSpace(l).empty()) {
      return;
    }
    for (const std::string& word : apputil::SplitBlanks(l)) {
      c.check_path(word, Use::save);
    }
  });
  std::set<std::string> removed;
  c.for_each_line("remove_list", "the run ignores it", [&](std::string_view l) {
    if (l.empty()) {
      return;
    }
    if (apputil::TrimSpace(l).empty()) {
      c.add("is blank: it names nothing, yet the run tries to remove it");
      return;
    }
    if (apputil::TrimSpace(l) != l) {
      c.add(EncodeName(l) +
            " begins or ends with blanks, which the run takes as part of "
            "the path");
    }
    removed.emplace(l);
    const std::string cleaned = apputil::CleanPath(l);
    if (cleaned == "." && !apputil::Climbs(l)) {
      c.add(EncodeName(l) + ": the run refuses to remove it");
      return;
    }
    c.check_path(l, Use::remove);
  });
  c.for_each_line("skip_list", "the run takes it in pieces of that size",
                  [&](std::string_view l) {
                    std::string entry(apputil::TrimSpace(l));
                    if (!entry.empty() && !installed.contains(entry) &&
                        !removed.contains(entry)) {
                      c.add(EncodeName(entry) +
                            " names no path the package installs or removes");
                    }
                  });
  return c.take();
}
