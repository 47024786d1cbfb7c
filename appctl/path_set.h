// A set of paths held in one buffer and looked up by halving, for the
// hundreds of thousands of paths of a large application: a few bytes beside
// each path's own, where a tree of strings costs about a hundred.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace appctl {

class PathSet {
 public:
  // Takes path; looked up only once Seal has been called.
  void Add(std::string_view path) {
    spans_.emplace_back(static_cast<uint32_t>(bytes_.size()),
                        static_cast<uint32_t>(path.size()));
    bytes_ += path;
  }
  // Orders the paths and drops the repeated ones; between the Adds and the
  // first look.
  void Seal() {
    auto less = [&](const Span& a, const Span& b) { return at(a) < at(b); };
    auto same = [&](const Span& a, const Span& b) { return at(a) == at(b); };
    std::sort(spans_.begin(), spans_.end(), less);
    spans_.erase(std::unique(spans_.begin(), spans_.end(), same), spans_.end());
  }
  // Seal, telling for each Add, in their order, whether it was the first
  // of its path.
  std::vector<bool> SealMarkingFirsts() {
    std::vector<uint32_t> added;
    added.reserve(spans_.size());
    for (const Span& s : spans_) {
      added.push_back(s.first);
    }
    std::vector<bool> first(spans_.size(), false);
    std::stable_sort(
        spans_.begin(), spans_.end(),
        [&](const Span& a, const Span& b) { return at(a) < at(b); });
    for (size_t i = 0; i < spans_.size(); ++i) {
      if (i == 0 || at(spans_[i]) != at(spans_[i - 1])) {
        auto it = std::lower_bound(added.begin(), added.end(), spans_[i].first);
        first[static_cast<size_t>(it - added.begin())] = true;
      }
    }
    Seal();
    return first;
  }
  bool Contains(std::string_view path) const {
    auto it = std::lower_bound(
        spans_.begin(), spans_.end(), path,
        [&](const Span& s, std::string_view key) { return at(s) < key; });
    return it != spans_.end() && at(*it) == path;
  }
  // Whether a path below dir is in the set.
  bool HoldsBelow(std::string_view dir) const {
    const std::string prefix =
        dir == "/" ? std::string(dir) : std::string(dir) + "/";
    auto it = std::lower_bound(
        spans_.begin(), spans_.end(), std::string_view(prefix),
        [&](const Span& s, std::string_view key) { return at(s) < key; });
    return it != spans_.end() && at(*it).starts_with(prefix);
  }
  size_t size() const { return spans_.size(); }
  // The i-th path in order, once sealed.
  std::string_view At(size_t i) const { return at(spans_[i]); }

 private:
  using Span = std::pair<uint32_t, uint32_t>;
  std::string_view at(const Span& s) const {
    return std::string_view(bytes_).substr(s.first, s.second);
  }

  std::string bytes_;
  std::vector<Span> spans_;
};

}  // namespace appctl
