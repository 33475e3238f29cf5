// The integrity record of the program file. The build appends it to the linked executable:
// the MD5 digest of every byte before it, then a fixed marker. At start-up the program checks
// its own file against it, so a copy altered anywhere (one byte is enough) is told apart.
// The loader ignores bytes after the last section (ELF or PE), so the record costs nothing at
// run time.
#pragma once

#include <cstddef>
#include <string>

namespace res {

constexpr size_t kSealDigestSize = 16;
constexpr char kSealMarker[] = "tallyvane-seal/1";  // 16 bytes, without the terminating zero
constexpr size_t kSealMarkerSize = sizeof(kSealMarker) - 1;
constexpr size_t kSealSize = kSealDigestSize + kSealMarkerSize;

// True only when the file ends with a record whose digest matches the bytes before it.
// Unreadable, too short or unsealed files fail.
bool VerifyFileSeal(const std::string& path);

// Appends the record. A file that already passes VerifyFileSeal is left unchanged, so running
// this twice seals once. On failure returns false and says why in *error.
bool SealFile(const std::string& path, std::string* error);

}  // namespace res
