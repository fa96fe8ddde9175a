#pragma once

// The ending signals of a POSIX platform, and the record of the private file that has a name,
// which their handler removes before the process ends; each platform implements them (Linux:
// linux_signals.cpp).

#include <signal.h>

// Catches the ending signals and SIGXFSZ, except those that whoever started us ignores.
void catch_ending_signals();

// Holds the ending signals back from the main thread while a private file gets or loses its name.
void hold_ending_signals(sigset_t* previous);

// Lets the ending signals through again, as hold_ending_signals found them.
void release_ending_signals(const sigset_t* previous);

// Records the private file's name for the signal handler ("" for none); signals are held back.
void record_named_private_file(const char* private_path);
