// The drive panel's figures: a byte count in MB and its text. No window here, so the unit
// tests check the arithmetic and the texts directly.
#pragma once

#include <cstdint>
#include <string>

// bytes in MB (1,048,576 bytes) the way the drive panel has always computed it: the low 32
// bits / 1048576.0 plus the high 32 bits × 4096, that product in unsigned 32-bit arithmetic.
// Exact below 2^52 bytes (4 PiB); the product wraps from there on.
double DriveSizeMB(uint64_t bytes);

// "%.2lf MB", or "%.2lf GB" of mb / 1024.0 when mb is above 1024.0 (1024.0 itself stays
// "1024.00 MB"). The C library's rounding.
std::string FormatDriveSize(double mb);
