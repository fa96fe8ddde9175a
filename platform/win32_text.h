#pragma once

// What the Windows seam's files share: UTF-8 and UTF-16 paths and texts.

#include <windows.h>

#include <climits>
#include <cstddef>

// The longest path Windows takes, in UTF-16 units with its NUL (the \\?\ form).
constexpr int wide_path_capacity = 32768;

// Converts UTF-8 to UTF-16; false when text is not valid UTF-8 or does not fit, so that no
// character is ever replaced by another.
inline bool wide_from_utf8(const char* text, wchar_t* buffer, int capacity) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, buffer, capacity) != 0;
}

// Converts UTF-16 to UTF-8; false when text holds a lone surrogate or does not fit.
inline bool utf8_from_wide(const wchar_t* text, char* buffer, size_t capacity) {
    int limit = capacity > INT_MAX ? INT_MAX : int(capacity);
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, buffer, limit, nullptr,
                               nullptr) != 0;
}
