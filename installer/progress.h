// The progress document and the progress file that another program polls.
#pragma once

#include <cstdint>
#include <string>

#include "run_config.h"

struct RunState;

// The progress file: when it was last rewritten (CLOCK_MONOTONIC, ns; it is
// rewritten at most every kProgressFileInterval), the last document the
// throttle kept from it, and whether it is this run's to write (the run holds
// the lock and the staging directory was found safe).
struct ProgressFile {
  int64_t last_write_ns = -1;
  std::string unsaved;
  bool ours = false;
  // A document could not be stored: said and counted once.
  bool store_failed = false;
};

// The progress document: one JSON line, keys in Loger's order.
std::string progress_document(const Loger& loger);

// How often the progress file is rewritten at most, in nanoseconds.
inline constexpr int64_t kProgressFileInterval = 50'000'000;

enum class Publish { throttled, always, file_only };

// Prints the progress document followed by " \n" and stores it in the
// progress file, atomically; with Publish::throttled the file is rewritten
// only when kProgressFileInterval has passed since its last rewrite, with
// Publish::file_only it is stored and not printed (for a poller's sake
// alone, the log keeping its lines). The
// first document that cannot be stored is reported ("[Error] can't store
// the progress file %s: %v\n") and counted as a failure.
void write_json_tofile(RunState& state, Publish when = Publish::always);

// Stores the last printed document when the throttle kept it from the file.
void flush_progress_file(RunState& state);

// Leaves text as the "error" of a last document in the progress file, once
// the run holds the lock and the staging directory is known safe: a program
// showing the progress learns that the run has ended, and why.
void publish_stop(RunState& state, const std::string& text);
