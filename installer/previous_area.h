// The previous version's areas in the state directory: the directory of
// every area and the application's own, both root's alone; how much the
// kept files may hold and hold; the older generation, set aside while a run
// keeps its own, then put back or dropped. Every function here is called
// with the lock of state.previous held.
#pragma once

#include <string>

#include "apputil/result.h"

struct RunConfig;
struct RunState;
struct PreviousKeep;

// Returns from the calling function with the failure of expr.
#define RETURN_IF_FAILED(expr)               \
  do {                                       \
    if (Status failed_ = (expr); !failed_) { \
      return failed_;                        \
    }                                        \
  } while (false)

// The application's area: PREVIOUS_DIR/NAME in the state directory.
std::string area_path(const RunConfig& state);

// path made absolute: relative remove-list entries are taken against the
// working directory.
std::string absolute_path(const std::string& path);

// Opens the directory of every area into keep.top, reached from "/" as
// every path of the run is, root's alone; made when make says so.
apputil::Status open_top(const RunConfig& config, PreviousKeep& keep,
                         bool make);

// Opens the application's area into state.previous.area; fails unless it
// is root's alone.
apputil::Status open_area(RunState& state);

// The most the kept files may hold, a share of the free space of the
// area's file system, and how that file system keeps them best.
apputil::Status set_limit(RunState& state);

// Why a file beyond the limit is not kept, for the warning.
std::string beyond_limit(const RunState& state);

// The next free entry number of the open area, past every entry there (one
// kept but never journaled too), and the bytes the kept files hold.
apputil::Status count_slots(RunState& state);

// The whole generation in the application's area goes aside, an empty area
// in its place, in one step: killed at any moment, the next run finds either
// the older generation in place or it aside and an area without a journal
// (see recover_aside). False where the file system cannot swap two
// directories: the older generation is then removed as the run begins.
bool set_older_aside(RunState& state);

// The older generation set aside goes for good.
void drop_older(RunState& state);

// Removes the application's area, the generation it holds and one set
// aside.
void remove_area(RunState& state);

// The older generation set aside takes the place of this run's, which goes.
void put_older_back(RunState& state);

// Before anything is replaced: settles an older generation that a run which
// did not end left aside. It stays aside while the unfinished generation is
// carried on; it is put back when the area holds no journal (the run was
// killed before it kept anything); it goes when the area is whole or gone
// (forgotten).
void recover_aside(RunState& state);
