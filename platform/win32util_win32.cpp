/*
 * Converts text and paths between UTF-8 and UTF-16, and turns system error codes into errno values
 * or words. Both conversions call the system twice, first to measure and then to fill a string of
 * that size. SystemPath builds on Widen and SystemMessage on Utf8. A failed system call shows only
 * in the returned value, such as the path without a prefix, a numbered message or false.
 */
#include "platform/win32util.h"

#include <windows.h>

#include <cerrno>
#include <vector>

namespace platform {

std::wstring Widen(const std::string& text)
{
    // The system call treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    // Passing the length instead of -1 keeps the terminating zero out of the count: the two bytes
    // of "é" give size 1.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
    return wide;
}

std::string Utf8(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                          size, nullptr, nullptr);
    return narrow;
}

std::wstring SystemPath(const std::string& path)
{
    const std::wstring wide = Widen(path);
    // Either prefix means the path is already in its final form; another one in front would break
    // it.
    if (wide.rfind(L"\\\\.\\", 0) == 0 || wide.rfind(L"\\\\?\\", 0) == 0) {
        return wide;
    }
    const DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return wide;  // the call that takes it reports what is wrong with it
    }
    std::vector<wchar_t> full(size);
    const DWORD length = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    const std::wstring absolute(full.data(), length);
    // A device's name ("NUL", "COM1") comes back as \\.\NUL: kept so.
    if (absolute.rfind(L"\\\\.\\", 0) == 0) {
        // Settled before the share case, because \\.\NUL starts with two backslashes as well.
        return absolute;
    }
    // \\server\share\... becomes \\?\UNC\server\share\...
    if (absolute.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + absolute.substr(2);
    }
    return L"\\\\?\\" + absolute;
}

int ErrnoOf(unsigned long code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
        return EIO;
    default:
        return 0;
    }
}

std::string SystemMessage(unsigned long code)
{
    wchar_t* text = nullptr;
    // The system allocates the text and stores its address in `text`, hence the cast; LocalFree
    // must release it after the copy. Inserts are ignored because no arguments are passed for
    // marks such as %1.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        return "System error " + std::to_string(code);
    }
    std::wstring words(text, length);
    ::LocalFree(text);
    while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' ||
                              words.back() == L' ' || words.back() == L'.')) {
        words.pop_back();
    }
    return Utf8(words);
}

bool Elevated()
{
    HANDLE token = nullptr;
    // A token that cannot be opened or queried counts as not elevated.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated =
        GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
        elevation.TokenIsElevated != 0;
    CloseHandle(token);
    return elevated;
}

}  // namespace platform
