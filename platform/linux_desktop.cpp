// The operating-system seam on Linux, its desktop: the message box, the Open dialog and the
// hand-off to xdg-open. GTK 3 is loaded only when a window has to be shown, so a conversion named
// on the command line never pays for the GUI library.

#include "platform.h"

// Casts between GTK types are plain C casts here; checked casts would need GObject linked.
#define G_DISABLE_CAST_CHECKS
#include <gtk/gtk.h>

#include <dlfcn.h>
#include <iconv.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

// Every GTK, GObject and GLib function the program calls, looked up in libgtk-3 at run time.
#define GTK_FUNCTIONS(F)                                                                           \
    F(gtk_init_check)                                                                              \
    F(gdk_display_get_default)                                                                     \
    F(gdk_display_flush)                                                                           \
    F(gtk_message_dialog_new)                                                                      \
    F(gtk_message_dialog_get_message_area)                                                         \
    F(gtk_image_new_from_icon_name)                                                                \
    F(gtk_image_set_pixel_size)                                                                    \
    F(gtk_icon_size_lookup)                                                                        \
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

// Puts the theme's error icon before the text, as GTK 3's message dialog no longer does by itself.
static void show_error_icon(GtkMessageDialog* box) {
    GtkWidget* icon = gtk.gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    // A theme with no dialog-error of its own that GTK can load leaves GTK's built-in one, drawn
    // for buttons; a size in pixels scales whichever it finds to the dialog's.
    int width = 0, height = 0;
    if (gtk.gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &width, &height))
        gtk.gtk_image_set_pixel_size(reinterpret_cast<GtkImage*>(icon), height);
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

// Gives the opener's child what a program started from the desktop has: every signal at its
// default, none held back, and no descriptor beyond the standard streams. GTK ignores SIGPIPE,
// which a shell cannot undo for the editor, and GLib keeps files open without close-on-exec.
// Only calls that are safe in a child forked from threads.
static void start_clean() {
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        sigaction(signal_number, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Before Linux 5.9, one descriptor at a time, up to the highest the process may have.
    struct rlimit limit;
    if (close_range(3, ~0U, 0) != 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0)
        for (rlim_t fd = 3; fd < limit.rlim_cur; ++fd)
            close(int(fd));
}

void platform_open_with_default_program(const char* path) {
    // xdg-open reads a relative name such as "Re:art.nfo.txt" as an address and "-x" as an
    // option; "./" in front makes every relative path a path.
    char argument[sizeof "./" - 1 + output_path_capacity];
    snprintf(argument, sizeof argument, "%s%s", path[0] == '/' ? "" : "./", path);
    char program[] = "xdg-open";
    char* arguments[] = {program, argument, nullptr};
    // No shell is involved and the opener is not waited for: it outlives the run. fork rather than
    // posix_spawn, whose vfork holds the run until the opener's exec is under way: on a small
    // conversion that wait cost more than the conversion itself.
    if (fork() == 0) {
        start_clean();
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
