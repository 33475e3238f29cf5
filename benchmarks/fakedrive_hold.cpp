// Holds good fake drives for the device benchmarks: builds them as the tests build theirs
// (fakeflash, a loop device with direct I/O, ext4), prints the mount point of each on a line
// of its own, and removes them once standard input closes, whatever the script did meanwhile.
//
//   fakedrive_hold BYTES [COUNT]     COUNT drives of BYTES each, default 1
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakedrive/fakedrive.h"

int main(int argc, char** argv)
{
    const unsigned count =
        argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
    if (argc < 2 || argc > 3 || count == 0) {
        std::fprintf(stderr, "usage: fakedrive_hold BYTES [COUNT]\n");
        return 2;
    }
    const std::string missing = fakedrive::MissingPrerequisite();
    if (!missing.empty()) {
        std::printf("unavailable %s\n", missing.c_str());
        return 0;
    }
    const uint64_t bytes = std::strtoull(argv[1], nullptr, 10);
    std::vector<std::unique_ptr<fakedrive::CFakeDrive>> drives;
    try {
        for (unsigned i = 0; i < count; ++i) {
            drives.push_back(
                std::make_unique<fakedrive::CFakeDrive>(fakedrive::Kind::Good, bytes, bytes));
        }
    } catch (const std::exception& e) {
        // The drives made so far go as the vector does.
        std::printf("unavailable %s\n", e.what());
        return 0;
    }
    for (const auto& drive : drives) {
        std::printf("%s\n", drive->MountPoint().c_str());
    }
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {}
    int status = 0;
    // Last made, first removed.
    for (auto drive = drives.rbegin(); drive != drives.rend(); ++drive) {
        for (const std::string& problem : (*drive)->Remove()) {
            std::fprintf(stderr, "fakedrive_hold: %s\n", problem.c_str());
            status = 1;
        }
    }
    return status;
}
