// The state of one run: its configuration, read-only once start-up has
// settled it, and what each module keeps for itself while the run goes on.
#pragma once

#include <cstdint>
#include <future>

#include "apputil/fd.h"
#include "install_record.h"
#include "manifest_log.h"
#include "other_owners.h"
#include "output.h"
#include "previous_keep.h"
#include "progress.h"
#include "run_config.h"
#include "saved_archive.h"
#include "seal_check.h"
#include "temps.h"

struct RunState : RunConfig {
  Loger loger;
  // The progress file's throttle and ownership (records).
  ProgressFile progress;
  // The open install record (records).
  InstallRecord record;
  // The failures the run went on after (records).
  Failures failures;
  // The temporary copies in flight and their journal (temps).
  TempCopies temps;
  // The lock that keeps other runs out, held until the process ends
  // (startup).
  apputil::Fd lock_fd;
  // The manifest of what the run did (manifest_log).
  ManifestLog manifest;
  // The paths other applications' records name (other_owners).
  OtherOwners other_owners;
  // The previous version this run keeps (previous_keep).
  PreviousKeep previous;
  // The configuration archive the run holds (saved_archive).
  SavedConfig saved;
  // What the package's manifest told (seal_check).
  SealedPackage sealed;
  // The package's files, counted beside the checks and the preparations
  // for loger.Total until the first progress document needs it (startup).
  std::future<int64_t> counting;
  // The tree mirror has begun: the package's defaults may now stand where
  // the saved configuration was (mirror, for the end of a stopped run).
  bool mirror_started = false;
};
