#include "platform/threadname.h"

#include <windows.h>

#include <string>

namespace platform {

void NameThisThread(const char* name)
{
    // Looked up at run time: Windows before 10 (1607) lacks the call, and a program linked to
    // it would not start there; mingw-w64's headers in Debian 12 do not declare it either.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const auto set = kernel == nullptr ? nullptr
                                       : reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
                                             ::GetProcAddress(kernel, "SetThreadDescription")));
    if (set == nullptr) {
        return;
    }
    // The names are ASCII, so widening each byte is the whole conversion; cut as on Linux so
    // the same name shows everywhere.
    constexpr size_t kMaxNameBytes = 15;
    const std::string kept = std::string(name).substr(0, kMaxNameBytes);
    const std::wstring wide(kept.begin(), kept.end());
    set(::GetCurrentThread(), wide.c_str());
}

}  // namespace platform
