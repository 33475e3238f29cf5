#include "res/integrity.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "util/md5.h"

namespace res {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// fopen for a UTF-8 path. Windows' fopen reads names in the ANSI code page, where a folder
// such as "Jürgen" may not exist: the wide form of the path opens any name there.
std::FILE* OpenFile(const std::string& path, const char* mode)
{
#ifdef _WIN32
    const std::filesystem::path name(std::u8string(path.begin(), path.end()));
    const std::wstring wideMode(mode, mode + std::strlen(mode));
    return _wfopen(name.c_str(), wideMode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

// MD5 of the first `length` bytes of the open file, as 16 bytes. False on a read error or
// when the file is shorter than length.
bool DigestPrefix(std::FILE* file, uint64_t length, uint8_t digest[kSealDigestSize])
{
    if (std::fseek(file, 0, SEEK_SET) != 0) return false;
    CMD5Digest md5;
    md5.Init();
    std::vector<uint8_t> block(1 << 16);
    uint64_t left = length;
    while (left > 0) {
        const size_t want = left < block.size() ? static_cast<size_t>(left) : block.size();
        const size_t got = std::fread(block.data(), 1, want, file);
        if (got != want) return false;
        md5.Update(block.data(), static_cast<uint32_t>(got));
        left -= got;
    }
    std::string text = md5.Final();
    MakeUpper(text);
    ParseDigestText(text, digest);
    return true;
}

// Size of the open file, or -1.
long FileSize(std::FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    return std::ftell(file);
}

bool Verify(std::FILE* file)
{
    const long size = FileSize(file);
    if (size < static_cast<long>(kSealSize)) return false;
    uint8_t record[kSealSize];
    if (std::fseek(file, size - static_cast<long>(kSealSize), SEEK_SET) != 0) return false;
    if (std::fread(record, 1, kSealSize, file) != kSealSize) return false;
    if (std::memcmp(record + kSealDigestSize, kSealMarker, kSealMarkerSize) != 0) return false;
    uint8_t digest[kSealDigestSize];
    if (!DigestPrefix(file, static_cast<uint64_t>(size) - kSealSize, digest)) return false;
    return std::memcmp(digest, record, kSealDigestSize) == 0;
}

}  // namespace

bool VerifyFileSeal(const std::string& path)
{
    FilePtr file(OpenFile(path, "rb"));
    return file && Verify(file.get());
}

bool SealFile(const std::string& path, std::string* error)
{
    FilePtr file(OpenFile(path, "r+b"));
    if (!file) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (Verify(file.get())) return true;
    const long size = FileSize(file.get());
    uint8_t digest[kSealDigestSize];
    if (size < 0 || !DigestPrefix(file.get(), static_cast<uint64_t>(size), digest)) {
        *error = "cannot read " + path;
        return false;
    }
    // Switching from reading to writing needs a seek in between.
    if (std::fseek(file.get(), 0, SEEK_END) != 0 ||
        std::fwrite(digest, 1, kSealDigestSize, file.get()) != kSealDigestSize ||
        std::fwrite(kSealMarker, 1, kSealMarkerSize, file.get()) != kSealMarkerSize ||
        std::fflush(file.get()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace res
