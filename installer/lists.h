// The package's list files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "apputil/apputil.h"
#include "run_state.h"

// Reads the list file at path into skip_set (trimmed, non-empty lines); a
// missing or unreadable list leaves what was read.
void load_skip_list(RunState& state, const std::string& path);

// Hands each line of the list at path to on_line, in file order, as it is
// read. A line longer than apputil::kLinePiece is refused whole, with an
// "[Error]" line naming the list and the line's number. A list that exists
// (Exists) but cannot be opened or read stops the run; a missing list has no
// lines.
Outcome for_each_list_line(
    const std::string& path,
    const std::function<void(std::string_view)>& on_line);
