// The operating-system seam on Linux: POSIX files, xdg-open, and GTK 3 loaded only when a window
// has to be shown, so a conversion named on the command line never pays for the GUI library.

#include "platform.h"

// Casts between GTK types are plain C casts here; checked casts would need GObject linked.
#define G_DISABLE_CAST_CHECKS
#include <gtk/gtk.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <iconv.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Every GTK, GObject and GLib function the program calls, looked up in libgtk-3 at run time.
#define GTK_FUNCTIONS(F)                                                                           \
    F(gtk_init_check)                                                                              \
    F(gdk_display_get_default)                                                                     \
    F(gdk_display_flush)                                                                           \
    F(gtk_message_dialog_new)                                                                      \
    F(gtk_message_dialog_get_message_area)                                                         \
    F(gtk_image_new_from_icon_name)                                                                \
    F(gtk_widget_set_valign)                                                                       \
    F(gtk_widget_get_parent)                                                                       \
    F(gtk_box_pack_start)                                                                          \
    F(gtk_box_reorder_child)                                                                       \
    F(gtk_widget_show)                                                                             \
    F(gtk_window_set_title)                                                                        \
    F(gtk_window_set_default_icon_name)                                                            \
    F(gtk_dialog_run)                                                                              \
    F(gtk_widget_destroy)                                                                          \
    F(gtk_file_chooser_native_new)                                                                 \
    F(gtk_native_dialog_run)                                                                       \
    F(gtk_file_chooser_add_filter)                                                                 \
    F(gtk_file_chooser_set_filter)                                                                 \
    F(gtk_file_chooser_get_filename)                                                               \
    F(gtk_file_filter_new)                                                                         \
    F(gtk_file_filter_set_name)                                                                    \
    F(gtk_file_filter_add_pattern)                                                                 \
    F(g_object_unref)                                                                              \
    F(g_free)

static struct {
#define DECLARE_GTK_FUNCTION(name) decltype(&::name) name;
    GTK_FUNCTIONS(DECLARE_GTK_FUNCTION)
#undef DECLARE_GTK_FUNCTION
} gtk;

