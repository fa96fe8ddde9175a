// The operating-system seam on Linux, its ending signals: a handler that removes the named private
// file first, on whichever thread the signal lands (gettid, tgkill), and the record it reads.

#include "platform.h"
#include "posix_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

// The ending signals: every signal that ends a process unless it is caught, and that asks it to
// end rather than tells it that it is broken (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS and
// SIGTRAP are left as they are), with the real-time signals (ending_signal_set). A private file
// with a name must not outlive them.
static const int ending_signals[] = {SIGTERM,   SIGINT,  SIGHUP,  SIGQUIT,  SIGUSR1,
                                     SIGUSR2,   SIGALRM, SIGPIPE, SIGPOLL,  SIGPROF,
                                     SIGVTALRM, SIGXCPU, SIGPWR,  SIGSTKFLT};

// The ending signals as a set: the list, and SIGRTMIN to SIGRTMAX, which the C library sets at
// run time (glibc keeps the first few for itself).
static void ending_signal_set(sigset_t* set) {
    sigemptyset(set);
    for (int signal_number : ending_signals)
        sigaddset(set, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        sigaddset(set, signal_number);
}

// The private file that has a name at this moment, for the handler of the ending signals; "" while
// none has. Changed by the main thread only, while it holds the ending signals back, so the handler
// sees it whole.
static char named_private_file[private_path_capacity];

// Removes the named private file, then ends the process as the signal would have without us.
static void end_on_signal(int signal_number) {
    // Only the main thread holds the signals back while it changes the record; the threads that
    // GLib starts for the Open dialog do not, and the kernel gives them a signal the main thread
    // holds. They hand it on to the main thread, which takes it once the record is whole again.
    if (gettid() != getpid()) {
        tgkill(getpid(), getpid(), signal_number);
        return;
    }
    if (named_private_file[0]) unlink(named_private_file);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void hold_ending_signals(sigset_t* previous) {
    sigset_t held;
    ending_signal_set(&held);
    pthread_sigmask(SIG_BLOCK, &held, previous);
}

void release_ending_signals(const sigset_t* previous) {
    pthread_sigmask(SIG_SETMASK, previous, nullptr);
}

void record_named_private_file(const char* private_path) {
    strcpy(named_private_file, private_path);
}

// Lets a write past the file-size limit fail with EFBIG, as a full disk fails one, rather than end
// the process; unlike an ignored signal, a caught one is the default again in a program started.
static void refuse_too_large_write(int) {}

// Gives signal_number to handler, unless whoever started us ignores it (nohup): then it stays so.
// One call sets it and reads what it was, and an ignored one is put back; the caller holds the
// signal back meanwhile, so that one arriving then is still ignored. A call that the signal
// interrupts goes on afterwards (SA_RESTART): a read of a pipe must not fail because a harmless
// signal came.
static void catch_unless_ignored(int signal_number, void (*handler)(int)) {
    struct sigaction action = {}, previous;
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal_number, &action, &previous) == 0 && previous.sa_handler == SIG_IGN)
        sigaction(signal_number, &previous, nullptr);
}

void catch_ending_signals() {
    sigset_t ending, previous;
    ending_signal_set(&ending);
    sigaddset(&ending, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &ending, &previous);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (signal_number != SIGXFSZ && sigismember(&ending, signal_number) == 1)
            catch_unless_ignored(signal_number, end_on_signal);
    catch_unless_ignored(SIGXFSZ, refuse_too_large_write);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
