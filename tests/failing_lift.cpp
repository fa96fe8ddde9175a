// Linked into a test build of the Windows program only: every lift of the private file's mark for
// deletion fails once the file holds data, as ERROR_INVALID_PARAMETER, the answer of a system that
// lacks the class asked for. The check at the file's creation, while it is empty, still shows the
// class working (or, on Wine 8, refused by Wine itself); the lifts before the move then fail.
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
    LARGE_INTEGER size_now;
    if (is_lift(information_class, information) && GetFileSizeEx(file, &size_now) &&
        size_now.QuadPart > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    static set_information_function real =
        reinterpret_cast<set_information_function>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetFileInformationByHandle")));
    return real(file, information_class, information, size);
}

#ifdef _WIN64
extern "C" set_information_function import_pointer asm("__imp_SetFileInformationByHandle");
#else
extern "C" set_information_function import_pointer asm("__imp__SetFileInformationByHandle@16");
#endif
set_information_function import_pointer = failing_set_information;