// Loads libgtk-3 and every function of the list; false when the library or a symbol is missing.
static bool load_gtk() {
    void* library = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    bool complete = true;
#define LOOK_UP_GTK_FUNCTION(name)                                                                 \
    gtk.name = reinterpret_cast<decltype(gtk.name)>(dlsym(library, #name));                        \
    complete = complete && gtk.name;
    GTK_FUNCTIONS(LOOK_UP_GTK_FUNCTION)
#undef LOOK_UP_GTK_FUNCTION
    return complete;
}

// True once GTK is loaded and connected to a display; tried once per run.
static bool gtk_ready() {
    static int state; // 0 not tried, 1 ready, -1 no window can be shown
    if (state == 0) {
        state = load_gtk() && gtk.gtk_init_check(nullptr, nullptr) ? 1 : -1;
        // The installed icon theme entry, shown by the dialogs and the message box.
        if (state == 1) gtk.gtk_window_set_default_icon_name("com.velkaro.Quillmar");
    }
    return state == 1;
}

// Sends the closing of a window to the display now: the run goes on without a main loop, and
// dispatching the input still queued would hand the key that closed it to a widget that is gone.
static void close_windows_now() {
    gtk.gdk_display_flush(gtk.gdk_display_get_default());
}

// Converts a code page 1250 text to UTF-8; without a converter, bytes above ASCII become "?".
static void utf8_from_cp1250(const char* text, char* buffer, size_t capacity) {
    iconv_t converter = iconv_open("UTF-8", "CP1250");
    char* in = const_cast<char*>(text);
    size_t in_left = strlen(text);
    char* out = buffer;
    size_t out_left = capacity - 1;
    bool converted =
        converter != iconv_t(-1) && iconv(converter, &in, &in_left, &out, &out_left) != size_t(-1);
    if (converter != iconv_t(-1)) iconv_close(converter);
    if (converted) {
        *out = '\0';
        return;
    }
    size_t i = 0;
    for (; text[i] && i + 1 < capacity; ++i)
        buffer[i] = static_cast<unsigned char>(text[i]) < 0x80 ? text[i] : '?';
    buffer[i] = '\0';
}

// Room for a pattern with every character but "*" and "?" escaped for glob.
constexpr size_t escaped_pattern_capacity = 2 * 4096;

// Escapes argument for glob so that only "*" and "?" in its last name are wildcards, as the
// Windows C runtime expands them: brackets, backslashes and the folders stand for themselves.
static bool escape_pattern(const char* argument, char* pattern) {
    const char* name = strrchr(argument, '/');
    name = name ? name + 1 : argument;
    size_t used = 0;
    for (const char* c = argument; *c; ++c) {
        if (used + 3 > escaped_pattern_capacity) return false;
        bool wildcard = c >= name && (*c == '*' || *c == '?');
        // A separator stays bare: glob splits the pattern at each one.
        if (!wildcard && *c != '/') pattern[used++] = '\\';
        pattern[used++] = *c;
    }
    pattern[used] = '\0';
    return true;
}

const char* platform_input_argument(char* argument) {
    // The shell expands wildcards; a pattern it left alone (quoted, or from a launcher) is
    // expanded here, unless a file of exactly that name exists. The first match that is a file
    // (or a link to one) is taken; folders and the like are passed over.
    struct stat status;
    const char* name = strrchr(argument, '/');
    if (lstat(argument, &status) == 0 || !strpbrk(name ? name : argument, "*?")) return argument;
    static char pattern[escaped_pattern_capacity];
    static glob_t matches; // input_path points into it until the process ends
    if (!escape_pattern(argument, pattern) || glob(pattern, 0, nullptr, &matches) != 0)
        return argument;
    for (size_t i = 0; i < matches.gl_pathc; ++i)
        if (stat(matches.gl_pathv[i], &status) == 0 && S_ISREG(status.st_mode))
            return matches.gl_pathv[i];
    return argument;
}

// A file or a pipe is an input; a folder, a device or a socket is not.
static bool is_input_kind(mode_t mode) {
    return S_ISREG(mode) || S_ISFIFO(mode);
}

FILE* platform_open_input(const char* path) {
    // A device is turned away before it is opened: opening one may already act (a tape rewinds,
    // a modem line is raised), and reading one such as /dev/zero never ends.
    struct stat status;
    if (stat(path, &status) == 0 && !is_input_kind(status.st_mode)) return nullptr;
    FILE* input = fopen(path, "rb");
    if (!input) return nullptr;
    // What was opened is checked again, as the name may have been given to something else since;
    // glibc also opens a folder for reading.
    if (fstat(fileno(input), &status) != 0 || !is_input_kind(status.st_mode)) {
        fclose(input);
        return nullptr;
    }
    return input;
}

// The ending signals: a private file with a name must not outlive them.
static const int ending_signals[] = {SIGTERM, SIGINT, SIGHUP};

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

// Holds the ending signals back from the main thread while a private file gets or loses its name.
static void hold_ending_signals(sigset_t* previous) {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : ending_signals)
        sigaddset(&held, signal_number);
    pthread_sigmask(SIG_BLOCK, &held, previous);
}

static void release_ending_signals(const sigset_t* previous) {
    pthread_sigmask(SIG_SETMASK, previous, nullptr);
}

// Records the private file's name for the signal handler ("" for none); signals are held back.
static void record_named_private_file(const char* private_path) {
    strcpy(named_private_file, private_path);
}

void platform_start_run() {
    // A standard stream closed by whoever started us would hand its number to the output, and a
    // stray message would land in it; /dev/null takes the lowest free number, the closed one's.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) break;
    struct sigaction action = {};
    action.sa_handler = end_on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : ending_signals) {
        struct sigaction previous;
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
    // GTK is loaded by its bare name, which the loader looks up in the system's library folders
    // only, never in the working folder: nothing more is needed to keep planted libraries out.
}

// True when the output may take path's place: nothing is there yet (earlier's mode stays 0), or a
// regular file that we may write (in a shared folder also ours, with one link), described in
// earlier, and not the input itself under another name. lstat follows no link and opens nothing,
// so a link, a FIFO, a device or a folder there is never touched; as a link is never replaced,
// what lstat sees is the only file the move could take the place of.
static bool may_replace(const char* path, FILE* input, bool in_shared_folder,
                        struct stat* earlier) {
    earlier->st_mode = 0;
    if (lstat(path, earlier) != 0) return errno == ENOENT;
    if (!S_ISREG(earlier->st_mode) || faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
        return false;
    struct stat source;
    if (fstat(fileno(input), &source) != 0 ||
        (source.st_dev == earlier->st_dev && source.st_ino == earlier->st_ino))
        return false;
    return !in_shared_folder || (earlier->st_uid == geteuid() && earlier->st_nlink == 1);
}

// Writes a new private name in path's folder into private_path: ".quillmar-" and six random
// letters or digits. False when it does not fit.
static bool make_private_name(const char* path, char* private_path) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random_bytes[6];
    if (getentropy(random_bytes, sizeof random_bytes) != 0) return false;
    char suffix[sizeof random_bytes + 1];
    for (size_t i = 0; i < sizeof random_bytes; ++i)
        suffix[i] = letters[random_bytes[i] % (sizeof letters - 1)];
    suffix[sizeof random_bytes] = '\0';
    const char* name = strrchr(path, '/');
    int folder_length = name ? int(name - path + 1) : 0;
    int length = snprintf(private_path, private_path_capacity, "%.*s.quillmar-%s", folder_length,
                          path, suffix);
    return length >= 0 && size_t(length) < private_path_capacity;
}

// Removes the private file's name, if it has one; an unnamed one went with its last descriptor.
static void remove_private_file(char* private_path) {
    sigset_t previous;
    hold_ending_signals(&previous);
    if (private_path[0]) unlink(private_path);
    private_path[0] = '\0';
    record_named_private_file(private_path);
    release_ending_signals(&previous);
}

// Tries names until one is free: a name taken by another file is never touched.
static const int private_name_attempts = 100;

// Creates the private file with a name of its own, for file systems without unnamed files.
static int create_named_private_file(const char* path, mode_t mode, char* private_path) {
    for (int attempt = 0; attempt < private_name_attempts; ++attempt) {
        if (!make_private_name(path, private_path)) break;
        sigset_t previous;
        hold_ending_signals(&previous);
        int fd = open(private_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) record_named_private_file(private_path);
        release_ending_signals(&previous);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) private_path[0] = '\0';
            return fd;
        }
    }
    private_path[0] = '\0';
    return -1;
}

