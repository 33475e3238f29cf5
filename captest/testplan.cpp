/*
 * Turns a drive's free space into a list of file sizes, and an index in that list into a file
 * name. The first file takes as much as a 32-bit size can hold, and numbered files share what is
 * left. A limit is applied afterwards, to a finished list, and shortens it from the end. No state
 * is kept between calls.
 */
#include "captest/testplan.h"

#include <algorithm>
#include <cstdio>
#include <limits>

uint32_t ComputeTestSize(uint64_t freeToCaller)
{
    // Rounding comes before the multiplication: 1,000,000 bytes free become 999,936, which gives
    // 899,942.
    const uint64_t nineTenths = ((freeToCaller - freeToCaller % 256) * 9) / 10;
    return static_cast<uint32_t>(
        std::min<uint64_t>(nineTenths, std::numeric_limits<uint32_t>::max()));
}

std::vector<uint32_t> PlanTestFiles(uint64_t freeToCaller)
{
    const uint64_t nineTenths = ((freeToCaller - freeToCaller % 256) * 9) / 10;
    std::vector<uint32_t> plan{ComputeTestSize(freeToCaller)};
    if (nineTenths <= plan[0]) {
        return plan;
    }
    const uint64_t rest = nineTenths - plan[0];
    // With 8 GiB free, rest is 3,435,973,837 bytes: three full files and a remainder of
    // 214,748,365.
    uint64_t fullFiles = rest / kNumberedFileSize;
    const uint64_t remainder = rest % kNumberedFileSize;
    const bool remainderFile = remainder >= kBlockSize;
    if (fullFiles + (remainderFile ? 1 : 0) <= kMaxNumberedFiles) {
        plan.insert(plan.end(), fullFiles, kNumberedFileSize);
        if (remainderFile) {
            plan.push_back(static_cast<uint32_t>(remainder));
        }
        return plan;
    }
    // Rounded down, so the set never grows past the nine tenths.
    const uint64_t each =
        std::min<uint64_t>(rest / kMaxNumberedFiles, std::numeric_limits<uint32_t>::max());
    plan.insert(plan.end(), kMaxNumberedFiles, static_cast<uint32_t>(each));
    return plan;
}

std::vector<uint32_t> LimitTestPlan(const std::vector<uint32_t>& plan, uint64_t limitBytes)
{
    if (limitBytes == 0) {
        return plan;
    }
    std::vector<uint32_t> limited;
    uint64_t left = limitBytes;
    for (uint32_t size : plan) {
        const uint64_t kept = std::min<uint64_t>(size, left);
        // A 5 GiB limit on a plan of full-sized files leaves 1 byte after TESTDATA.001, so the
        // list ends with two entries.
        if (!limited.empty() && kept < kBlockSize) {
            break;
        }
        limited.push_back(static_cast<uint32_t>(kept));
        left -= kept;
    }
    return limited;
}

std::string TestFileName(unsigned index)
{
    if (index == 0) {
        return kTestFileName;
    }
    char name[24];
    std::snprintf(name, sizeof name, "TESTDATA.%03u", index);
    return name;
}

std::string FormatTestFilePath(unsigned drive)
{
    char text[32];
    std::snprintf(text, sizeof text, "%c:\\%s", static_cast<char>('A' + drive), kTestFileName);
    return text;
}
