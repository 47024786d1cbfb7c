// The tree mirror: the package tree made the system's.
#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "apputil/apputil.h"
#include "run_state.h"

// A batch is handed to the committer when it holds this many package files or
// bytes of new copies (each commit costs a flush of the file system), or this
// many entries in all (links and notices wait in memory for their turn).
inline constexpr size_t kBatchCopies = 2048;
inline constexpr int64_t kBatchBytes = int64_t{128} << 20;
inline constexpr size_t kBatchEntries = 8192;
// The fewest package files a batch is handed over with, but for the last.
inline constexpr size_t kFirstBatchCopies = 256;

// How many package files the next batch holds, when handed counts the files
// handed to the committer so far and expected those the package holds (an
// estimate). The walk and the committer work side by side on successive
// batches; the committer sits idle until the first is full, and the walk
// until the last is committed. So the first batches start small and
// double, and the last ones halve what is left, down to kFirstBatchCopies:
// neither waits long at the ends.
size_t BatchCopies(size_t handed, int64_t expected);

// Package files are staged side by side only while their file system keeps
// this much room beyond them, and has this many inodes free: a full disk is
// then out of sight, and the order of two copies cannot decide which of them
// fails. Larger files are staged alone.
inline constexpr int64_t kSideBySideMargin = int64_t{1} << 30;
inline constexpr fsfilcnt_t kSideBySideInodes = 65536;
inline constexpr int64_t kSideBySideFile = int64_t{16} << 20;

// The bytes of package files that may be staged side by side into a file
// system with fs's free room.
int64_t SideBySideRoom(const struct statvfs& fs);

// Mirrors the package tree below dir onto the root file system. Stops the run
// when the install record cannot be written; the temporary copies not yet in
// place are removed then.
Outcome update_sys_app(RunState& state, const std::string& dir);