// Gives the unnamed private file at fd a private name beside path; signals are held back.
static bool link_private_file(int fd, const char* path, char* private_path) {
    char fd_path[32];
    snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < private_name_attempts; ++attempt) {
        if (!make_private_name(path, private_path)) break;
        // Through /proc any user may link an unnamed file; AT_EMPTY_PATH needs a privilege, but
        // works where /proc is not mounted.
        if (linkat(AT_FDCWD, fd_path, AT_FDCWD, private_path, AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && linkat(fd, "", AT_FDCWD, private_path, AT_EMPTY_PATH) == 0)) {
            record_named_private_file(private_path);
            return true;
        }
        if (errno != EEXIST) break;
    }
    private_path[0] = '\0';
    return false;
}

// Creates the private file for path: unnamed in path's folder (O_TMPFILE), so that a run killed
// at any moment leaves nothing behind, or with a private name where the file system has no unnamed
// files. It gets the permission bits of the output it replaces, or those of any new file.
static FILE* create_private_file(const char* path, FILE* input, bool in_shared_folder,
                                 char* private_path) {
    private_path[0] = '\0';
    struct stat earlier;
    if (!may_replace(path, input, in_shared_folder, &earlier)) return nullptr;
    bool replaces = earlier.st_mode != 0;
    mode_t mode = replaces ? earlier.st_mode & 0777 : 0666;
    char folder[private_path_capacity];
    const char* name = strrchr(path, '/');
    if (!name)
        strcpy(folder, ".");
    else if (size_t(name - path + 1) < sizeof folder)
        snprintf(folder, sizeof folder, "%.*s", name == path ? 1 : int(name - path), path);
    else
        return nullptr;
    // The kernel takes the umask off the mode of a new file, so the umask is never changed here.
    int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) fd = create_named_private_file(path, mode, private_path);
    if (fd < 0) return nullptr;
    // An earlier output's bits are kept exactly, whatever the umask.
    FILE* output = (!replaces || fchmod(fd, mode) == 0) ? fdopen(fd, "wb") : nullptr;
    if (!output) {
        close(fd);
        remove_private_file(private_path);
    }
    return output;
}

