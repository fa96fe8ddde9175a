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
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

// Every GTK, GObject and GLib function the program calls, looked up in libgtk-3 at run time.
#define GTK_FUNCTIONS(F)                                                                           \
    F(gtk_init_check)                                                                              \
    F(gdk_display_get_default)                                                                     \
    F(gdk_display_flush)                                                                           \
    F(gtk_message_dialog_new)                                                                      \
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

const char* platform_input_argument(char* argument) {
    // The shell expands wildcards; a pattern it left alone (quoted, or from a launcher) is
    // expanded here, unless a file of exactly that name exists.
    struct stat status;
    if (lstat(argument, &status) == 0 || !strpbrk(argument, "*?[")) return argument;
    static glob_t matches; // input_path points into it until the process ends
    if (glob(argument, 0, nullptr, &matches) == 0 && matches.gl_pathc > 0)
        return matches.gl_pathv[0];
    return argument;
}

FILE* platform_open_input(const char* path) {
    FILE* input = fopen(path, "rb");
    if (!input) return nullptr;
    // glibc opens a folder for reading; it is no file to convert.
    struct stat status;
    if (fstat(fileno(input), &status) != 0 || S_ISDIR(status.st_mode)) {
        fclose(input);
        return nullptr;
    }
    return input;
}

// The output is written under a private name in its own folder and renamed over the output path
// only when it is complete, so a viewer, or another run on the same file, never sees it half
// written, and a failed run leaves any earlier output as it was. Empty while nothing is pending.
static char pending_output[PATH_MAX];

// True when the output may take path's place: nothing is there yet, or a regular file that we may
// write (in a shared folder also ours, with one link). lstat follows no link and opens nothing, so
// a link, a FIFO, a device or a folder there is never touched.
static bool may_replace(const char* path, bool in_shared_folder) {
    struct stat status;
    if (lstat(path, &status) != 0) return errno == ENOENT;
    if (!S_ISREG(status.st_mode) || faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) return false;
    return !in_shared_folder || (status.st_uid == geteuid() && status.st_nlink == 1);
}

// Creates the private file for path beside it; O_EXCL, so nothing that is there already is used.
static FILE* create_regular_file(const char* path, bool in_shared_folder) {
    if (!may_replace(path, in_shared_folder)) return nullptr;
    const char* name = strrchr(path, '/');
    int folder_length = name ? int(name - path + 1) : 0;
    int length = snprintf(pending_output, sizeof pending_output, "%.*s.quillmar-XXXXXX",
                          folder_length, path);
    if (length < 0 || size_t(length) >= sizeof pending_output) return nullptr;
    int fd = mkostemp(pending_output, O_CLOEXEC);
    if (fd < 0) {
        pending_output[0] = '\0';
        return nullptr;
    }
    // mkostemp makes the file private to us; an output gets the mode of any new file.
    mode_t mask = umask(0);
    umask(mask);
    FILE* output = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!output) {
        close(fd);
        unlink(pending_output);
        pending_output[0] = '\0';
    }
    return output;
}

FILE* platform_create_output(const char* path) {
    return create_regular_file(path, false);
}

FILE* platform_create_temp_output(const char* path) {
    return create_regular_file(path, true);
}

void platform_remove_output(const char*) {
    if (pending_output[0]) unlink(pending_output);
    pending_output[0] = '\0';
}

bool platform_finish_output(const char* path) {
    // The complete output takes its place in one step; rename replaces a link, never its target.
    bool finished = rename(pending_output, path) == 0;
    if (!finished) unlink(pending_output);
    pending_output[0] = '\0';
    return finished;
}

void platform_show_error(const char* caption, const char* message) {
    char caption_utf8[256];
    char message_utf8[256];
    utf8_from_cp1250(caption, caption_utf8, sizeof caption_utf8);
    utf8_from_cp1250(message, message_utf8, sizeof message_utf8);
    if (!gtk_ready()) {
        // Started without a display (over ssh, from a service): the message still reaches someone.
        fprintf(stderr, "%s: %s\n", caption_utf8, message_utf8);
        return;
    }
    GtkWidget* box = gtk.gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                GTK_BUTTONS_OK, "%s", message_utf8);
    gtk.gtk_window_set_title(reinterpret_cast<GtkWindow*>(box), caption_utf8);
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
    // A path that begins with "-" would be read by xdg-open as an option.
    char argument[2 + 2048];
    snprintf(argument, sizeof argument, "%s%s", path[0] == '-' ? "./" : "", path);
    char program[] = "xdg-open";
    char* arguments[] = {program, argument, nullptr};
    // No shell is involved and the opener is not waited for: it outlives the run.
    pid_t opener;
    posix_spawnp(&opener, program, nullptr, nullptr, arguments, environ);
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
