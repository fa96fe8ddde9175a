#pragma once

#include <cstddef>

// The Open dialog's list of file types: display text and pattern pairs, ended by an empty string.
extern const char input_file_filter[37];
// Room for the chosen file's full path with its NUL. A path too long for an output beside it
// (output_path_capacity in platform/platform.h) has its output in the temporary folder.
constexpr size_t chosen_path_capacity = 5400;
// Receives the chosen file's full path.
extern char chosen_file_name[chosen_path_capacity];

// Asks for the file to convert. True: input_path points at chosen_file_name. False: nothing chosen.
bool choose_input_file();
