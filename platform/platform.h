#pragma once

// The seam between the program and the operating system: every call the program makes to the
// desktop or to the file system beyond standard C. Each platform implements it in files of one
// concern each, named PLATFORM_CONCERN.cpp: the start, the argument, the input, the output's
// private file, the temporary folder and the desktop (and what those need of their own, such as
// the ending signals); a file named posix_ holds code that any POSIX system runs. Paths are
// NUL-terminated UTF-8 strings on every platform; messages are in code page 1250.

#include <cstddef>
#include <cstdio>

// Files: the process's start, the input, and the output's private file.

// Prepares the process for a run; called first, before any file, window or hand-off. Afterwards
// libraries come from the system's own folders only, the standard streams are open (so no file
// of the run takes their place), and a run that ends before its output is complete leaves no
// private file behind: the file has no name, or it goes when the process ends however it ends,
// or a request to end (where the system delivers one) first removes it.
void platform_start_run();

// The path the program should convert for its first argument: the argument itself, or the first
// match where the platform expands a wildcard pattern that the shell left alone.
const char* platform_input_argument(char* argument);

// Opens the input for binary reading; null when it cannot be opened or is a folder.
FILE* platform_open_input(const char* path);

// Room for an output's path with its NUL: a longer one is a place the output cannot take.
constexpr size_t output_path_capacity = 2048;

// Room for the name of an output's private file: the output's folder and a short name.
constexpr size_t private_path_capacity = output_path_capacity + 64;

// An output is written as a private file in the folder of its final path and takes that path only
// once it is complete, so no one ever sees it half written and a failed run leaves an earlier
// output as it was. The private file's name is kept in the caller's private_path buffer of
// private_path_capacity characters ("" while the file has no name of its own); the steps below
// take the open stream and that buffer, and nothing else is remembered between them.

// Where an output goes: beside its input, or in the temporary folder that all users share.
enum class output_place { beside_input, shared_temp_folder };

// Creates the private file for path beside it, for binary writing; null when the output cannot
// safely take path: a folder, a link, a device, anything but a regular file we may replace stands
// there (a read-only one too; one of another user in a folder that lets only a file's owner replace
// it; in the shared temporary folder, any file of another user or one with further links), the
// folder's file system cannot hold the output's name, or the file there is the open input itself,
// by any name. A new output in a shared temporary folder that others may write is its user's alone.
FILE* platform_create_output(const char* path, FILE* input, output_place place, char* private_path);

// Makes the complete output durable, moves it over path in one step, makes its new name durable
// too and closes its stream, replacing an earlier output (whose permission bits it keeps where the
// platform has them, or else gets a new file's permissions) and never what a link there points
// to. False when anything of that fails, a late write error included; then nothing is left of it,
// but for a failure after the move, which leaves the complete output in its place.
bool platform_finish_output(FILE* output, char* private_path, const char* path);

// Closes the stream of an output that could not be written completely and removes its file.
void platform_discard_output(FILE* output, char* private_path);

// Writes the user's temporary folder, ending in a separator, into buffer; false when it fails or
// does not fit in capacity characters with its NUL.
bool platform_temp_folder(char* buffer, size_t capacity);

// The desktop: the message box, the hand-off and the Open dialog.

// Shows a modal error box (caption and message in code page 1250) and waits until it is dismissed.
void platform_show_error(const char* caption, const char* message);

// Hands path (an output's, within output_path_capacity) to the desktop's default program for its
// type, without waiting for it. The path is always taken as a file's path, never as an address or
// an option.
void platform_open_with_default_program(const char* path);

// Shows the Open dialog for filter (display/pattern pairs, each NUL-terminated, ended by an empty
// string) with the first pair selected. True when an existing file was chosen and its full path,
// with its NUL, fits in buffer's capacity characters.
bool platform_choose_file(const char* filter, char* buffer, size_t capacity);
