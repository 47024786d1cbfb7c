// The entries of a previous version's journal (apputil/previous.h) as a
// rollback holds them: packed, the paths and the area's names in one
// buffer, so that a journal of a hundred thousand lines costs a few
// megabytes.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appctl/app_manifest.h"
#include "apputil/previous.h"

namespace appctl {

class JournalEntries {
 public:
  // shared: a manifest that names most of the journal's paths, which are
  // then not held twice; it must outlive these entries and stay as it is.
  explicit JournalEntries(const ManifestEntries* shared = nullptr)
      : shared_(shared) {}
  JournalEntries(const JournalEntries&) = delete;
  JournalEntries& operator=(const JournalEntries&) = delete;

  void Add(const apputil::PreviousEntry& e) {
    Packed p;
    p.at = static_cast<uint32_t>(bytes_.size());
    if (auto i = shared_ == nullptr ? std::nullopt : shared_->IndexOf(e.path)) {
      p.shared = static_cast<uint32_t>(*i);
    } else {
      p.path_len = static_cast<uint32_t>(e.path.size());
      bytes_ += e.path;
    }
    p.slot_len = static_cast<uint8_t>(e.slot.size());
    p.dir = e.kind == apputil::PreviousEntry::Kind::dir;
    p.mode = static_cast<uint16_t>(e.mode & 07777);
    p.uid = e.uid;
    p.gid = e.gid;
    bytes_ += e.slot;
    packed_.push_back(p);
  }
  size_t size() const { return packed_.size(); }
  bool empty() const { return packed_.empty(); }
  std::string_view PathAt(size_t i) const {
    const Packed& p = packed_[i];
    if (p.shared != kOwn) {
      return shared_->PathAt(p.shared);
    }
    return std::string_view(bytes_).substr(p.at, p.path_len);
  }
  apputil::PreviousEntry At(size_t i) const {
    const Packed& p = packed_[i];
    apputil::PreviousEntry e;
    e.kind = p.dir ? apputil::PreviousEntry::Kind::dir
                   : apputil::PreviousEntry::Kind::kept;
    e.path = std::string(PathAt(i));
    e.slot = bytes_.substr(p.at + p.path_len, p.slot_len);
    e.mode = p.mode;
    e.uid = p.uid;
    e.gid = p.gid;
    return e;
  }
  // Keeps, of the entries for one path, the first only (what stood there
  // before the run), in their order.
  void KeepFirstOfEach() {
    std::vector<uint32_t> order(packed_.size());
    for (size_t i = 0; i < order.size(); ++i) {
      order[i] = static_cast<uint32_t>(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return PathAt(a) < PathAt(b);
    });
    std::vector<bool> first(packed_.size(), false);
    for (size_t i = 0; i < order.size(); ++i) {
      first[order[i]] = i == 0 || PathAt(order[i]) != PathAt(order[i - 1]);
    }
    size_t kept = 0;
    for (size_t i = 0; i < packed_.size(); ++i) {
      if (first[i]) {
        packed_[kept++] = packed_[i];
      }
    }
    packed_.resize(kept);
  }

 private:
  static constexpr uint32_t kOwn = UINT32_MAX;
  struct Packed {
    // The path's index in shared_, or kOwn: then it lies at at, before the
    // area's name.
    uint32_t shared = kOwn;
    uint32_t at = 0;
    uint32_t path_len = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    uint16_t mode = 0;
    uint8_t slot_len = 0;
    bool dir = false;
  };
  const ManifestEntries* shared_;
  std::string bytes_;
  std::vector<Packed> packed_;
};

}  // namespace appctl
