// The start-up self-check against real copies of the sealed program.
#include <filesystem>
#include <fstream>
#include <string>

#include "dialog/tallyvanedlg.h"
#include "res/integrity.h"
#include "tests/gui/guitest.h"
#include "tests/support/tempfolder.h"

namespace {

namespace fs = std::filesystem;

// Runs the seal check on the built program, on this test binary and on a scratch copy of the
// program, first intact and then with single bytes flipped. Each test starts from a fresh copy in
// its own temporary folder, and the dialog is pointed at that copy before it is shown modally. An
// intact copy must let the dialog run without any message box; an altered one must bring up the
// warning and end the dialog with its own result code.
class SelfCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::copy_file(TV_PROGRAM_PATH, m_copy, fs::copy_options::overwrite_existing);
        m_size = fs::file_size(m_copy);
    }

    void FlipByte(uintmax_t offset)
    {
        // Opening for both reading and writing keeps the contents; output mode alone would
        // truncate the file.
        std::fstream file(m_copy, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        const char byte = static_cast<char>(file.get());
        // Reading moved the position on by one, so it is set back to overwrite the same byte.
        file.seekp(static_cast<std::streamoff>(offset));
        // XOR with a nonzero mask changes whatever byte is there: 0x41 becomes 0x61, 0x00 becomes
        // 0x20.
        file.put(static_cast<char>(byte ^ 0x20));
    }

    testsupport::CTempFolder m_folder;
    // Built from m_folder, so it must stay declared after it.
    const fs::path m_copy = m_folder.File("tallyvane-copy");
    uintmax_t m_size = 0;
    CFakeDriveSystem m_drives;
};

TEST_F(SelfCheckTest, TheBuiltProgramAndTheseTestsPassTheirOwnCheck)
{
    EXPECT_TRUE(res::VerifyFileSeal(TV_PROGRAM_PATH));
    EXPECT_TRUE(res::VerifyFileSeal(RunningProgramPath()));
}

TEST_F(SelfCheckTest, AnUnalteredCopyOpensTheDialog)
{
    CTallyvaneDlg dlg(nullptr, &m_drives);
    dlg.SetSelfCheckPathForTesting(m_copy.string());
    // Queued now, run once the modal loop handles events; without it ShowModal would wait for a
    // user.
    dlg.CallAfter([&] { dlg.EndModal(wxID_CANCEL); });
    int result = 0;
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        result = dlg.ShowModal();
    }
    EXPECT_EQ(result, wxID_CANCEL);
}

// One byte changed anywhere: the program's code, the middle, the digest, the marker.
TEST_F(SelfCheckTest, AnAlteredCopyWarnsAndEndsWithSeven)
{
    const uintmax_t offsets[] = {0, m_size / 2, m_size - res::kSealSize, m_size - 1};
    for (uintmax_t offset : offsets) {
        SCOPED_TRACE(offset);
        // Restores the byte flipped in the previous round, so that each offset is tested alone.
        fs::copy_file(TV_PROGRAM_PATH, m_copy, fs::copy_options::overwrite_existing);
        FlipByte(offset);

        CTallyvaneDlg dlg(nullptr, &m_drives);
        dlg.SetSelfCheckPathForTesting(m_copy.string());
        CModalWatchdog watchdog(dlg);
        int result = 0;
        wxTEST_DIALOG(result = dlg.ShowModal(),
                      CExpectMessageBox("This file may be modified by intruder", "Error"));
        EXPECT_EQ(result, 7);
    }
}

}  // namespace
