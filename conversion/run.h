#pragma once

// The path of the file being converted: the first argument, or the Open dialog's buffer.
extern const char* input_path;
