// What the capacity test must say about each kind of fake drive, whichever program ran it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "tests/fakedrive/fakedrive.h"

namespace fakedrive {

// The good drive passes with the size of all its files (`bytes` in `files` files); a fake fails
// with "Contents different !" (and, over several files, how much came back intact), or with the
// error of a read the drive failed.
inline void ExpectVerdictOfTheDrive(Kind kind, const MessageBoxSeen& box, uint64_t bytes,
                                    size_t files)
{
    if (kind == Kind::Good) {
        // Then the speed line, whose figures each run measures anew.
        char expected[64];
        std::snprintf(expected, sizeof expected, "Compare OK (%.2f MB)", bytes / 1024.0 / 1024.0);
        const std::string speed =
            R"(\nAverage speed: (write \d+\.\d MB/s, )?read \d+\.\d MB/s\.\nAll \d+\.\d\d MB of )"
            R"(the test came back as written: the drive holds what it offered\.)";
        EXPECT_EQ(box.message.substr(0, box.message.find('\n')), expected);
        EXPECT_TRUE(std::regex_match(box.message.substr(std::strlen(expected)), std::regex(speed)))
            << box.message;
        EXPECT_EQ(box.caption, "Message");
        return;
    }
    // "Contents different !", then the lines that say more: right after Copy, what a sample
    // proved while writing; after Compare, the loss map's lines, and over several files the
    // intact line.
    const std::string ofFiles = " of " + std::to_string(files) + " files, ";
    const bool early = box.message.rfind("Contents different !\nData written at ", 0) == 0;
    const bool intactLine = box.message.find("\nIntact: ") != std::string::npos &&
                            box.message.find(ofFiles) != std::string::npos;
    const bool contentsDifferent = box.caption == "Warning" &&
                                   box.message.rfind("Contents different !", 0) == 0 &&
                                   (early || files == 1 || intactLine);
    // ext4 reports what it finds broken as EIO or EUCLEAN ("Structure needs cleaning").
    const bool ioError =
        box.caption == "Error" && (box.message.find(strerror(EIO)) != std::string::npos ||
                                   box.message.find(strerror(EUCLEAN)) != std::string::npos);
    EXPECT_TRUE(contentsDifferent || ioError)
        << (box.message.rfind("Compare OK", 0) == 0 ? "a fake drive passed: " : "") << "box \""
        << box.message << "\" captioned \"" << box.caption << "\"";
}

}  // namespace fakedrive
