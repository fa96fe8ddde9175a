#pragma once

// Moving the complete private file over the output's path by its own handle, waiting for a
// program that holds the output for a moment.

#include <windows.h>

// How a move into place ended.
enum class move_result { moved, failed_marked, failed_unmarked };

// Moves the complete, marked file over target. The mark is cleared in the call just before each
// attempt and set again in the call after a failed one, so that a run killed while it waits
// leaves nothing; a file whose mark could not be set again is not tried further.
move_result move_into_place(HANDLE file, const wchar_t* target);
