// What may stand at a test file's name on a Windows drive someone else formatted: folders and
// reparse points (symbolic links, junctions). Copy and Compare must refuse each with an error
// that says what is there, change nothing and follow nothing.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "captest/testfiles.h"
#include "captest/testplan.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "platform/win32util.h"
#include "tests/unit/captest_support.h"

namespace {

bool IsReparsePoint(const std::string& path)
{
    const DWORD attributes = ::GetFileAttributesW(platform::SystemPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A symbolic link at `at` to `target`; false where the system makes none (it needs the
// developer mode or the right to make links, and Wine 8 answers yes but makes nothing).
bool MakeSymbolicLink(const std::string& target, const std::string& at, bool folder)
{
    const DWORD flags =
        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    return ::CreateSymbolicLinkW(platform::SystemPath(at).c_str(),
                                 platform::SystemPath(target).c_str(), flags) &&
           IsReparsePoint(at);
}

// A junction at `at` to the folder `target`: an empty folder given a mount-point reparse
// point. False where the filesystem takes none (Wine 8's).
bool MakeJunction(const std::string& target, const std::string& at)
{
    if (!::CreateDirectoryW(platform::SystemPath(at).c_str(), nullptr)) {
        return false;
    }
    const std::wstring substitute = L"\\??\\" + platform::Widen(target);
    // REPARSE_DATA_BUFFER's mount-point form: the substitute name and an empty print name,
    // each ending in a null.
    const USHORT nameBytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
    const USHORT pathBytes = static_cast<USHORT>(nameBytes + 2 * sizeof(wchar_t));
    std::vector<uint8_t> data(8 + 8 + pathBytes);
    auto put16 = [&](size_t at16, USHORT value) { std::memcpy(&data[at16], &value, 2); };
    const ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(&data[0], &tag, 4);
    put16(4, static_cast<USHORT>(8 + pathBytes));  // ReparseDataLength
    put16(8, 0);                                   // SubstituteNameOffset
    put16(10, nameBytes);
    put16(12, static_cast<USHORT>(nameBytes + sizeof(wchar_t)));  // PrintNameOffset
    put16(14, 0);                                                 // PrintNameLength
    std::memcpy(&data[16], substitute.c_str(), nameBytes);
    const HANDLE folder =
        ::CreateFileW(platform::SystemPath(at).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD returned = 0;
    const bool made =
        folder != INVALID_HANDLE_VALUE &&
        ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(),
                          static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
    if (folder != INVALID_HANDLE_VALUE) {
        ::CloseHandle(folder);
    }
    if (!made) {
        ::RemoveDirectoryW(platform::SystemPath(at).c_str());
    }
    return made && IsReparsePoint(at);
}

class TestFileSafetyOnWindows : public TestFileSafetyFixture {
protected:
    struct Case {
        const char* what;
        const char* kind;                              // in the error text
        std::function<bool(const std::string&)> make;  // false: cannot be made here
    };

    // Each case at TESTDATA.XXX and at a numbered name of a two-file run: refused by Copy and
    // Compare, the victim untouched, nothing else created. Returns the cases made.
    int Check(const std::vector<Case>& cases)
    {
        int made = 0;
        for (unsigned index : {0u, 1u}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.what) + " at " + TestFileName(index));
                const std::string at = TestFilePath(m_path, index);
                if (!c.make(at)) {
                    continue;
                }
                ++made;
                const std::string expected = std::string("There is ") + c.kind +
                                             " of that name, not a file; nothing was changed.";
                std::string error = Run(TestWriteWorker);
                EXPECT_NE(error.find("Could not open " + at + ": " + expected), std::string::npos)
                    << error;
                error = Run(TestVerifyWorker);
                // Compare of a two-file run with no TESTDATA.XXX fails on that first.
                EXPECT_NE(error.find(index == 0 ? expected : "No such file or directory"),
                          std::string::npos)
                    << error;
                EXPECT_EQ(ReadAll(m_victim), m_victimBytes);
                for (unsigned i = 0; i < 3; ++i) {
                    if (i != index) {
                        EXPECT_FALSE(std::filesystem::exists(TestFilePath(m_path, i)))
                            << TestFileName(i);
                    }
                }
                // The link itself goes, never what it leads to.
                ::RemoveDirectoryW(platform::SystemPath(at).c_str());
                ::DeleteFileW(platform::SystemPath(at).c_str());
                EXPECT_FALSE(std::filesystem::exists(at));
            }
        }
        return made;
    }

    std::string m_victim = m_folder.File("thesis.odt");
    std::vector<uint8_t> m_victimBytes = std::vector<uint8_t>(5000, 0x6B);
};

TEST_F(TestFileSafetyOnWindows, FolderAtTheNameIsRefused)
{
    WriteAll(m_victim, m_victimBytes);
    const std::vector<Case> cases = {
        {"folder", "a folder",
         [](const std::string& at) { return std::filesystem::create_directory(at); }},
    };
    EXPECT_EQ(Check(cases), 2);
}

TEST_F(TestFileSafetyOnWindows, ReparsePointAtTheNameIsRefusedNotFollowed)
{
    WriteAll(m_victim, m_victimBytes);
    const std::string folder = m_folder.Path();
    const std::vector<Case> cases = {
        {"link to a file on the drive", "a symbolic link",
         [&](const std::string& at) { return MakeSymbolicLink(m_victim, at, false); }},
        {"dangling link", "a symbolic link",
         [&](const std::string& at) {
             return MakeSymbolicLink(m_folder.File("nowhere"), at, false);
         }},
        {"link to a folder", "a symbolic link",
         [&](const std::string& at) { return MakeSymbolicLink(folder, at, true); }},
        {"junction", "a junction", [&](const std::string& at) { return MakeJunction(folder, at); }},
    };
    if (Check(cases) == 0) {
        GTEST_SKIP() << "this system makes no reparse points (Wine 8: CreateSymbolicLink makes "
                        "nothing and FSCTL_SET_REPARSE_POINT is not supported)";
    }
    EXPECT_FALSE(std::filesystem::exists(m_folder.File("nowhere")));
}

}  // namespace
