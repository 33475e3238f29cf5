// Test files as the writer leaves them (each header the MD5 of its data), printed as it prints
// them: what TESTDATA.MAP holds for them, without running the writer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "captest/stretchprints.h"
#include "captest/testplan.h"
#include "tests/unit/captest_support.h"

constexpr uint64_t kMiB = 1 << 20;

// A run as the writer leaves it: files whose headers are the MD5 of their data, and its prints.
struct CWrittenRun {
    std::vector<std::vector<uint8_t>> files;
    CRunPrints prints;

    CWrittenRun(const std::vector<uint32_t>& sizes, uint64_t seed)
    {
        std::mt19937_64 generator(seed);
        uint64_t total = 0;
        for (uint32_t size : sizes) {
            total += size;
        }
        CStretchPrinter printer(total);
        for (unsigned i = 0; i < sizes.size(); ++i) {
            std::vector<uint8_t> bytes(sizes[i]);
            for (size_t at = 0; at < bytes.size(); at += 8) {
                const uint64_t word = generator();
                std::memcpy(bytes.data() + at, &word, std::min<size_t>(8, bytes.size() - at));
            }
            const std::vector<uint8_t> header = Md5Of(bytes.data() + 16, bytes.size() - 16);
            std::memcpy(bytes.data(), kUnfinishedHeader, kTestHeaderSize);
            printer.BeginFile(i);
            printer.Feed(bytes.data(), bytes.size());
            std::memcpy(bytes.data(), header.data(), kTestHeaderSize);
            printer.EndFile(bytes.data());
            files.push_back(std::move(bytes));
        }
        prints = printer.Prints();
    }

    uint64_t RunOffset(unsigned file) const { return prints.files[file].runOffset; }
};
