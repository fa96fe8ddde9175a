// Linked into a test build of the Windows program only: once the private file holds data, every
// lift of its mark for deletion through FileDispositionInfoEx fails as ERROR_INVALID_PARAMETER,
// the answer of a system that lacks the class. FileDispositionInfo is left to the system where
// that class has worked in this process (Windows takes it there, without effect on a handle opened
// with FILE_FLAG_DELETE_ON_CLOSE, so a program falling back to it is caught); elsewhere (Wine 8)
// its lifts fail the same way. The check at the file's creation, while it is empty, still finds
// the class working, or refused by Wine itself.
//
// The program calls SetFileInformationByHandle through its import pointer; this file defines that
// pointer, so the linker takes it instead of kernel32's, and the call reaches this stand-in, which
// passes every other call on to kernel32.

#include <windows.h>

constexpr FILE_INFO_BY_HANDLE_CLASS file_disposition_info_ex = FILE_INFO_BY_HANDLE_CLASS(21);

using set_information_function = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

// True when the call lifts a mark: class 21 without FILE_DISPOSITION_FLAG_DELETE, or class 4
// with DeleteFile false.
static bool is_lift(FILE_INFO_BY_HANDLE_CLASS information_class, const void* information) {
    if (information_class == file_disposition_info_ex)
        return !(static_cast<const FILE_DISPOSITION_INFO_EX*>(information)->Flags &
                 FILE_DISPOSITION_FLAG_DELETE);
    if (information_class == FileDispositionInfo)
        return !static_cast<const FILE_DISPOSITION_INFO*>(information)->DeleteFile;
    return false;
}

static BOOL WINAPI failing_set_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS information_class,
                                           LPVOID information, DWORD size) {
    static bool on_close_works = false;
    LARGE_INTEGER size_now;
    if (is_lift(information_class, information) && GetFileSizeEx(file, &size_now) &&
        size_now.QuadPart > 0 &&
        (information_class == file_disposition_info_ex || !on_close_works)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    static set_information_function real =
        reinterpret_cast<set_information_function>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetFileInformationByHandle")));
    BOOL done = real(file, information_class, information, size);
    if (done && information_class == file_disposition_info_ex) on_close_works = true;
    return done;
}

#ifdef _WIN64
extern "C" set_information_function import_pointer asm("__imp_SetFileInformationByHandle");
#else
extern "C" set_information_function import_pointer asm("__imp__SetFileInformationByHandle@16");
#endif
set_information_function import_pointer = failing_set_information;
