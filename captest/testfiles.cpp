/*
 * Turns the path of a run's first test file into the paths of its numbered files and its map, and
 * does the file work on them: measuring, planning, opening, checking and removing. The path must
 * name the first file inside a named folder; the functions that build on it test this first and
 * return an empty, zero or unchanged result, or throw. Nothing is kept between calls, so callers
 * pass the path and the device each time. Platform failures that matter leave as CFileException.
 */
#include "captest/testfiles.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "captest/mapfile.h"
#include "captest/testplan.h"

using platform::CFile;
using platform::CFileException;

namespace {

// A path ".../TESTDATA.XXX" in a named folder (the system's separators: "/" on Linux, "\\"
// or "/" on Windows). Anything else (an empty path for a drive that has gone) must never make
// the numbered names relative to the working folder.
bool IsTestFilePath(const std::string& path)
{
    const std::filesystem::path parsed(path);
    // A bare file name has no parent path and fails; "./" before it is enough to pass.
    return parsed.filename() == kTestFileName && parsed.has_parent_path();
}

// 1 to 999 for a name "TESTDATA.NNN" exactly, else 0.
unsigned NumberedIndex(const std::string& name)
{
    const std::string prefix = "TESTDATA.";
    // The exact length leaves just three characters for the loop, so "TESTDATA.0012" is refused
    // here and "TESTDATA.XXX" at its first X.
    if (name.size() != prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0) {
        return 0;
    }
    unsigned index = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return 0;
        }
        // For "TESTDATA.042" index goes 0, 4, 42. "TESTDATA.000" ends at 0, which callers read as
        // not numbered.
        index = index * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return index;
}

std::string FolderOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

CFileException WrongDeviceError(const std::string& path, const std::string& folder)
{
    CFileException e;
    e.m_path = path;
    e.m_operation = "open";
    e.m_reason = "The drive is no longer mounted at " + folder;
    return e;
}

}  // namespace

// Cuts the fixed name off the end and keeps the folder and separators as the caller wrote them. A
// path that fails the test comes back unchanged whatever the index, so different indexes then give
// the same path.
std::string TestFilePath(const std::string& firstPath, unsigned index)
{
    if (!IsTestFilePath(firstPath)) {
        return firstPath;
    }
    return firstPath.substr(0, firstPath.size() - std::strlen(kTestFileName)) + TestFileName(index);
}

std::string MapFilePath(const std::string& firstPath)
{
    if (!IsTestFilePath(firstPath)) {
        return {};
    }
    return firstPath.substr(0, firstPath.size() - std::strlen(kTestFileName)) + kMapFileName;
}

// Goes by name alone, in whatever order the folder lists its entries, so the result is not sorted.
// A folder that cannot be opened gives an empty list.
std::vector<unsigned> NumberedFilesPresent(const std::string& firstPath)
{
    std::vector<unsigned> present;
    if (!IsTestFilePath(firstPath)) {
        return present;
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(FolderOf(firstPath), ec)) {
        const unsigned index = NumberedIndex(entry.path().filename().string());
        if (index != 0) {
            present.push_back(index);
        }
    }
    return present;
}

uint64_t TestFilesSpace(const std::string& firstPath, uint64_t device)
{
    if (!IsTestFilePath(firstPath)) {
        return 0;
    }
    // The first file is added apart because its name has no number and the listing leaves it out.
    uint64_t space = platform::PlainFileSpace(firstPath, device);
    for (unsigned index : NumberedFilesPresent(firstPath)) {
        space += platform::PlainFileSpace(TestFilePath(firstPath, index), device);
    }
    return space;
}

std::vector<uint32_t> PlanTestRun(const std::string& firstPath, uint64_t device,
                                  uint64_t freeToCaller)
{
    // Files of an earlier run count as free space, since the new run replaces them: 10 GiB free
    // and 4 GiB of old files plan for 14 GiB.
    const uint64_t replaced = TestFilesSpace(firstPath, device);
    // Saturating: a huge figure must not wrap to a small one.
    const uint64_t free =
        freeToCaller > UINT64_MAX - replaced ? UINT64_MAX : freeToCaller + replaced;
    return PlanTestFiles(free);
}

void RequireTestFilePath(const std::string& path)
{
    if (!IsTestFilePath(path)) {
        CFileException e;
        e.m_path = path;
        e.m_operation = "open";
        e.m_errno = ENOENT;
        throw e;
    }
}

std::optional<uint64_t> SizeForProgress(const std::string& path)
{
    std::error_code error;
    // Does not follow a symbolic link, so a link counts as present with size 0, not with its
    // target's size.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status)) {
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(status)) {
        return 0;
    }
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

void OpenTestFile(uint64_t testDevice, CFile& file, const std::string& path, unsigned flags)
{
    CFileException error;
    if (!file.OpenPlain(path, flags, testDevice, &error)) {
        throw error;
    }
}

void CheckTestFilesReplaceable(const std::string& firstPath, const std::vector<unsigned>& indexes,
                               uint64_t device)
{
    for (unsigned index : indexes) {
        CFileException error;
        if (!platform::CheckReplaceableOrAbsent(TestFilePath(firstPath, index), device, &error)) {
            throw error;
        }
    }
}

// Stops at the first failure; files removed before it stay removed.
void RemoveTestFiles(const std::string& firstPath, const std::vector<unsigned>& indexes,
                     uint64_t device)
{
    for (unsigned index : indexes) {
        CFileException error;
        if (!platform::RemovePlainFile(TestFilePath(firstPath, index), device, &error)) {
            throw error;
        }
    }
}

void CheckFolderDevice(uint64_t testDevice, const std::string& path)
{
    // A device of 0 turns the check off.
    if (testDevice == 0) {
        return;
    }
    const std::string folder = FolderOf(path);
    uint64_t device = 0;
    CFileException error;
    if (!platform::GetFolderDevice(folder, &device, &error)) {
        // Names the test file in the error, though the query was about its folder.
        error.m_path = path;
        throw error;
    }
    if (device != testDevice) {
        throw WrongDeviceError(path, folder);
    }
}

// Any failure of the folder check, a failed query as well as a different device, becomes one
// message. `done` is a participle that completes it: "written" gives "was written on a drive that
// is no longer mounted at" and the folder.
void CheckRunStayedOnDrive(uint64_t testDevice, const std::string& path, const char* done)
{
    try {
        CheckFolderDevice(testDevice, path);
    } catch (const CFileException&) {
        CFileException e;
        e.m_path = path;
        e.m_operation = "check";
        e.m_reason = std::string("was ") + done + " on a drive that is no longer mounted at " +
                     FolderOf(path);
        throw e;
    }
}
