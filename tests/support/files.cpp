/*
 * Looks up a folder's device number through platform::GetFolderDevice and turns an error into a
 * described test failure.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include "platform/file.h"

namespace testsupport {

uint64_t FolderDevice(const std::string& path)
{
    uint64_t device = 0;
    platform::CFileException error;
    if (platform::GetFolderDevice(path, &device, &error)) return device;
    ADD_FAILURE() << error.Describe();
    return 0;
}

}  // namespace testsupport
