#include "worker/drivesize.h"

#include <cstdio>

double DriveSizeMB(uint64_t bytes)
{
    const uint32_t low = static_cast<uint32_t>(bytes);
    const uint32_t high = static_cast<uint32_t>(bytes >> 32);
    // The high word's megabytes fit 32 bits up to 2^52 bytes, far beyond any drive.
    const uint32_t highMB = high * 4096u;
    return low / 1048576.0 + highMB;
}

std::string FormatDriveSize(double mb)
{
    char text[64];
    if (mb > 1024.0) {
        std::snprintf(text, sizeof text, "%.2lf GB", mb / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.2lf MB", mb);
    }
    return text;
}
