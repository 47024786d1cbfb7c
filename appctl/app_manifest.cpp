#include "appctl/app_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <utility>

#include "appctl/appctl.h"
#include "apputil/apputil.h"
#include "apputil/places.h"
#include "apputil/trusted_file.h"

namespace appctl {
namespace {

using apputil::ManifestEntry;
using apputil::Result;

apputil::SysError bad_line(const std::string& path, size_t number) {
  return apputil::SysError{EBADMSG, "read",
                           path + ":" + std::to_string(number)};
}

// The manifest's lines, data whole: a header, then one entry per line, each
// ended by a newline.
Result<AppManifest> parse(const std::string& path, std::string_view data) {
  AppManifest manifest;
  size_t number = 0;
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      return bad_line(path, number + 1);
    }
    const std::string_view line = data.substr(0, nl);
    data.remove_prefix(nl + 1);
    if (++number == 1) {
      auto header = apputil::ParseManifestHeader(line);
      if (!header) {
        return bad_line(path, number);
      }
      manifest.header = std::move(*header);
      continue;
    }
    auto entry = apputil::ParseManifestEntry(line);
    if (!entry) {
      return bad_line(path, number);
    }
    const std::string key = apputil::CleanPath(entry->path);
    manifest.entries.insert_or_assign(key, std::move(*entry));
  }
  if (number == 0) {
    return bad_line(path, 1);
  }
  return manifest;
}

}  // namespace

const ManifestEntry* AppManifest::Find(const std::string& path) const {
  auto it = entries.find(path);
  return it == entries.end() ? nullptr : &it->second;
}

bool AppManifest::Removed(const std::string& path) const {
  const ManifestEntry* e = Find(path);
  return e != nullptr && e->kind == apputil::ManifestKind::removed;
}

std::string ManifestPath(const std::string& app) {
  return std::string(apputil::kStateDir) + "/" + apputil::ManifestName(app);
}

Result<std::optional<AppManifest>> ReadAppManifest(const std::string& app) {
  const std::string path = ManifestPath(app);
  auto data = apputil::ReadTrusted(path, kManifestLimit);
  if (!data) {
    if (data.error().err == ENOENT) {
      return std::optional<AppManifest>();
    }
    return data.error();
  }
  auto manifest = parse(path, *data);
  if (!manifest) {
    return manifest.error();
  }
  return std::optional<AppManifest>(std::move(*manifest));
}

apputil::Status WriteManifest(const std::string& state_dir,
                              const std::string& app,
                              const apputil::ManifestHeader& header,
                              const std::vector<ManifestEntry>& entries) {
  const std::string name = apputil::ManifestName(app);
  // The entries are written in this version's form, whatever the header
  // they were read under said.
  apputil::ManifestHeader current = header;
  current.version = apputil::kManifestVersion;
  auto writer = apputil::ManifestWriter::Create(
      state_dir + "/." + name, state_dir + "/" + name, current, 0644);
  if (!writer) {
    return writer.error();
  }
  for (const ManifestEntry& entry : entries) {
    if (apputil::Status added = writer->Add(entry); !added) {
      return added;
    }
  }
  return writer->Commit(header.complete ? apputil::ManifestWriter::Run::complete
                                        : apputil::ManifestWriter::Run::stopped);
}

std::vector<std::string> OwnPathsOf(std::vector<std::string> record,
                                    const AppManifest* manifest) {
  if (manifest == nullptr) {
    return record;
  }
  std::vector<std::string> paths;
  std::set<std::string> named;
  for (std::string& line : record) {
    std::string cleaned = apputil::CleanPath(line);
    if (!manifest->Removed(cleaned)) {
      named.insert(std::move(cleaned));
      paths.push_back(std::move(line));
    }
  }
  for (const auto& [path, made] : manifest->entries) {
    if (made.kind == apputil::ManifestKind::link && !named.contains(path)) {
      paths.push_back(path);
    }
  }
  return paths;
}

Result<std::vector<std::string>> ReadOwnPaths(const std::string& app) {
  auto record = ReadRecord(app);
  if (!record) {
    return record.error();
  }
  auto manifest = ReadAppManifest(app);
  if (!manifest) {
    return manifest.error();
  }
  return OwnPathsOf(std::move(*record), *manifest ? &**manifest : nullptr);
}

bool ChangedSinceInstalled(const ManifestEntry& entry, const struct stat& st,
                           int dir_fd, const std::string& name) {
  if (!S_ISREG(st.st_mode)) {
    return true;
  }
  // Without an identity nothing tells the installed file from another one
  // put in its place.
  if (!entry.identity || *entry.identity != apputil::IdentityOf(st)) {
    return true;
  }
  if (entry.sha256.empty()) {
    return false;
  }
  apputil::Fd fd(apputil::retry_eintr([&] {
    return ::openat(dir_fd, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!fd) {
    return true;
  }
  auto digest = apputil::Sha256OfFile(fd.get(), name);
  return !digest || *digest != entry.sha256;
}

}  // namespace appctl
