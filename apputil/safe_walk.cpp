#include "apputil/safe_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <utility>

namespace apputil {
namespace {

constexpr int kOpenElement = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// The links one walk follows at most, as the kernel's own resolution does.
constexpr int kMostLinks = 40;

// Who controls the elements a step leads through: nobody but root (the
// path as the caller gave it, or a trusted link's text), one user (the text
// of that user's link), or anyone (a link whose maker cannot be told).
constexpr int64_t kRootOnly = -1;
constexpr int64_t kAnyone = -2;

struct Step {
  std::string name;
  int64_t control = kRootOnly;
  // The step comes from a link's text, not from the path as given.
  bool from_text = false;
};

// Whether a user other than root may rename or remove entries of the
// directory: it is theirs, or they may write it without the sticky bit
// that keeps them to their own entries.
bool others_can_change(const struct stat& dir) {
  if (dir.st_uid != 0) {
    return true;
  }
  if ((dir.st_mode & S_ISVTX) != 0) {
    return false;
  }
  return (dir.st_mode & S_IWOTH) != 0 ||
         ((dir.st_mode & S_IWGRP) != 0 && dir.st_gid != 0);
}

// Who controls where the link, found in the directory dir, leads.
int64_t link_control(const struct stat& dir, const struct stat& link,
                     int64_t control) {
  int64_t maker = kRootOnly;
  if (link.st_uid != 0) {
    maker = link.st_uid;
  } else if (others_can_change(dir)) {
    maker = kAnyone;  // root's link, but anyone who may write dir moved it
  }
  if (control == kRootOnly || control == maker) {
    return maker;
  }
  return maker == kRootOnly ? control : kAnyone;
}

bool allowed(int64_t control, const struct stat& st) {
  return control == kRootOnly ||
         (control >= 0 && st.st_uid == static_cast<uid_t>(control));
}

void push_elements(std::deque<Step>& todo, std::string_view text,
                   int64_t control, bool from_text) {
  std::deque<Step> steps;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start && text.substr(start, end - start) != ".") {
      steps.push_back(Step{std::string(text.substr(start, end - start)),
                           control, from_text});
    }
    start = end + 1;
  }
  todo.insert(todo.begin(), steps.begin(), steps.end());
}

Result<std::string> link_text(const Fd& link, const std::string& shown) {
  std::string text(4096, '\0');
  const ssize_t n = ::readlinkat(link.get(), "", text.data(), text.size());
  if (n < 0) {
    return LastError("readlink", shown);
  }
  if (static_cast<size_t>(n) >= text.size()) {
    return SysError{ENAMETOOLONG, "readlink", shown};
  }
  text.resize(static_cast<size_t>(n));
  return text;
}

// The walk itself: the open directory it has reached, and what it knows of
// it.
class Walk {
 public:
  // chain: the directories an earlier walk reached, where this one may
  // start and to which it adds those it reaches.
  Walk(Missing missing, mode_t mode, Links links = Links::safe,
       std::vector<ReachedDir>* chain = nullptr)
      : missing_(missing), mode_(mode), links_only_(links), chain_(chain) {}

  Result<Fd> run(std::string_view dir) {
    auto rest = start(dir);
    if (!rest) {
      return rest.error();
    }
    push_elements(todo_, *rest, kRootOnly, false);
    while (!todo_.empty()) {
      Step step = std::move(todo_.front());
      todo_.pop_front();
      if (!step.from_text) {
        shown_ += "/" + step.name;
      }
      if (Status done = take(step); !done) {
        return done.error();
      }
      // A beginning of the path as given is reached once the text of any
      // link on it is walked.
      if (todo_.empty() || !todo_.front().from_text) {
        hold_reached();
      }
    }
    return std::move(at_);
  }

