// Whole files as tests read and write them, and the filesystem a folder is on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

// The whole file at `path` (a path, so that Windows opens it by its wide name), as bytes (Bytes:
// std::vector<uint8_t>, std::vector<char> or std::string); empty when it cannot be read.
template <class Bytes = std::vector<uint8_t>>
Bytes ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the file at `path` hold `bytes` (any contiguous bytes: a vector or a string; a list in
// braces is a std::vector<uint8_t>), and nothing else.
template <class Bytes = std::vector<uint8_t>>
void WriteAll(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The filesystem of the folder at `path` as the drives name it (IDriveSystem::DeviceId). A
// folder that cannot be examined fails the test and gives 0.
uint64_t FolderDevice(const std::string& path);

}  // namespace testsupport
