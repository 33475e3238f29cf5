// Holds a good fake drive for the device benchmark: builds it as the tests build theirs
// (fakeflash, a loop device with direct I/O, ext4), prints its mount point, and removes it
// once standard input closes, whatever the script did meanwhile.
//
//   fakedrive_hold BYTES
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "tests/fakedrive/fakedrive.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fakedrive_hold BYTES\n");
        return 2;
    }
    const std::string missing = fakedrive::MissingPrerequisite();
    if (!missing.empty()) {
        std::printf("unavailable %s\n", missing.c_str());
        return 0;
    }
    const uint64_t bytes = std::strtoull(argv[1], nullptr, 10);
    try {
        fakedrive::CFakeDrive drive(fakedrive::Kind::Good, bytes, bytes);
        std::printf("%s\n", drive.MountPoint().c_str());
        std::fflush(stdout);
        for (std::string line; std::getline(std::cin, line);) {}
        int status = 0;
        for (const std::string& problem : drive.Remove()) {
            std::fprintf(stderr, "fakedrive_hold: %s\n", problem.c_str());
            status = 1;
        }
        return status;
    } catch (const std::exception& e) {
        std::printf("unavailable %s\n", e.what());
        return 0;
    }
}
