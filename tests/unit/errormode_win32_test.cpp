// The process-wide error mode the program and the command set at start.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/errormode.h"

namespace {

// The process's mode (every thread's, the workers' too) gains the two flags for a drive
// without a medium; what the process was started with stays.
TEST(ErrorModeOnWindows, MissingMediaFailQuietlyAndTheStartingModeStays)
{
    const UINT started = ::GetErrorMode();
    ::SetErrorMode(SEM_NOGPFAULTERRORBOX);
    platform::QuietMissingMediaErrors();
    EXPECT_EQ(::GetErrorMode(), static_cast<UINT>(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS |
                                                  SEM_NOOPENFILEERRORBOX));
    ::SetErrorMode(started);
}

}  // namespace
