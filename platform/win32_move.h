#pragma once

// Moving the complete private file over the output's path by its own handle, waiting for a
// program that holds the output for a moment.

#include "win32_mark.h"

#include <windows.h>

// How a move into place ended.
enum class move_result { moved, failed_marked, failed_unmarked };

// Moves the complete file, marked as kind, over target. The mark is cleared in the call just
// before each attempt and set again in the call right after a refused one, so that a run killed
// while it waits leaves nothing but in those two steps; a file whose mark cannot be cleared or set
// again is not tried further.
move_result move_into_place(HANDLE file, mark_kind kind, const wchar_t* target);
