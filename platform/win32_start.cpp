// The operating-system seam on Windows, the process's start: the wide entry that hands the
// program its arguments in UTF-8, the DLL search and COM.

#include "platform.h"
#include "win32_text.h"

#include <windows.h>

#include <objbase.h>

#include <cstddef>
#include <cstring>

// The program's own entry, in conversion/run.cpp; wmain below hands it the arguments in UTF-8.
int main(int argc, char** argv);

// Read by the MinGW start-up code: the C runtime's own wildcard expansion is off, as it matches
// names in the ANSI code page only. platform_input_argument expands a pattern instead.
extern "C" {
int _dowildcard = 0;
}

// The arguments in UTF-8, kept until the process ends. A command line holds at most 32767 UTF-16
// units; each takes at most three bytes in UTF-8, and each argument's NUL one more.
static char argument_text[4 * wide_path_capacity];
static char* argument_pointers[wide_path_capacity + 1];
// Stands for an argument that no UTF-8 text can hold (a lone surrogate): no file has this name.
static char unnamed_argument[] = "";

// The entry with -municode: the C runtime hands over the command line as UTF-16, untouched by
// the ANSI code page, and the program gets the same arguments in UTF-8.
extern "C" int wmain(int argc, wchar_t** argv) {
    int count = argc < wide_path_capacity ? argc : wide_path_capacity;
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        char* text = argument_text + used;
        if (utf8_from_wide(argv[i], text, sizeof argument_text - used)) {
            argument_pointers[i] = text;
            used += strlen(text) + 1;
        } else {
            argument_pointers[i] = unnamed_argument;
        }
    }
    argument_pointers[count] = nullptr;
    return main(count, argument_pointers);
}

void platform_start_run() {
    // Before any dialog, box or hand-off loads a DLL of its own: DLLs come from the system folder
    // only, never from the program's folder (a Downloads folder) or the working folder.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");
    // ShellExecuteExW may hand the file to a shell extension through COM.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // The C runtime keeps the standard streams' numbers taken even without a console, so no file
    // of the run takes their place; a private file is marked for deletion until it is complete
    // (see create_marked_file in win32_output.cpp), so a run that ends in any way meanwhile leaves
    // none.
}
