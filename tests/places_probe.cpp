// Asks the Windows program's own decisions about output places and names, for the cases Wine
// cannot make (reparse tags it does not store, a file system without file IDs, matching that its
// FindFirstFileW does otherwise), and whether this Wine stores a given reparse tag.
//
// usage: places_probe < QUESTIONS
//
// Reads one question a line, its fields separated by tabs, in UTF-8, and answers each in a line:
//   tag ATTRIBUTES REPARSE_TAG  "elsewhere" when a file of these (hexadecimal) would lead its name
//                               elsewhere, else "replaced"
//   match PATTERN NAME          "match" or "no match", as a wildcard argument is matched
//   path PATH                   "file" when PATH names a file on a volume, else "refused"
//   same FILE FILE IDS          "same" or "other": whether the two existing files are one, their
//                               IDs as the system reports them ("real") or as 0 ("zero")
//   reparse FILE REPARSE_TAG    sets a reparse point of the (hexadecimal) tag, with four bytes of
//                               data, on the existing FILE: "set", or "refused ERROR"
// Exits with 0 after the last line, 2 on a question it does not know.

#include "../platform/win32_arguments.h"
#include "../platform/win32_output.h"
#include "../platform/win32_paths.h"
#include "../platform/win32_text.h"

#include <windows.h>

#include <winioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Room for the fields of one question.
constexpr int field_count = 4;

static wchar_t fields[field_count][wide_path_capacity];

// Splits line at its tabs into fields; the number of fields.
static int split(char* line, int& count) {
    line[strcspn(line, "\r\n")] = '\0';
    count = 0;
    for (char* field = line; field && count < field_count; ++count) {
        char* tab = strchr(field, '\t');
        if (tab) *tab = '\0';
        if (!wide_from_utf8(field, fields[count], wide_path_capacity)) return -1;
        field = tab ? tab + 1 : nullptr;
    }
    return count;
}

static HANDLE open_attributes(const wchar_t* path) {
    return CreateFileW(path, FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

static const char* same(const wchar_t* a_path, const wchar_t* b_path, bool zero) {
    HANDLE a = open_attributes(a_path);
    HANDLE b = open_attributes(b_path);
    file_identity a_identity;
    file_identity b_identity;
    const char* answer = "cannot open";
    if (a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE && file_identity_of(a, a_identity) &&
        file_identity_of(b, b_identity)) {
        if (zero) {
            memset(a_identity.id, 0, sizeof a_identity.id);
            memset(b_identity.id, 0, sizeof b_identity.id);
        }
        answer = is_same_file(a, a_identity, b, b_identity) ? "same" : "other";
    }
    if (a != INVALID_HANDLE_VALUE) CloseHandle(a);
    if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
    return answer;
}

// A reparse point's header and four bytes of data: REPARSE_DATA_BUFFER for Microsoft's tags,
// REPARSE_GUID_DATA_BUFFER, with a GUID, for the others.
struct reparse_buffer {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    unsigned char rest[sizeof(GUID) + 4];
};

static void set_reparse_point(const wchar_t* path, DWORD tag) {
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        printf("refused %lu\n", GetLastError());
        return;
    }
    reparse_buffer buffer = {};
    buffer.tag = tag;
    buffer.data_length = 4;
    DWORD size = 8 + 4;
    if (!(tag & 0x80000000)) {
        const GUID guid = {
            0x6c9a3f52, 0x1d2b, 0x4e8f, {0x9a, 0x41, 0x52, 0x0b, 0x7e, 0x33, 0xc8, 0x15}};
        memcpy(buffer.rest, &guid, sizeof guid);
        size += sizeof guid;
    }
    DWORD returned;
    if (DeviceIoControl(file, FSCTL_SET_REPARSE_POINT, &buffer, size, nullptr, 0, &returned,
                        nullptr))
        printf("set\n");
    else
        printf("refused %lu\n", GetLastError());
    CloseHandle(file);
}

int wmain() {
    static char line[4 * wide_path_capacity];
    static wchar_t long_form[wide_path_capacity];
    static char utf8[4 * wide_path_capacity];
    while (fgets(line, sizeof line, stdin)) {
        int count;
        if (split(line, count) < 1) return 2;
        const wchar_t* question = fields[0];
        if (!wcscmp(question, L"tag") && count == 3) {
            DWORD attributes = wcstoul(fields[1], nullptr, 16);
            DWORD tag = wcstoul(fields[2], nullptr, 16);
            printf("%s\n", leads_elsewhere(attributes, tag) ? "elsewhere" : "replaced");
        } else if (!wcscmp(question, L"match") && count == 3) {
            printf("%s\n", name_matches(fields[1], fields[2]) ? "match" : "no match");
        } else if (!wcscmp(question, L"path") && count == 2) {
            bool file = utf8_from_wide(fields[1], utf8, sizeof utf8) &&
                        long_path(utf8, long_form) && names_file_on_volume(long_form);
            printf("%s\n", file ? "file" : "refused");
        } else if (!wcscmp(question, L"same") && count == 4) {
            printf("%s\n", same(fields[1], fields[2], !wcscmp(fields[3], L"zero")));
        } else if (!wcscmp(question, L"reparse") && count == 3) {
            set_reparse_point(fields[1], wcstoul(fields[2], nullptr, 16));
        } else {
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
