// Shared helpers for the unit tests: a temporary working directory fixture,
// small file helpers, and assertions on Result and Status that print the
// failure's text.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "apputil/result.h"

namespace testutil {

// Success of a Result<T> or Status; on failure the message carries
// SysError::text(), e.g. "open /x: no such file or directory".
template <typename R>
::testing::AssertionResult IsOk(const R& result) {
  if (result.has_value()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << result.error().text();
}

#define EXPECT_OK(expr) EXPECT_TRUE(::testutil::IsOk(expr))
#define ASSERT_OK(expr) ASSERT_TRUE(::testutil::IsOk(expr))

// Fixture base: each test runs in a fresh directory made with mkdtemp under
// $TMPDIR (or /tmp), which is also the working directory, with umask 022.
// Afterwards the working directory and umask are restored and the tree is
// removed without following symbolic links (modes are widened first, so
// tests may leave unreadable directories behind).
//
//   class MyTest : public testutil::TempDir {};
//   TEST_F(MyTest, X) { WriteFile("a", "hi"); EXPECT_EQ(ReadFile("a"), "hi"); }
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Absolute path of the directory.
  const std::string& dir() const { return dir_; }

  // dir() + "/" + rel.
  std::string Abs(const std::string& rel) const { return dir_ + "/" + rel; }

 private:
  std::string dir_;
  int saved_cwd_ = -1;
  mode_t saved_umask_ = 0;
};

// Creates or replaces path with content and the given mode (before the
// umask); fails the current test on error.
void WriteFile(const std::string& path, const std::string& content,
               mode_t mode = 0644);

// The whole content of path; fails the current test and returns "" on error.
std::string ReadFile(const std::string& path);

// Creates a directory (parents must exist); fails the current test on error.
void MakeDir(const std::string& path, mode_t mode = 0755);

// Creates a symbolic link at path holding target; fails the test on error.
void MakeLink(const std::string& target, const std::string& path);

// Removes path and, for a directory, everything below it, without following
// symbolic links. Missing paths are fine.
void RemoveTree(const std::string& path);

// Drops, for the rest of the calling process, the capabilities that let root
// ignore permission bits, so that a test running as root can meet an
// unreadable file. Use it inside EXPECT_EXIT, which runs in a child process.
// Returns whether it succeeded (harmless when not root).
bool DropPermissionOverride();

}  // namespace testutil
