// Loss maps for the tests of the run's picture, the report and the window's view: a map laid out
// from runs of stretches of one class each.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "captest/lossmap.h"

namespace testsupport {

// A map of 1 MiB stretches from (class, stretches) runs, in order from the run's start; the
// overwritten ones hold data written `shift` bytes further on.
inline CLossMap LossMapOf(const std::vector<std::pair<StretchClass, uint64_t>>& runs, int64_t shift)
{
    constexpr uint64_t kMiB = 1048576;
    CLossMap map;
    uint64_t at = 0;
    for (const auto& [kind, count] : runs) {
        for (uint64_t k = 0; k < count; ++k) {
            CStretchFinding finding;
            finding.kind = kind;
            finding.shift = kind == StretchClass::Overwritten ? shift : 0;
            map.Add(at, kMiB, finding);
            at += kMiB;
        }
    }
    return map;
}

}  // namespace testsupport
