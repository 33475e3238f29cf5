// A run of test files made in memory, printed as the writer prints them, and read back through
// a model of a drive: the files lie one after another on the "device", each starting on a 4 KiB
// cluster as filesystems place them, and are written in the writer's order (each file's data,
// then its header).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "captest/lossmap.h"
#include "captest/stretchprints.h"
#include "captest/testplan.h"
#include "tests/unit/captest_support.h"

constexpr uint64_t kMiB = 1 << 20;

struct CSyntheticRun {
    std::vector<std::vector<uint8_t>> files;  // final contents, header included
    CRunPrints prints;

    // Files of these sizes, as the writer leaves them: pseudo-random data behind a header that
    // is the MD5 of the rest. The printer is fed `piece` bytes at a time; runs of another seed
    // hold other data.
    explicit CSyntheticRun(const std::vector<uint32_t>& sizes, size_t piece = 32768,
                           uint64_t seed = 20261216)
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
            std::memcpy(bytes.data(), header.data(), kTestHeaderSize);
            printer.BeginFile(i);
            // The placeholder goes first, as the writer writes it.
            std::vector<uint8_t> written(bytes);
            std::memcpy(written.data(), kUnfinishedHeader, kTestHeaderSize);
            for (size_t at = 0; at < written.size(); at += piece) {
                printer.Feed(written.data() + at, std::min(piece, written.size() - at));
            }
            printer.EndFile(bytes.data());
            files.push_back(std::move(bytes));
        }
        prints = printer.Prints();
    }

    uint64_t RunOffset(unsigned file) const { return prints.files[file].runOffset; }

    // All files' bytes one after another: the run's bytes.
    std::vector<uint8_t> RunBytes() const
    {
        std::vector<uint8_t> run;
        for (const auto& file : files) {
            run.insert(run.end(), file.begin(), file.end());
        }
        return run;
    }
};

// A drive that keeps `real` bytes: wrapping (byte d lands on d mod real) or dropping (bytes
// from `real` on vanish and read as zeros). flipEvery: the lowest bit of the last byte of
// every flipEvery bytes of the device is stored flipped (a dying drive); 0 for none.
struct CDriveModel {
    enum Kind { Good, Wrap, Drop } kind = Good;
    uint64_t real = 0;
    uint64_t flipEvery = 0;
    uint64_t base = 64 * 1024;  // where the first file starts on the device

    // Each file's device offset: on a 4 KiB cluster after the one before.
    std::vector<uint64_t> Layout(const CSyntheticRun& run) const
    {
        std::vector<uint64_t> at;
        uint64_t next = base;
        for (const auto& file : run.files) {
            at.push_back(next);
            next = (next + file.size() + 4095) / 4096 * 4096;
        }
        return at;
    }

    // What each file reads back as.
    std::vector<std::vector<uint8_t>> ReadBack(const CSyntheticRun& run) const
    {
        const std::vector<uint64_t> at = Layout(run);
        const uint64_t deviceBytes = kind == Wrap ? real : at.back() + run.files.back().size();
        std::vector<uint8_t> device(deviceBytes, 0);
        const auto store = [&](uint64_t d, const uint8_t* bytes, uint64_t count) {
            for (uint64_t i = 0; i < count; ++i, ++d) {
                if (kind == Wrap) {
                    device[d % real] = bytes[i];
                } else if (kind == Good || d < real) {
                    device[d] = bytes[i];
                }
            }
        };
        for (size_t f = 0; f < run.files.size(); ++f) {
            const auto& file = run.files[f];
            store(at[f] + kTestHeaderSize, file.data() + kTestHeaderSize,
                  file.size() - kTestHeaderSize);
            store(at[f], file.data(), kTestHeaderSize);
        }
        for (uint64_t d = flipEvery; flipEvery != 0 && d <= device.size(); d += flipEvery) {
            device[d - 1] ^= 1;
        }
        std::vector<std::vector<uint8_t>> back;
        for (size_t f = 0; f < run.files.size(); ++f) {
            std::vector<uint8_t> bytes(run.files[f].size());
            for (uint64_t i = 0; i < bytes.size(); ++i) {
                const uint64_t d = at[f] + i;
                bytes[i] = kind == Wrap ? device[d % real] : d < device.size() ? device[d] : 0;
            }
            back.push_back(std::move(bytes));
        }
        return back;
    }
};

// The loss map of files read back, fed to the checker in pieces of `piece` bytes.
inline CLossMap MapReadBack(const CSyntheticRun& run, const std::vector<std::vector<uint8_t>>& back,
                            size_t piece = 1 << 20)
{
    CLossMap map;
    CStretchChecker checker(run.prints);
    checker.SetSink(
        [&map](uint64_t, uint64_t runOffset, uint64_t length, const CStretchFinding& finding) {
            map.Add(runOffset, length, finding);
        });
    for (unsigned f = 0; f < back.size(); ++f) {
        checker.BeginFile(f);
        for (size_t at = 0; at < back[f].size(); at += piece) {
            checker.Feed(back[f].data() + at, std::min(piece, back[f].size() - at));
        }
        checker.EndFile();
    }
    return map;
}
