// Power cuts under an update: the application's places lie on cut_fs (a
// FUSE file system of the tests' own that keeps what is written to a file
// only once that file is flushed) and the power goes at points spread over
// the whole update; after the reboot the next run completes version 2 and
// the rollback gives version 1 back exactly, or the rollback right after the
// reboot gives version 1 or refuses and changes nothing. No temporary copy
// stays, the administrator's configuration is never lost.
//
// The test command cuts at a few points; INSTALLAPP_POWER_CUTS=N cuts at N
// points spread over the update (the longer sweep).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/host_files.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

constexpr int kDefaultCuts = 6;

// The places the installer writes, each a directory of the one cut_fs mount
// bound where the installer finds it: name in the backing directory, path.
const std::string kPlaces =
    "app:/opt/demo-app state:/var/lib/installapp "
    "uninstall:/usr/local/uninstall version:/usr/local/version conf:/etc/demo";

// Version 1 in /opt/v1, version 2 in /opt/v2: changed, new, removed,
// relinked paths, a changed mode, a back-listed configuration that the
// administrator changed, and enough files that the cuts spread.
void AddVersions(SandboxCase& box) {
  AddPackage(box);
  box.AddAppctl();
  for (const char* v : {"/opt/v1", "/opt/v2"}) {
    const bool two = v[6] == '2';
    const std::string app = std::string(v) + "/opt/demo-app/";
    box.WriteFile(app + "bin/run", two ? "v2 run, longer\n" : "v1 run\n",
                  two ? 0700 : 0755);
    box.WriteFile(app + "share/same", "same\n");
    box.WriteFile(app + "share/data", two ? "v2 data\n" : "v1 data\n");
    box.WriteFile(std::string(v) + "/etc/demo/demo.conf",
                  two ? "v2 default\n" : "v1 default\n");
    box.WriteFile(std::string(v) + "/back_list", "/etc/demo/demo.conf\n");
    box.MakeLink(app + "current", two ? "share/data" : "bin/run");
    for (int i = 0; i < 60; ++i) {
      const std::string name =
          app + "bulk/d" + std::to_string(i / 20) + "/f" + std::to_string(i);
      box.WriteFile(name, Bytes(700 + static_cast<size_t>(i * 53 % 3000),
                                two && i % 2 == 0 ? i + 1 : i));
    }
  }
  box.WriteFile("/opt/v1/opt/demo-app/old-only", "only in v1\n");
  box.WriteFile("/opt/v2/opt/demo-app/new/file", "new in v2\n");
  box.MakeLink("/opt/v2/opt/demo-app/plugins", "share");
  box.WriteFile("/opt/v2/remove_list", "/opt/demo-app/old-only\n");
  auto binary = ReadFile(CUT_FS_PATH);
  ASSERT_TRUE(binary.has_value()) << "read " << CUT_FS_PATH;
  box.WriteFile("/cut-tools/cut_fs", *binary, 0755);
}