FILE* platform_create_output(const char* path, FILE* input, char* private_path) {
    return create_private_file(path, input, false, private_path);
}

FILE* platform_create_temp_output(const char* path, FILE* input, char* private_path) {
    return create_private_file(path, input, true, private_path);
}

bool platform_finish_output(FILE* output, char* private_path, const char* path) {
    int fd = fileno(output);
    // On disk before it takes its place: a power cut never leaves an empty file where one was.
    bool finished = fflush(output) == 0 && !ferror(output) && fsync(fd) == 0;
    sigset_t previous;
    hold_ending_signals(&previous);
    if (finished && !private_path[0]) finished = link_private_file(fd, path, private_path);
    finished = fclose(output) == 0 && finished;
    // The complete output takes its place in one step; rename replaces a link, never its target.
    finished = finished && rename(private_path, path) == 0;
    if (finished) private_path[0] = '\0';
    remove_private_file(private_path);
    release_ending_signals(&previous);
    return finished;
}

void platform_discard_output(FILE* output, char* private_path) {
    fclose(output);
    remove_private_file(private_path);
}

// Puts the theme's error icon before the text, as GTK 3's message dialog no longer does by itself.
static void show_error_icon(GtkMessageDialog* box) {
    GtkWidget* icon = gtk.gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk.gtk_widget_set_valign(icon, GTK_ALIGN_START);
    GtkWidget* row = gtk.gtk_widget_get_parent(gtk.gtk_message_dialog_get_message_area(box));
    gtk.gtk_box_pack_start(reinterpret_cast<GtkBox*>(row), icon, false, false, 0);
    gtk.gtk_box_reorder_child(reinterpret_cast<GtkBox*>(row), icon, 0);
    gtk.gtk_widget_show(icon);
}

void platform_show_error(const char* caption, const char* message) {
    char caption_utf8[256];
    char message_utf8[256];
    utf8_from_cp1250(caption, caption_utf8, sizeof caption_utf8);
    utf8_from_cp1250(message, message_utf8, sizeof message_utf8);
    if (!gtk_ready()) {
        // Started without a display (over ssh, from a service): the message still reaches someone.
        // A reader that has gone away must not end the run through SIGPIPE.
        struct sigaction ignore = {}, previous;
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
        fprintf(stderr, "%s: %s\n", caption_utf8, message_utf8);
        sigaction(SIGPIPE, &previous, nullptr);
        return;
    }
    GtkWidget* box = gtk.gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                GTK_BUTTONS_OK, "%s", message_utf8);
    gtk.gtk_window_set_title(reinterpret_cast<GtkWindow*>(box), caption_utf8);
    show_error_icon(reinterpret_cast<GtkMessageDialog*>(box));
    gtk.gtk_dialog_run(reinterpret_cast<GtkDialog*>(box));
    gtk.gtk_widget_destroy(box);
    close_windows_now();
}

bool platform_temp_folder(char* buffer, size_t capacity) {
    const char* folder = getenv("TMPDIR");
    if (!folder || !*folder) folder = "/tmp";
    size_t length = strlen(folder);
    bool add_separator = folder[length - 1] != '/';
    if (length + add_separator + 1 > capacity) return false;
    memcpy(buffer, folder, length);
    if (add_separator) buffer[length++] = '/';
    buffer[length] = '\0';
    return true;
}

