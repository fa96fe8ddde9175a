#pragma once

// The seam between the program and the operating system: every call the program makes to the
// desktop or to the file system beyond standard C. Each platform implements all of it in one file.

#include <cstddef>
#include <cstdio>

// The path the program should convert for its first argument: the argument itself, or the first
// match where the platform expands a wildcard pattern that the shell left alone.
const char* platform_input_argument(char* argument);

// Opens the input for binary reading; null when it cannot be opened or is a folder.
FILE* platform_open_input(const char* path);

// Creates or replaces the output beside the input for binary writing; null when that cannot be done
// safely (a link, a folder, anything but a regular file). A platform may write it under a private
// name and put it at path only once it is complete, so no one sees it half written.
FILE* platform_create_output(const char* path);

// Creates or replaces the fallback output in the temporary folder; null when it cannot be done
// safely.
FILE* platform_create_temp_output(const char* path);

// Removes an output that could not be written completely (after its stream is closed).
void platform_remove_output(const char* path);

// Puts the closed, complete output at path; false when that fails, and then nothing is left of it.
bool platform_finish_output(const char* path);

// Shows a modal error box (caption and message in code page 1250) and waits until it is dismissed.
void platform_show_error(const char* caption, const char* message);

// Writes the user's temporary folder, ending in a separator, into buffer; false when it fails or
// does not fit in capacity characters with its NUL.
bool platform_temp_folder(char* buffer, size_t capacity);

// Hands path to the desktop's default program for its type, without waiting for it.
void platform_open_with_default_program(const char* path);

// Shows the Open dialog for filter (display/pattern pairs, each NUL-terminated, ended by an empty
// string) with the first pair selected. True when an existing file was chosen and its full path,
// with its NUL, fits in buffer's capacity characters.
bool platform_choose_file(const char* filter, char* buffer, size_t capacity);
