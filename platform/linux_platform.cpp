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
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Every GTK, GObject and GLib function the program calls, looked up in libgtk-3 at run time.
#define GTK_FUNCTIONS(F)                                                                           \
    F(gtk_init_check)                                                                              \
    F(gtk_events_pending)                                                                          \
    F(gtk_main_iteration)                                                                          \
    F(gtk_message_dialog_new)                                                                      \
    F(gtk_window_set_title)                                                                        \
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
    if (state == 0) state = load_gtk() && gtk.gtk_init_check(nullptr, nullptr) ? 1 : -1;
    return state == 1;
}

// Lets GTK unmap a closed window before the run goes on without a main loop.
static void finish_pending_events() {
    while (gtk.gtk_events_pending())
        gtk.gtk_main_iteration();
}

// Converts a code page 1250 text to UTF-8; without a converter, bytes above ASCII become "?".
static void utf8_from_cp1250(const char* text, char* buffer, size_t capacity) {
    iconv_t converter = iconv_open("UTF-8", "CP1250");
    char* in = const_cast<char*>(text);
    size_t in_left = strlen(text);
    char* out = buffer;
    size_t out_left = capacity - 1;
    bool converted = converter != iconv_t(-1) &&
                     iconv(converter, &in, &in_left, &out, &out_left) != size_t(-1);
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

// Opens path for writing without following a link and truncates it only once it is known to be a
// regular file (in a shared folder also ours, with one link), so nothing else is ever changed.
static FILE* create_regular_file(const char* path, bool in_shared_folder) {
    // O_NONBLOCK: a FIFO at the path must not hold the run until a reader comes.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat status;
    bool usable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (in_shared_folder) usable = usable && status.st_uid == geteuid() && status.st_nlink == 1;
    usable = usable && fcntl(fd, F_SETFL, 0) == 0 && ftruncate(fd, 0) == 0;
    FILE* output = usable ? fdopen(fd, "wb") : nullptr;
    if (!output) close(fd);
    return output;
}

FILE* platform_create_output(const char* path) {
    return create_regular_file(path, false);
}

FILE* platform_create_temp_output(const char* path) {
    return create_regular_file(path, true);
}

void platform_remove_output(const char* path) {
    unlink(path);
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
    finish_pending_events();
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
        chosen = path && strlen(path) < capacity && stat(path, &status) == 0 &&
                 !S_ISDIR(status.st_mode);
        if (chosen) strcpy(buffer, path);
        gtk.g_free(path);
    }
    gtk.g_object_unref(dialog);
    finish_pending_events();
    return chosen;
}