void platform_open_with_default_program(const char* path) {
    // xdg-open reads a relative name such as "Re:art.nfo.txt" as an address and "-x" as an
    // option; "./" in front makes every relative path a path.
    char argument[2 + 2048];
    snprintf(argument, sizeof argument, "%s%s", path[0] == '/' ? "" : "./", path);
    char program[] = "xdg-open";
    char* arguments[] = {program, argument, nullptr};
    // No shell is involved and the opener is not waited for: it outlives the run. fork rather than
    // posix_spawn, whose vfork holds the run until the opener's exec is under way: on a small
    // conversion that wait cost more than the conversion itself.
    if (fork() == 0) {
        // glibc's execvp searches PATH without allocating, so it is safe in a child forked after
        // GTK has started threads of its own (a file chosen in the Open dialog).
        execvp(program, arguments);
        _exit(127);
    }
}

// Adds one Windows-style pattern to filter: letters match in either case, and "*.*" is every file.
static void add_pattern(GtkFileFilter* filter, const char* pattern, size_t length) {
    if (length == 3 && memcmp(pattern, "*.*", 3) == 0) {
        gtk.gtk_file_filter_add_pattern(filter, "*");
        return;
    }
    char glob_pattern[256];
    size_t used = 0;
    for (size_t i = 0; i < length && used + 5 < sizeof glob_pattern; ++i) {
        char c = pattern[i];
        char lower = c | 0x20;
        if (lower >= 'a' && lower <= 'z') {
            glob_pattern[used++] = '[';
            glob_pattern[used++] = lower;
            glob_pattern[used++] = lower & ~0x20;
            glob_pattern[used++] = ']';
        } else {
            glob_pattern[used++] = c;
        }
    }
    glob_pattern[used] = '\0';
    gtk.gtk_file_filter_add_pattern(filter, glob_pattern);
}

// Adds the filter list's pairs in order; patterns are separated by ";" and empty ones are skipped.
static void add_filters(GtkFileChooser* chooser, const char* filter) {
    for (const char* name = filter; *name;) {
        const char* patterns = name + strlen(name) + 1;
        GtkFileFilter* file_filter = gtk.gtk_file_filter_new();
        gtk.gtk_file_filter_set_name(file_filter, name);
        for (const char* pattern = patterns; *pattern;) {
            size_t length = strcspn(pattern, ";");
            if (length > 0) add_pattern(file_filter, pattern, length);
            pattern += length + (pattern[length] == ';');
        }
        gtk.gtk_file_chooser_add_filter(chooser, file_filter);
        if (name == filter) gtk.gtk_file_chooser_set_filter(chooser, file_filter);
        name = patterns + strlen(patterns) + 1;
    }
}

bool platform_choose_file(const char* filter, char* buffer, size_t capacity) {
    if (!gtk_ready()) {
        fputs("Quillmar: no display is available for the Open dialog.\n", stderr);
        return false;
    }
    GtkFileChooserNative* dialog = gtk.gtk_file_chooser_native_new(
        "Open", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = reinterpret_cast<GtkFileChooser*>(dialog);
    add_filters(chooser, filter);
    bool chosen = false;
    if (gtk.gtk_native_dialog_run(reinterpret_cast<GtkNativeDialog*>(dialog)) ==
        GTK_RESPONSE_ACCEPT) {
        char* path = gtk.gtk_file_chooser_get_filename(chooser);
        struct stat status;
        // The dialog's Open action accepts only existing files; a path gone since is refused too.
        chosen =
            path && strlen(path) < capacity && stat(path, &status) == 0 && !S_ISDIR(status.st_mode);
        if (chosen) strcpy(buffer, path);
        gtk.g_free(path);
    }
    gtk.g_object_unref(dialog);
    close_windows_now();
    return chosen;
}
