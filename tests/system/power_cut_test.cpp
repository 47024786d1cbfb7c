// Power cuts under an update: the application's places lie on cut_fs (a
// FUSE file system of the tests' own that keeps what is written to a file
// only once that file is flushed) and the power goes at points spread over
// every phase of the update: the lock and the saved configuration, the
// remove list, the previous version's keeping, the staging of temporary
// copies, each batch's flush and renames, the record and the manifest, the
// hooks and the version marker, the restore of the configuration, the end.
// After the reboot the next run completes version 2 and the rollback gives
// version 1 back exactly, or the rollback right after the reboot gives
// version 1 or refuses and changes nothing. No temporary copy stays, the
// administrator's configuration is never lost. The test prints, per phase,
// how many cuts there were and how they ended.
//
// The test command cuts once in each phase; INSTALLAPP_POWER_CUTS=N cuts at
// N points (at least one per phase, the rest spread by the phases' changes):
// the longer sweep.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "system/case_setup.h"
#include "system/host_files.h"
#include "system/sandbox_case.h"

namespace systest {
namespace {

// The places the installer writes, each a directory of the one cut_fs mount
// bound where the installer finds it: name in the backing directory, path.
const std::string kPlaces =
    "app:/opt/demo-app state:/var/lib/installapp "
    "uninstall:/usr/local/uninstall version:/usr/local/version conf:/etc/demo";

// Version 1 in /opt/v1, version 2 in /opt/v2: changed, new, removed,
// relinked paths, a changed mode, a back-listed configuration that the
// administrator changed, a hook that writes, and enough files for two
// batches.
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
    box.WriteFile(std::string(v) + "/install.sh",
                  "#!/bin/sh\necho ran >/opt/demo-app/hook.out\n", 0755);
    for (int i = 0; i < 24; ++i) {
      const std::string name =
          app + "bulk/d" + std::to_string(i / 8) + "/f" + std::to_string(i);
      box.WriteFile(name, Bytes(700 + static_cast<size_t>(i * 53 % 3000),
                                two && i % 2 == 0 ? i + 1 : i));
    }
    // The same in both versions, off the cut file system and ahead of the
    // application in the walk: they fill the first batch, so that the
    // application's files fall in two.
    for (int i = 0; i < 250; ++i) {
      box.WriteFile(std::string(v) + "/opt/a-same/f" + std::to_string(i),
                    "same " + std::to_string(i) + "\n");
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
  rm -rf $B /tmp/databack /opt/a-same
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

// The phase of each change of a run, from cut_fs's trace on standard input:
// "N PHASE" lines. What a change belongs to follows from its path and its
// order: the run's first steps come before the previous version's first
// change, the configuration's restore after the version marker, the
// batches' flushes and renames are those of the temporary copies and their
// journals, counted from one batch to the next: the first, and the later
// ones together, since how the rest is cut into batches depends on how
// fast the copies come.
const std::string kClassify = R"sh(
classify() {
  awk '{
    op = $2; p = $3
    if (p ~ /^\/version\//) { ph = "hooks, version marker"; marked = 1 }
    else if (restored) ph = "record, manifest, index at the end"
    else if (marked) {
      ph = "configuration restored"
      if (op == "unlink" && p ~ /app-config/) restored = 1
    }
    else if (p == "/app/hook.out") ph = "hooks, version marker"
    else if (!begun && p !~ /^\/state\/previous\//) ph = "lock, configuration saved"
    else if (p ~ /^\/uninstall\// || p ~ /^\/state\/\.?manifest-demo$/) ph = "record, manifest"
    else {
      begun = 1
      if (op == "unlink" && p == "/app/old-only") ph = "remove list"
      else if (op == "fsync" && staged && p !~ /^\/state\/previous\/demo\/(record|[0-9]+)$/) {
        if (renaming || batch == 0) { batch++; renaming = 0 }
        ph = (batch == 1 ? "batch 1" : "later batches") " flush"
      }
      else if ((op == "rename" || op == "symlink") && p !~ /^\/state\//) {
        renaming = 1
        ph = (batch == 1 ? "batch 1" : "later batches") " renames"
      }
      else if (p ~ /^\/state\/previous\//) ph = "previous version kept"
      else {
        ph = "temporaries staged"
        if (op == "create") staged = 1
      }
    }
    print $1, ph
  }'
}
# pick K: the cut points from /out/phases, at least one in each phase and
# the rest by the phases' sizes, spread within each phase, into /out/points;
# FIRST (the rollback at once) alternates within a phase and from one phase
# to the next.
pick() {
  awk -v want=$1 '{
    ph = substr($0, index($0, " ") + 1)
    if (!(ph in count)) order[++phases] = ph
    at[ph, ++count[ph]] = $1
    total++
  }
  END {
    extra = want > phases ? want - phases : 0
    for (i = 1; i <= phases; i++) {
      ph = order[i]; c = count[ph]
      m = 1 + int(extra * c / total)
      if (m > c) m = c
      last = 0
      for (j = 0; j < m; j++) {
        x = int(c * (j + 0.5) / m) + 1
        if (x == last) continue
        last = x
        print at[ph, x], ((i + j) % 2 ? "yes" : "no")
      }
    }
  }' /out/phases | sort -n >/out/chosen
  # Each point as the K-th change of its kind (the same line, a temporary
  # copy's stamp aside): "N FIRST K:PATTERN".
  awk 'NR == FNR { first[$1] = $2; next }
  {
    kind = substr($0, index($0, " ") + 1)
    gsub(/-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]/, "-[0-9]*", kind)
    seen[kind]++
    if ($1 in first) print $1, first[$1], seen[kind] ":" kind
  }' /out/chosen /out/trace >/out/points
}
)sh";

// power_cut N FIRST AT: one cut at the change AT (numbered N in the traced
// run): the power goes there, then the reboot; then the next run and the
// rollback, or with FIRST "yes" the rollback at once and then the next run. The
// phase the cut fell in is in /out/phase-N. sweep K: the update without a cut,
// traced, then the cuts that pick K chooses from its phases.
const std::string kCuts = R"sh(
power_cut() {
  at=$1
  fresh_v1
  export CUT_FS_TRACE=/out/trace-$at
  up /out/count-$at "$3"
  unset CUT_FS_TRACE
  ( exec setsid /opt/pkg/demo/installapp >/out/cut-$at.log 2>&1 ) &
  pid=$!
  settle /out/count-$at
  down
  classify </out/trace-$at | tail -n 1 | cut -d' ' -f2- >/out/phase-$at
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
  export CUT_FS_TRACE=/out/trace
  up /out/count-update
  unset CUT_FS_TRACE
  /opt/pkg/demo/installapp >/out/update.log 2>&1 || exit 14
  snap v2
  down
  classify </out/trace >/out/phases
  pick $1
  while read -r n first cut <&3; do
    power_cut $n $first "$cut"
  done 3</out/points
}
)sh";

std::string Read(const SandboxCase& box, const std::string& path) {
  return box.ReadUpper(path).value_or("<none>");
}

// The lines of snapshot a that b lacks ("-") and of b that a lacks ("+"),
// the first few: what a failed comparison of two snapshots shows.
std::string Differ(const std::string& a, const std::string& b) {
  const std::vector<std::string> left = SplitLines(a);
  const std::vector<std::string> right = SplitLines(b);
  std::string out;
  int shown = 0;
  for (const auto& [from, to, sign] :
       {std::tuple{&left, &right, '-'}, std::tuple{&right, &left, '+'}}) {
    for (const std::string& line : *from) {
      if (std::find(to->begin(), to->end(), line) == to->end() &&
          ++shown <= 20) {
        out += std::string(1, sign) + line + "\n";
      }
    }
  }
  return out.empty() ? "(the same lines, in another order)\n" : out;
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

// How the cuts of one phase ended.
struct PhaseOutcomes {
  int cuts = 0;
  int next_run_v2 = 0;  // exit 0, exactly version 2, no temporary copy
  int after = 0;        // cuts whose rollback came after the next run
  int after_v1 = 0;     // ... and gave version 1 exactly
  int at_once = 0;      // cuts whose rollback came at once
  int at_once_v1 = 0;   // ... and gave version 1 exactly
  int refused = 0;      // ... or refused, having changed nothing
};

// Where a phase comes in the update: the fixed phases in their order, the
// batches' flushes and renames between them, the first batch's first.
int Rank(const std::string& phase) {
  static const std::vector<std::string> kBefore = {
      "lock, configuration saved", "remove list", "previous version kept",
      "temporaries staged"};
  static const std::vector<std::string> kAfter = {
      "record, manifest", "hooks, version marker", "configuration restored",
      "record, manifest, index at the end"};
  if (auto it = std::find(kBefore.begin(), kBefore.end(), phase);
      it != kBefore.end()) {
    return static_cast<int>(it - kBefore.begin());
  }
  if (phase.starts_with("batch 1 ") || phase.starts_with("later batches ")) {
    const int batch = phase.starts_with("batch 1 ") ? 1 : 2;
    return 100 + 2 * batch + (phase.ends_with(" renames") ? 1 : 0);
  }
  auto it = std::find(kAfter.begin(), kAfter.end(), phase);
  return 10000 + static_cast<int>(it - kAfter.begin());
}

// The table of outcomes, a phase a line, in the order of the update.
void PrintTable(const std::vector<std::string>& order,
                const std::map<std::string, PhaseOutcomes>& phases) {
  std::printf("[ cuts     ] %-36s %4s %8s %9s %s\n", "phase", "cuts",
              "next: v2", "after: v1", "at once: v1+refused");
  for (const std::string& name : order) {
    const PhaseOutcomes o =
        phases.count(name) != 0 ? phases.at(name) : PhaseOutcomes{};
    const std::string after =
        std::to_string(o.after_v1) + "/" + std::to_string(o.after);
    const std::string at_once = std::to_string(o.at_once_v1) + "+" +
                                std::to_string(o.refused) + "/" +
                                std::to_string(o.at_once);
    std::printf("[ cuts     ] %-36s %4d %8d %9s %12s\n", name.c_str(), o.cuts,
                o.next_run_v2, after.c_str(), at_once.c_str());
  }
  std::fflush(stdout);
}

class PowerCutTest : public SandboxTest {};

TEST_F(PowerCutTest, AfterACutInEveryPhaseTheNextRunAndTheRollbackEndWell) {
  if (std::string(CUT_FS_PATH).empty()) {
    GTEST_SKIP() << "built without libfuse3 (libfuse3-dev): no cut_fs";
  }
  struct stat st {};
  if (::stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) {
    GTEST_SKIP() << "no /dev/fuse here";
  }
  int cuts = 0;  // one in each phase
  if (const char* env = std::getenv("INSTALLAPP_POWER_CUTS")) {
    cuts = std::max(1, std::min(2000, std::atoi(env)));
  }
  SandboxCase box;
  AddVersions(box);
  if (HasFailure()) {
    return;
  }
  RunOptions run = Fresh(60 + 10 * cuts);
  run.fuse = true;
  RunResult r = RunQueries(
      box,
      kFunctions + kClassify + kCuts + "sweep " + std::to_string(cuts) + "\n",
      run);
  if (r.exit == 77) {
    GTEST_SKIP() << Read(box, "/out/skip");
  }
  ASSERT_EQ(r.exit, 0) << r.err << Read(box, "/out/update.log")
                       << Read(box, "/out/fs.log");
  const std::string v1 = Read(box, "/out/v1");
  const std::string v2 = Read(box, "/out/v2");
  const std::string changes = Read(box, "/out/count-update");
  ASSERT_GT(std::atoi(changes.c_str()), 200) << changes;
  ASSERT_NE(v1, v2);
  ASSERT_NE(v1.find("the administrator's"), std::string::npos) << v1;
  // The update's phases, in order, as the uncut run went through them.
  std::vector<std::string> order;
  std::istringstream phase_lines(Read(box, "/out/phases"));
  for (std::string line; std::getline(phase_lines, line);) {
    const std::string name = line.substr(line.find(' ') + 1);
    if (std::find(order.begin(), order.end(), name) == order.end()) {
      order.push_back(name);
    }
  }
  for (const char* name :
       {"lock, configuration saved", "remove list", "previous version kept",
        "temporaries staged", "batch 1 flush", "batch 1 renames",
        "later batches flush", "later batches renames", "record, manifest",
        "hooks, version marker", "configuration restored",
        "record, manifest, index at the end"}) {
    EXPECT_NE(std::find(order.begin(), order.end(), name), order.end())
        << "no change of the update in the phase " << name << "\n"
        << Read(box, "/out/phases");
  }
  std::map<std::string, PhaseOutcomes> phases;
  std::istringstream points(Read(box, "/out/points"));
  int count = 0;
  for (std::string n, first, cut;
       points >> n >> first && std::getline(points, cut); ++count) {
    std::string phase = Read(box, "/out/phase-" + n);
    if (!phase.empty() && phase.back() == '\n') {
      phase.pop_back();
    }
    SCOPED_TRACE("cut at change " + n + " of " + changes + " (" + cut +
                 "), in " + phase);
    if (std::find(order.begin(), order.end(), phase) == order.end()) {
      order.push_back(phase);
    }
    PhaseOutcomes& o = phases[phase];
    ++o.cuts;
    EXPECT_EQ(Read(box, "/out/count-" + n), "cut\n");
    const std::string after = Read(box, "/out/after-" + n);
    EXPECT_EQ(Torn(after, v1, v2), std::vector<std::string>{});
    const bool next_ok = Read(box, "/out/rerun-" + n) == "0\n" &&
                         Read(box, "/out/v2-" + n) == v2 &&
                         Read(box, "/out/temps-" + n).empty();
    o.next_run_v2 += next_ok ? 1 : 0;
    EXPECT_EQ(Read(box, "/out/rerun-" + n), "0\n")
        << Read(box, "/out/rerun-" + n + ".log");
    EXPECT_TRUE(Read(box, "/out/v2-" + n) == v2)
        << Differ(v2, Read(box, "/out/v2-" + n));
    EXPECT_EQ(Read(box, "/out/temps-" + n), "");
    const Query rollback = ReadQuery(box, "rollback-" + n);
    const std::string back = Read(box, "/out/back-" + n);
    if (first == "yes") {
      ++o.at_once;
      const bool v1_back = rollback.status == "0\n" && back == v1;
      const bool refused = rollback.status == "1\n" && back == after;
      o.at_once_v1 += v1_back ? 1 : 0;
      o.refused += refused ? 1 : 0;
      EXPECT_TRUE(v1_back || refused)
          << "rollback at once: exit " << rollback.status << rollback.err
          << rollback.out << "against version 1:\n"
          << Differ(v1, back) << "against what the cut left:\n"
          << Differ(after, back);
      continue;
    }
    ++o.after;
    o.after_v1 += rollback.status == "0\n" && back == v1 ? 1 : 0;
    EXPECT_EQ(rollback.status, "0\n") << rollback.err << rollback.out;
    EXPECT_TRUE(back == v1) << rollback.out << Differ(v1, back);
  }
  for (const std::string& name : order) {
    EXPECT_GT(phases[name].cuts, 0) << "no cut in the phase " << name;
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const std::string& a, const std::string& b) {
                     return Rank(a) < Rank(b);
                   });
  std::printf("[ cuts     ] %d cuts over %d changes\n", count,
              std::atoi(changes.c_str()));
  PrintTable(order, phases);
}

}  // namespace
}  // namespace systest
