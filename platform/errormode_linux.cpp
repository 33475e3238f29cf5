#include "platform/errormode.h"

namespace platform {

// Linux shows no box for a drive without a medium: the call fails (ENOMEDIUM) as it is.
void QuietMissingMediaErrors() {}

}  // namespace platform
