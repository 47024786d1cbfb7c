// What an installed file takes from its package entry besides its bytes:
// exactly its permission bits, whatever the administrator's umask, and its
// holes.
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "system/case_setup.h"
#include "system/expected_output.h"
#include "system/sandbox_case.h"
#include "system/upper_layer.h"

namespace systest {
namespace {

std::string Octal(mode_t mode) {
  std::ostringstream text;
  text << "0" << std::oct << mode;
  return text.str();
}

// The type and permission bits of an upper layer's path, in octal; "none"
// when the run left it alone.
std::string UpperModeText(const SandboxCase& box, const std::string& path) {
  mode_t mode = UpperMode(box, path);
  return mode != 0 ? Octal(mode) : "none";
}

class ModesTest : public SandboxTest {};

struct PackageEntry {
  const char* path;
  mode_t mode;  // type and permission bits
};

TEST_F(ModesTest, InstalledModesAreThePackagesWhateverTheUmask) {
  // Listed parents first, so that each directory is made before its entries.
  const std::vector<PackageEntry> entries = {
      {"/opt/demo-modes", S_IFDIR | 0755},
      {"/opt/demo-modes/bin", S_IFDIR | 0755},
      {"/opt/demo-modes/bin/program", S_IFREG | 0755},
      {"/opt/demo-modes/bin/setuid", S_IFREG | 04755},
      {"/opt/demo-modes/bin/setgid", S_IFREG | 02711},
      {"/opt/demo-modes/lib", S_IFDIR | 0755},
      {"/opt/demo-modes/lib/libdemo.so", S_IFREG | 0644},
      {"/opt/demo-modes/lib/shared-data", S_IFREG | 0666},
      {"/opt/demo-modes/private", S_IFDIR | 0750},
      {"/opt/demo-modes/private/secret", S_IFREG | 0600},
      {"/opt/demo-modes/group", S_IFDIR | 02755},
      // Made below a set-group-ID directory, which would pass the bit on.
      {"/opt/demo-modes/group/plain", S_IFDIR | 0755},
      {"/opt/demo-modes/group/plain/file", S_IFREG | 0644},
      {"/opt/demo-modes/drop", S_IFDIR | 01777},
  };
  for (const char* mask : {"077", "000"}) {
    SCOPED_TRACE(std::string("umask ") + mask);
    SandboxCase box;
    AddPackage(box);
    for (const PackageEntry& e : entries) {
      if (S_ISDIR(e.mode)) {
        box.MakeDir(kPkg + e.path, e.mode & 07777);
      } else {
        box.WriteFile(kPkg + e.path, std::string(e.path) + "\n",
                      e.mode & 07777);
      }
    }
    // A file already current is not the mirror's to change, mode and all.
    box.WriteFile(kPkg + "/opt/demo-kept/tool", "tool\n", 0755);
    box.WriteFile("/opt/demo-kept/tool", "tool\n", 0700);
    RunOptions run = Fresh();
    run.program = "/bin/sh";
    run.args = {"-c",
                std::string("umask ") + mask + "; exec " + box.InstallerPath()};
    RunResult r = box.Run(run);

    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    for (const PackageEntry& e : entries) {
      EXPECT_EQ(UpperModeText(box, e.path), Octal(e.mode)) << e.path;
    }
    EXPECT_FALSE(box.StatUpper("/opt/demo-kept/tool"));
  }
}

// The package file: 1 GiB, of which only three short pieces hold data.
constexpr long long kSparseSize = 1LL << 30;
struct SparsePiece {
  long long at;
  const char* bytes;
};
constexpr SparsePiece kPieces[] = {
    {0, "head"},
    {(kSparseSize >> 1) + 3, "middle"},
    // Followed by a hole to the end.
    {kSparseSize - 10000, "tail"},
};

TEST_F(ModesTest, SparseFileStaysSparse) {
  const std::string pkg_dir = kPkg + "/opt/demo-sparse";
  const std::string pkg_file = pkg_dir + "/big";
  const std::string dst = "/opt/demo-sparse/big";
  SandboxCase box;
  AddPackage(box);
  box.MakeDir(pkg_dir);
  box.MakeDir("/opt/demo-sparse");
  // Both sides are small file systems of their own: the file's size would
  // never fit, its data does. A copy that wrote the holes would run out of
  // space.
  std::ostringstream pre;
  pre << "mount -t tmpfs -o size=8m,mode=0755 tmpfs "
      << pkg_dir << " && mount -t tmpfs -o size=8m,mode=0755 tmpfs "
      << "/opt/demo-sparse && truncate -s " << kSparseSize << " " << pkg_file;
  for (const SparsePiece& p : kPieces) {
    pre << " && printf " << p.bytes << " | dd of=" << pkg_file
        << " bs=1 seek=" << p.at << " conv=notrunc status=none";
  }
  // What the test process must not read itself: the installed file's size,
  // blocks and pieces, and whether it equals the package file.
  std::ostringstream post;
  post << "{ stat -c '%s %b' " << dst << "; stat -c %b " << pkg_file << ";";
  for (const SparsePiece& p : kPieces) {
    post << " dd if=" << dst << " bs=1 skip=" << p.at
         << " count=" << std::string(p.bytes).size() << " status=none; echo;";
  }
  post << " cmp -s " << pkg_file << " " << dst << " && echo same; }"
       << " > /opt/sparse-check";
  RunOptions run = Fresh(pre.str());
  run.post = post.str();
  run.program = "/bin/sh";
  run.args = {"-c", WithStatusLine(box.InstallerPath()) +
                        WithStatusLine(box.InstallerPath())};
  RunResult r = box.Run(run);

  EXPECT_EQ(r.exit, 0) << r.err;
  const std::string out = Normalise(r.out);
  const std::string first_end = "=== 0\n";
  const auto runs = SplitAtStatusLine(out, 0);
  ASSERT_TRUE(runs) << out;
  EXPECT_NE(out.find(Copied(dst) + Updated(dst)), std::string::npos) << out;
  // The second run finds the installed file current: no copy at all.
  const std::string& second = runs->second;
  EXPECT_NE(second.find(Updated(dst)), std::string::npos) << second;
  EXPECT_EQ(second.find("[OK]: safe copy"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with(first_end)) << second;

  auto check = box.ReadUpper("/opt/sparse-check");
  ASSERT_TRUE(check) << r.err;
  std::istringstream lines(*check);
  long long size = 0;
  long long blocks = -1;
  long long package_blocks = -1;
  lines >> size >> blocks >> package_blocks;
  EXPECT_EQ(size, kSparseSize);
  EXPECT_GT(blocks, 0);
  EXPECT_LE(blocks, package_blocks) << "holes were written";
  std::string line;
  std::getline(lines, line);
  for (const SparsePiece& p : kPieces) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, p.bytes) << "at " << p.at;
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "same");
  EXPECT_EQ(TempLeftovers(box), std::vector<std::string>{});
}

}  // namespace
}  // namespace systest
