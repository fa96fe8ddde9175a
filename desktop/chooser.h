#pragma once

#include <cstddef>

// The Open dialog's list of file types: display text and pattern pairs, ended by an empty string.
extern const char input_file_filter[37];
// Receives the chosen file's full path.
extern char chosen_file_name[5400];

// Asks for the file to convert. True: input_path points at chosen_file_name. False: nothing chosen.
bool choose_input_file();
