// The user's folder for data a program may lose and make again (the maps of test runs).
#pragma once

#include <string>

namespace platform {

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Linux: $XDG_CACHE_HOME where it is an absolute path, else $HOME/.cache (a relative or empty
// variable is to be ignored, by the freedesktop rules); Windows: %LOCALAPPDATA%. UTF-8, without
// a separator at the end; empty when the system names none. The folder may not exist yet.
std::string UserCacheFolder();

}  // namespace platform
