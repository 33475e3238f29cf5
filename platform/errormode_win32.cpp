#include "platform/errormode.h"

#include <windows.h>

namespace platform {

void QuietMissingMediaErrors()
{
    // Added to what the process was started with, which it inherits from its parent.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

}  // namespace platform
