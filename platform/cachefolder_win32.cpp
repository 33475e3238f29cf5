#include "platform/cachefolder.h"

#include <windows.h>

#include "platform/win32util.h"

namespace platform {

std::string UserCacheFolder()
{
    // Wide: a user name need not fit the ANSI code page.
    wchar_t folder[32768];
    const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", folder, 32768);
    if (length == 0 || length >= 32768) {
        return {};
    }
    std::wstring text(folder, length);
    while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) {
        text.pop_back();
    }
    return Utf8(text);
}

}  // namespace platform
