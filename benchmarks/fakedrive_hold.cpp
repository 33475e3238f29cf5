// Holds fake drives for the device benchmarks and for looking at what the program makes of
// them: builds them as the tests build theirs (fakeflash, a loop device with direct I/O, ext4),
// prints the mount point of each on a line of its own, and removes them once standard input
// closes, whatever the script did meanwhile.
//
//   fakedrive_hold BYTES [COUNT [KIND REAL]]   COUNT drives of BYTES each, default 1, good ones
//                                              unless KIND (wrap, drop, flip) keeps REAL bytes
//                                              (flip: one bit in every REAL bytes flipped)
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
        argc >= 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
    const std::string kindName = argc == 5 ? argv[3] : "good";
    const uint64_t real = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 0;
    const fakedrive::Kind kind = kindName == "wrap"   ? fakedrive::Kind::Wrap
                                 : kindName == "drop" ? fakedrive::Kind::Drop
                                 : kindName == "flip" ? fakedrive::Kind::Flip
                                                      : fakedrive::Kind::Good;
    if (argc < 2 || argc == 4 || argc > 5 || count == 0 ||
        (kind == fakedrive::Kind::Good && kindName != "good") ||
        (kind != fakedrive::Kind::Good && real == 0)) {
        std::fprintf(stderr, "usage: fakedrive_hold BYTES [COUNT [wrap|drop|flip REAL]]\n");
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
            const bool shrinks = kind == fakedrive::Kind::Wrap || kind == fakedrive::Kind::Drop;
            drives.push_back(std::make_unique<fakedrive::CFakeDrive>(
                kind, bytes, shrinks ? real : bytes, fakedrive::Format::Ext4, "",
                kind == fakedrive::Kind::Flip ? real : 0));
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
