/*
 * Takes the first of two environment variables that holds an absolute path, trims its trailing
 * slashes and never checks that the folder exists.
 */
#include "platform/cachefolder.h"

#include <cstdlib>

namespace platform {

std::string UserCacheFolder()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') {
        std::string folder = cache;
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        return folder;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        return {};
    }
    std::string folder = home;
    // Unlike above, "/" may shrink to nothing here: the result is then "/.cache", not "//.cache".
    while (!folder.empty() && folder.back() == '/') {
        folder.pop_back();
    }
    return folder + "/.cache";
}

}  // namespace platform