 private:
  // Starts at the deepest directory of the chain that begins dir, or at
  // "/"; the rest of dir to walk.
  Result<std::string_view> start(std::string_view dir) {
    size_t keep = 0;
    bool found = false;
    if (chain_ != nullptr) {
      for (size_t i = 0; i < chain_->size(); ++i) {
        const std::string& p = (*chain_)[i].prefix;
        if (p.empty() || dir == p ||
            (dir.starts_with(p) && dir.size() > p.size() &&
             dir[p.size()] == '/')) {
          keep = i;
          found = true;
        } else {
          break;
        }
      }
    }
    if (!found) {
      if (chain_ != nullptr) {
        chain_->clear();
      }
      if (Status root = open_root(kRootOnly); !root) {
        return root.error();
      }
      hold_reached();
      return dir;
    }
    chain_->resize(keep + 1);
    const ReachedDir& from = chain_->back();
    at_ = Fd(::fcntl(from.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!at_) {
      return LastError("dup", from.prefix.empty() ? "/" : from.prefix);
    }
    at_st_ = from.st;
    shown_ = from.prefix;
    return dir.substr(from.prefix.size());
  }

  void hold_reached() {
    if (chain_ == nullptr ||
        (!chain_->empty() && chain_->back().prefix == shown_)) {
      return;
    }
    Fd held(::fcntl(at_.get(), F_DUPFD_CLOEXEC, 0));
    if (held) {
      chain_->push_back(ReachedDir{shown_, std::move(held), at_st_});
    }
  }

  Status open_root(int64_t control) {
    Fd root(retry_eintr(
        [] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    struct stat st {};
    if (!root || ::fstat(root.get(), &st) != 0) {
      return LastError("open", "/");
    }
    if (!allowed(control, st)) {
      return refusal(control);
    }
    at_ = std::move(root);
    at_st_ = st;
    return {};
  }

  SysError refusal(int64_t control) const {
    const uid_t owner = control >= 0 ? static_cast<uid_t>(control) : 0;
    return SysError{ELOOP, "open", shown(), UnsafeLinkReason(owner)};
  }

  std::string shown() const { return shown_.empty() ? "/" : shown_; }

  Result<Fd> open_element(const Step& step) {
    Fd next(retry_eintr(
        [&] { return ::openat(at_.get(), step.name.c_str(), kOpenElement); }));
    if (next || errno != ENOENT || missing_ != Missing::make ||
        step.control != kRootOnly) {
      return next ? Result<Fd>(std::move(next)) : LastError("open", shown());
    }
    if (::mkdirat(at_.get(), step.name.c_str(), mode_) != 0 &&
        errno != EEXIST) {
      return LastError("mkdir", shown());
    }
    next = Fd(retry_eintr(
        [&] { return ::openat(at_.get(), step.name.c_str(), kOpenElement); }));
    return next ? Result<Fd>(std::move(next)) : LastError("open", shown());
  }

  Status take(const Step& step) {
    auto next = open_element(step);
    if (!next) {
      return next.error();
    }
    struct stat st {};
    if (::fstat(next->get(), &st) != 0) {
      return LastError("stat", shown());
    }
    if (!allowed(step.control, st)) {
      return refusal(step.control);
    }
    if (S_ISDIR(st.st_mode)) {
      at_ = std::move(*next);
      at_st_ = st;
      return {};
    }
    if (!S_ISLNK(st.st_mode)) {
      return SysError{ENOTDIR, "open", shown()};
    }
    return follow(*next, st, step.control);
  }

  Status follow(const Fd& link, const struct stat& st, int64_t control) {
    if (++links_ > kMostLinks) {
      return SysError{ELOOP, "open", shown()};
    }
    if (links_only_ == Links::system_only && !merged_usr_link(link, st)) {
      return SysError{ELOOP, "open", shown()};
    }
    const int64_t text_control = link_control(at_st_, st, control);
    if (text_control == kAnyone) {
      return SysError{ELOOP, "open", shown(), UnsafeLinkReason(0)};
    }
    auto text = link_text(link, shown());
    if (!text) {
      return text.error();
    }
    if (!text->empty() && (*text)[0] == '/') {
      if (Status root = open_root(text_control); !root) {
        return root;
      }
    }
    push_elements(todo_, *text, text_control, true);
    return {};
  }

  // Debian's merged /usr: root's own link NAME -> usr/NAME at the top, for
  // the directories it merged.
  bool merged_usr_link(const Fd& link, const struct stat& st) const {
    static constexpr std::string_view kMerged[] = {
        "bin", "sbin", "lib", "lib32", "lib64", "libx32", "libo32"};
    if (st.st_uid != 0 || at_st_.st_uid != 0 || shown_.rfind('/') != 0 ||
        std::find(std::begin(kMerged), std::end(kMerged),
                  std::string_view(shown_).substr(1)) == std::end(kMerged)) {
      return false;
    }
    auto text = link_text(link, shown());
    return text && *text == "usr" + shown_;
  }

  const Missing missing_;
  const mode_t mode_;
  const Links links_only_;
  std::vector<ReachedDir>* chain_;
  std::deque<Step> todo_;
  Fd at_;
  struct stat at_st_ {};
  // The path as given, up to the element being taken, for the messages.
  std::string shown_;
  int links_ = 0;
};

}  // namespace

std::string UnsafeLinkReason(uid_t owner) {
  if (owner == 0) {
    return "a link in a directory that others may change, not followed";
  }
  return "a link of user " + std::to_string(owner) +
         " leading out of that user's files, not followed";
}

std::pair<std::string_view, std::string_view> SplitParent(
    std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {".", path};
  }
  return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash),
          path.substr(slash + 1)};
}

Result<Fd> OpenDirSafely(std::string_view dir, Missing missing, mode_t mode) {
  return Walk(missing, mode).run(dir);
}

Result<Fd> OpenParentSafely(std::string_view path, Missing missing,
                            mode_t mode) {
  return OpenDirSafely(SplitParent(path).first, missing, mode);
}

Result<int> HeldWalk::Open(std::string_view dir) {
  if (!chain_.empty() && chain_.back().prefix == (dir == "/" ? "" : dir)) {
    return chain_.back().fd.get();
  }
  auto reached = Walk(Missing::fail, 0, links_, &chain_).run(dir);
  if (!reached) {
    return reached.error();
  }
  if (chain_.empty() || chain_.back().prefix != (dir == "/" ? "" : dir)) {
    // Not held (out of descriptors): the walk's own is kept instead.
    ReachedDir own{std::string(dir == "/" ? "" : dir), std::move(*reached), {}};
    if (::fstat(own.fd.get(), &own.st) != 0) {
      return LastError("stat", std::string(dir));
    }
    chain_.clear();
    chain_.push_back(std::move(own));
  }
  return chain_.back().fd.get();
}

Result<Fd> HeldWalk::Reach(std::string_view dir) {
  return Walk(Missing::fail, 0, links_, &chain_).run(dir);
}

Result<Fd> OpenParentSafely(std::string_view path, Links links) {
  return Walk(Missing::fail, 0, links).run(SplitParent(path).first);
}

}  // namespace apputil
