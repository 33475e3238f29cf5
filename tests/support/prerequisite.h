// What a test needs of the machine (root, loop devices, /dev/fuse, a tool) and did not find.
// On a developer's machine such a test skips; on CI, where a skip would silently drop the only
// test of what it proves, it fails and says what is missing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testsupport {

// True where the CI variable is set and not empty, as CI services set it.
inline bool OnCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

}  // namespace testsupport

// Ends the test (or its SetUp) when `missing`, what the machine lacks, is not empty: a failure
// naming it when OnCi(), else a skip. Nothing happens when it is empty.
#define SKIP_OR_FAIL_ON_CI(missing)                                                       \
    do {                                                                                  \
        const std::string tvMissing = (missing);                                          \
        if (tvMissing.empty()) break;                                                     \
        if (::testsupport::OnCi()) FAIL() << "missing on this CI machine: " << tvMissing; \
        GTEST_SKIP() << tvMissing;                                                        \
    } while (false)
