#include "platform/threadname.h"

#include <pthread.h>

#include <string>

namespace platform {

void NameThisThread(const char* name)
{
    // The kernel's limit is 16 bytes with the terminating zero; pthread_setname_np refuses a
    // longer name outright (ERANGE).
    constexpr size_t kMaxNameBytes = 15;
    const std::string kept = std::string(name).substr(0, kMaxNameBytes);
    pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace platform