// Shell functions: up COUNT_FILE [CUT_AT] mounts cut_fs over the backing
// directory and binds its places (a fresh cache: a boot); down unmounts it
// all (a clean shutdown keeps everything, a cut has already dropped what
// was not flushed); version V puts version V in the package; snap NAME
// writes what the application's paths are to /out/NAME; settle waits,
// bounded, for the run $pid to end or the power to go, then kills it.
const std::string kFunctions = R"sh(
B=/var/tmp/cutdisk
M=/cut
places=")sh" + kPlaces + R"sh("
up() {
  /cut-tools/cut_fs $B $M "$@" 2>>/out/fs.log &
  fs=$!
  i=0
  until mountpoint -q $M; do
    i=$((i + 1))
    if [ $i -gt 1000 ] || ! kill -0 $fs 2>/dev/null; then
      echo "cut_fs did not mount: $(cat /out/fs.log)" >/out/skip
      exit 77
    fi
    sleep 0.01
  done
  for p in $places; do
    mkdir -p "${p#*:}"
    mount --bind "$M/${p%%:*}" "${p#*:}" || exit 13
  done
}
down() {
  for p in $places; do umount -l "${p#*:}"; done
  umount $M 2>/dev/null || umount -l $M
  wait $fs
}
version() {
  rm -rf /opt/pkg/demo/opt /opt/pkg/demo/etc /opt/pkg/demo/remove_list
  cp -a /opt/v$1/. /opt/pkg/demo/
}
snap() {
  ( cd / && find opt/demo-app etc/demo -printf '%p %y %m %l\n' | sort
    cd / && find opt/demo-app etc/demo -type f -exec md5sum {} + | sort
    cat etc/demo/demo.conf usr/local/uninstall/demo
    ls usr/local/version
    tail -n +2 var/lib/installapp/manifest-demo | cut -f1,2 | sort
  ) >/out/$1 2>&1
}
temps() {
  find $B -regextype posix-extended -regex '.*-[0-9]{14}' >/out/$1 2>&1
}
settle() {
  i=0
  while kill -0 $pid 2>/dev/null && [ $i -lt 3000 ]; do
    grep -q cut $1 2>/dev/null && break
    i=$((i + 1))
    sleep 0.01
  done
  kill -KILL -$pid 2>/dev/null
  wait $pid
}
fresh_v1() {
  rm -rf $B /tmp/databack
  for p in $places; do mkdir -p "$B/${p%%:*}"; done
  chmod 755 $B/*
  version 1
  up /out/count-install
  /opt/pkg/demo/installapp >/out/install.log 2>&1 || exit 10
  echo "the administrator's" >/etc/demo/demo.conf
  snap v1
  down
  version 2
}
trap 'for p in $places; do umount -l "${p#*:}" 2>/dev/null; done; umount -l $M 2>/dev/null' EXIT
mkdir -p $M
)sh";

// power_cut N FIRST: one cut at the change numbered N: the power goes there,
// then the reboot; then the next run and the rollback, or with FIRST "yes"
// the rollback at once and then the next run. sweep K: the update without a
// cut, counting its changes, then K cuts spread over them, their numbers
// in /out/points.
const std::string kCuts = R"sh(
power_cut() {
  at=$1
  fresh_v1
  up /out/count-$at $at
  ( exec setsid /opt/pkg/demo/installapp >/out/cut-$at.log 2>&1 ) &
  pid=$!
  settle /out/count-$at
  down
  rm -rf /tmp/databack
  up /out/boot
  snap after-$at
  if [ "$2" = yes ]; then
    query rollback-$at $A rollback demo
    snap back-$at
  fi
  /opt/pkg/demo/installapp >/out/rerun-$at.log 2>&1
  echo $? >/out/rerun-$at
  snap v2-$at
  temps temps-$at
  if [ "$2" != yes ]; then
    query rollback-$at $A rollback demo
    snap back-$at
  fi
  down
}
sweep() {
  fresh_v1
  up /out/count-update
  /opt/pkg/demo/installapp >/out/update.log 2>&1 || exit 14
  snap v2
  down
  changes=$(cat /out/count-update)
  k=1
  while [ $k -le $1 ]; do
    n=$((changes * k / ($1 + 1)))
    echo $n >>/out/points
    first=no
    [ $((k % 3)) -eq 0 ] && first=yes
    power_cut $n $first
    k=$((k + 1))
  done
}
)sh";

std::string Read(const SandboxCase& box, const std::string& path) {
  return box.ReadUpper(path).value_or("<none>");
}

// The content digest of each path a snapshot lists.
std::map<std::string, std::string> Digests(const std::string& snapshot) {
  std::map<std::string, std::string> digests;
  std::istringstream lines(snapshot);
  for (std::string line; std::getline(lines, line);) {
    const size_t gap = line.find("  ");
    if (gap == 32) {
      digests[line.substr(gap + 2)] = line.substr(0, gap);
    }
  }
  return digests;
}

// The installed files of the snapshot after the cut whose content is
// neither version 1's nor version 2's (torn, empty or mixed); temporary
// copies aside, and the back-listed configuration, which may hold the
// package's default until the next run restores it.
std::vector<std::string> Torn(const std::string& after, const std::string& v1,
                              const std::string& v2) {
  const auto one = Digests(v1);
  const auto two = Digests(v2);
  std::vector<std::string> torn;
  for (const auto& [path, digest] : Digests(after)) {
    const auto a = one.find(path);
    const auto b = two.find(path);
    const bool known = (a != one.end() && a->second == digest) ||
                       (b != two.end() && b->second == digest);
    if (!known && (a != one.end() || b != two.end()) &&
        !path.starts_with("etc/demo/")) {
      torn.push_back(path);
    }
  }
  return torn;
}

class PowerCutTest : public SandboxTest {};

TEST_F(PowerCutTest, AfterACutAnywhereTheNextRunAndTheRollbackEndWell) {
  if (std::string(CUT_FS_PATH).empty()) {
    GTEST_SKIP() << "built without libfuse3 (libfuse3-dev): no cut_fs";
  }
  struct stat st {};
  if (::stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) {
    GTEST_SKIP() << "no /dev/fuse here";
  }
  int cuts = kDefaultCuts;
  if (const char* env = std::getenv("INSTALLAPP_POWER_CUTS")) {
    cuts = std::max(1, std::min(2000, std::atoi(env)));
  }
  SandboxCase box;
  AddVersions(box);
  if (HasFailure()) {
    return;
  }
  RunOptions run = Fresh(20 + 20 * cuts);
  run.fuse = true;
  RunResult r = RunQueries(
      box, kFunctions + kCuts + "sweep " + std::to_string(cuts) + "\n", run);
  if (r.exit == 77) {
    GTEST_SKIP() << Read(box, "/out/skip");
  }
  ASSERT_EQ(r.exit, 0) << r.err << Read(box, "/out/update.log")
                       << Read(box, "/out/fs.log");
  const std::string v1 = Read(box, "/out/v1");
  const std::string v2 = Read(box, "/out/v2");
  const std::string changes = Read(box, "/out/count-update");
  ASSERT_GT(std::atoi(changes.c_str()), 100) << changes;
  ASSERT_NE(v1, v2);
  ASSERT_NE(v1.find("the administrator's"), std::string::npos) << v1;
  std::vector<std::string> points;
  std::istringstream lines(Read(box, "/out/points"));
  for (std::string line; std::getline(lines, line);) {
    points.push_back(line);
  }
  ASSERT_EQ(points.size(), static_cast<size_t>(cuts));
  int refused = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    const std::string& n = points[k];
    SCOPED_TRACE("cut at change " + n + " of " + changes);
    EXPECT_EQ(Read(box, "/out/count-" + n), "cut\n");
    const std::string after = Read(box, "/out/after-" + n);
    EXPECT_EQ(Torn(after, v1, v2), std::vector<std::string>{}) << after;
    EXPECT_EQ(Read(box, "/out/rerun-" + n), "0\n")
        << Read(box, "/out/rerun-" + n + ".log");
    EXPECT_EQ(Read(box, "/out/v2-" + n), v2);
    EXPECT_EQ(Read(box, "/out/temps-" + n), "");
    const Query rollback = ReadQuery(box, "rollback-" + n);
    const bool first = (k + 1) % 3 == 0;
    if (first && rollback.status != "0\n") {
      // Refused cleanly: nothing changed, and never a success.
      ++refused;
      EXPECT_EQ(rollback.status, "1\n") << rollback.err;
      EXPECT_EQ(Read(box, "/out/back-" + n), Read(box, "/out/after-" + n));
      continue;
    }
    EXPECT_EQ(rollback.status, "0\n") << rollback.err << rollback.out;
    EXPECT_EQ(Read(box, "/out/back-" + n), v1)
        << rollback.out << Read(box, "/out/cut-" + n + ".log");
  }
  std::cout << "[ cuts     ] " << points.size() << " cuts over "
            << std::atoi(changes.c_str()) << " changes; " << refused
            << " rollbacks at once refused\n";
}

}  // namespace
}  // namespace systest
