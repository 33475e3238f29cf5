// The capacity test through the real dialog, on a temporary folder served as drive E:: Copy
// writes TESTDATA.XXX there, Compare reads it back and shows the verdict.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "captest/captest.h"
#include "dialog/tallyvanedlg.h"
#include "worker/blockloop.h"
#include "res/resource.h"
#include "tests/gui/guitest.h"
#include "tests/support/mounts.h"
#include "tests/support/prerequisite.h"

namespace fs = std::filesystem;

namespace {

std::vector<char> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::vector<char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The verdict's text for a file of `size` bytes (MB = 1,048,576 bytes).
std::string CompareOk(uint64_t size)
{
    char text[64];
    std::snprintf(text, sizeof text, "Compare OK (%.2f MB)", size / 1048576.0);
    return text;
}

uint64_t DeviceOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_dev;
}

class CapacityTestGuiTest : public CMainDialogFixture<> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tv_captest_gui.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_testFile = m_dir + "/TESTDATA.XXX";
        ServeAsDriveE(m_dir, 4'000'000);
    }
    void TearDown() override
    {
        CMainDialogFixture::TearDown();
        fs::remove_all(m_dir);
    }

    // Drive E:, removable, at `folder` with `freeToCaller` bytes free for the test to size from.
    void ServeAsDriveE(const std::string& folder, uint64_t freeToCaller)
    {
        m_drives.m_drives.clear();
        m_drives.m_drives['C'] = {platform::DRIVE_FIXED, 1ull << 34, 1ull << 35, 1ull << 34, "/",
                                  0};
        m_drives.m_drives['E'] = {platform::DRIVE_REMOVABLE, freeToCaller, 64ull << 20,
                                  freeToCaller,        folder, DeviceOf(folder)};
    }

    void Click(int id) { ::Click(*m_dlg, id); }
    bool PanelEnabled() const
    {
        return m_dlg->FindWindow(IDC_TEST_COPY)->IsEnabled() &&
               m_dlg->FindWindow(IDC_TEST_COMPARE)->IsEnabled() &&
               m_dlg->m_comboDrive->IsEnabled();
    }
    std::string Status() const { return m_dlg->m_staticStatus->GetLabel().utf8_string(); }
    std::string Percent() const { return m_dlg->m_staticPercent->GetLabel().utf8_string(); }

    // Presses `button` and pumps until the run has ended and its completion handler has
    // re-enabled the panel (which shows any box in the same handler).
    void RunAndWait(int button)
    {
        Click(button);
        EXPECT_FALSE(PanelEnabled()) << "disabled while the worker runs";
        ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
        EXPECT_EQ(m_dlg->m_running, 0);
    }
    // Copy, with no box expected.
    void Copy()
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        RunAndWait(IDC_TEST_COPY);
    }
    // `button`, then exactly one message box with this text and caption.
    void RunExpectingBox(int button, const std::string& text, const std::string& caption)
    {
        wxTEST_DIALOG(RunAndWait(button), CExpectMessageBox(text, caption));
    }

    std::string m_dir;
    std::string m_testFile;
};

TEST_F(CapacityTestGuiTest, CopyThenCompareSaysCompareOkWithTheFileSize)
{
    struct Case {
        uint64_t freeToCaller;
        uint64_t testSize;
        const char* verdict;
    };
    const Case cases[] = {
        {4'000'123, 3'600'000, "Compare OK (3.43 MB)"},  // 109 blocks and a tail
        {36'608, 32'947, "Compare OK (0.03 MB)"},        // the smallest that gives a block
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freeToCaller);
        // The fake drive's free space is fixed: an earlier case's file would count on top.
        fs::remove(m_testFile);
        ServeAsDriveE(m_dir, c.freeToCaller);
        ASSERT_NO_FATAL_FAILURE(Open());

        Click(IDC_TEST_COPY);
        EXPECT_EQ(Status(), "Copying");
        EXPECT_EQ(Percent(), "0%");
        EXPECT_EQ(m_dlg->m_progressTest->GetValue(), 0);
        {
            CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
            ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
        }
        EXPECT_EQ(Status(), "");
        EXPECT_EQ(Percent(), "100%");
        EXPECT_EQ(m_dlg->m_progressTest->GetValue(), 100);
        EXPECT_EQ(fs::file_size(m_testFile), c.testSize);

        Click(IDC_TEST_COMPARE);
        EXPECT_EQ(Status(), "Comparing");
        EXPECT_EQ(Percent(), "");
        wxTEST_DIALOG(ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000)),
                      CExpectMessageBox(c.verdict, "Message"));
        EXPECT_EQ(Status(), "");
        EXPECT_EQ(Percent(), "100%");
        m_dlg.reset();
    }
}

TEST_F(CapacityTestGuiTest, AnAlteredFileIsDifferent)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Copy());
    const std::vector<char> written = ReadAll(m_testFile);
    ASSERT_EQ(written.size(), 3'600'000u);

    const std::pair<const char*, std::function<void(std::vector<char>&)>> alterations[] = {
        {"a byte of the header", [](std::vector<char>& f) { f[5] ^= 1; }},
        {"the first data byte", [](std::vector<char>& f) { f[16] ^= 0x80; }},
        {"a byte in the middle", [](std::vector<char>& f) { f[f.size() / 2] ^= 1; }},
        {"the last byte", [](std::vector<char>& f) { f.back() ^= 1; }},
        {"a byte appended", [](std::vector<char>& f) { f.push_back(0); }},
        {"the last byte cut off", [](std::vector<char>& f) { f.pop_back(); }},
    };
    for (const auto& [name, alter] : alterations) {
        SCOPED_TRACE(name);
        std::vector<char> file = written;
        alter(file);
        WriteAll(m_testFile, file);
        RunExpectingBox(IDC_TEST_COMPARE, "Contents different !", "Warning");
    }
    // The file as written still passes: the verdicts above come from the alterations.
    WriteAll(m_testFile, written);
    RunExpectingBox(IDC_TEST_COMPARE, "Compare OK (3.43 MB)", "Message");
}

TEST_F(CapacityTestGuiTest, AStoppedWriteStillVerifies)
{
    ServeAsDriveE(m_dir, 40'000'000);  // a 36,000,000-byte test: 1,098 blocks, 20,736 tail
    ASSERT_NO_FATAL_FAILURE(Open());
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        Click(IDC_TEST_COPY);
        // The benchmark panel's Stop, which the compact cut hides but the keyboard reaches.
        ASSERT_TRUE(m_dlg->FindWindow(IDC_STOP)->IsEnabled());
        Click(IDC_STOP);
        ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
    }
    const uint64_t size = fs::file_size(m_testFile);
    EXPECT_LT(size, 36'000'000u) << "the stop came too late to cut the file";
    EXPECT_EQ(size % 32768, 20'736u) << "whole blocks and the tail";
    RunExpectingBox(IDC_TEST_COMPARE, CompareOk(size), "Message");
}

// The file of an earlier Copy is about to be replaced: its space counts as free. Without it a
// second Copy wrote about a tenth of the drive, and a fake that failed the first run passed.
TEST_F(CapacityTestGuiTest, ASecondCopyCountsTheFileItReplaces)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Copy());
    ASSERT_EQ(fs::file_size(m_testFile), 3'600'000u);
    struct stat st {};
    ASSERT_EQ(::stat(m_testFile.c_str(), &st), 0);
    const uint64_t replaced = static_cast<uint64_t>(st.st_blocks) * 512;

    // The drive now shows the old file's space as used, as a real one would.
    m_drives.m_drives['E'].freeToCaller = 4'000'000 - 3'600'000;
    m_dlg->UpdateDriveInfo();
    ASSERT_NO_FATAL_FAILURE(Copy());
    EXPECT_EQ(fs::file_size(m_testFile), PlanTestFiles(400'000 + replaced)[0]);
    EXPECT_GT(fs::file_size(m_testFile), 3'600'000u);
}

// The size is the command's, worked out from the drive it was pressed for: a rebuild of the
// list that shows other figures before the worker starts changes nothing.
TEST_F(CapacityTestGuiTest, TheSizeIsFixedWhenCopyIsPressed)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
    Click(IDC_TEST_COPY);
    m_drives.m_drives['E'].freeToCaller = 40'000;
    m_dlg->OnDeviceChange(0, 0);
    ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
    EXPECT_EQ(fs::file_size(m_testFile), 3'600'000u);
}

// A check stopped with Stop says nothing about the drive: no verdict, "Stopped" instead.
TEST_F(CapacityTestGuiTest, AStoppedCheckShowsStoppedAndNoVerdict)
{
    // Sparse: costs no disk space, and a check of it runs long enough to be stopped.
    std::ofstream(m_testFile).close();
    fs::resize_file(m_testFile, 3'600'000'000);
    ASSERT_NO_FATAL_FAILURE(Open());
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        Click(IDC_TEST_COMPARE);
        Click(IDC_STOP);
        ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
    }
    EXPECT_EQ(Status(), "Stopped");
    EXPECT_EQ(m_dlg->GetTitle(), "Tallyvane");
    // The next check runs and gives its verdict as usual.
    ASSERT_NO_FATAL_FAILURE(Copy());
    RunExpectingBox(IDC_TEST_COMPARE, "Compare OK (3.43 MB)", "Message");
    EXPECT_EQ(Status(), "");
}

// Speed and time left show in the title while a run goes, and go when it ends.
TEST_F(CapacityTestGuiTest, TheTitleShowsTheRunWhileItGoes)
{
    ServeAsDriveE(m_dir, 400'000'000);  // 360,000,000 bytes: long enough to see
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(m_dlg->GetTitle(), "Tallyvane");
    CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
    Click(IDC_TEST_COPY);
    std::string during;
    ASSERT_TRUE(PumpUntil(
        [&] {
            const std::string title = m_dlg->GetTitle().utf8_string();
            if (title.find(" MB/s - ") != std::string::npos) during = title;
            return !during.empty() || PanelEnabled();
        },
        60000));
    EXPECT_EQ(during.rfind("Tallyvane - ", 0), 0u) << during;
    EXPECT_NE(during.find("% - "), std::string::npos) << during;
    EXPECT_NE(during.find(" left"), std::string::npos) << during;
    ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 60000));
    EXPECT_EQ(m_dlg->GetTitle(), "Tallyvane");
}

// A FIFO of the test file's name (a stick someone else formatted) would block the open for
// ever: an Error instead, and no worker is left running that closing would wait for.
TEST_F(CapacityTestGuiTest, AFifoAtTheTestFilesNameIsAnErrorAndNothingHangs)
{
    ASSERT_EQ(::mkfifo(m_testFile.c_str(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::string refused = "Could not open " + m_testFile +
                                ": There is a named pipe (FIFO) of that name, not a file; "
                                "nothing was changed.";
    RunExpectingBox(IDC_TEST_COPY, refused, "Error");
    RunExpectingBox(IDC_TEST_COMPARE, refused, "Error");
    EXPECT_TRUE(fs::is_fifo(m_testFile));
    EXPECT_EQ(m_dlg->m_running, 0);
}

TEST_F(CapacityTestGuiTest, ErrorsShowAnErrorBoxAndLeaveThePanelUsable)
{
    struct Case {
        const char* name;
        int button;
        std::function<void()> prepare;
        std::string message;
    };
    const std::string notMounted =
        "Could not open " + m_testFile + ": The drive is no longer mounted at " + m_dir + ".";
    // A stick pulled, its mount point left behind as a folder of another filesystem.
    const auto pulled = [this] { m_drives.m_drives['E'].deviceId += 1; };
    const Case cases[] = {
        {"Compare with no test file", IDC_TEST_COMPARE, [] {},
         "Could not open " + m_testFile + ": No such file or directory."},
        {"Copy to a folder no longer on the drive", IDC_TEST_COPY, pulled, notMounted},
        {"Compare in a folder no longer on the drive", IDC_TEST_COMPARE,
         [&] {
             WriteAll(m_testFile, std::vector<char>(40000, 'x'));
             pulled();
         },
         notMounted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_testFile);
        ServeAsDriveE(m_dir, 4'000'000);
        c.prepare();
        ASSERT_NO_FATAL_FAILURE(Open());
        RunExpectingBox(c.button, c.message, "Error");
        EXPECT_EQ(Status(), "");
        if (c.button == IDC_TEST_COPY) {
            EXPECT_FALSE(fs::exists(m_testFile)) << "nothing written to another filesystem";
        }
        // Usable: the next command runs (here onto a folder that is on the drive again, with
        // nothing of the case left whose space the fixed free figure would not show).
        fs::remove(m_testFile);
        ServeAsDriveE(m_dir, 4'000'000);
        ASSERT_NO_FATAL_FAILURE(Copy());
        RunExpectingBox(IDC_TEST_COMPARE, "Compare OK (3.43 MB)", "Message");
        m_dlg.reset();
    }
}

TEST_F(CapacityTestGuiTest, CopyOntoAReadOnlyFolderShowsAnError)
{
    const std::string folder = m_dir + "/ro";
    fs::create_directory(folder);
    std::string reason;
    testsupport::CMount readOnly;
    if (geteuid() == 0) {
        // Root writes through any permission: a read-only filesystem is what stops it.
        SKIP_OR_FAIL_ON_CI(readOnly.Mount("tmpfs", folder, "tmpfs", MS_RDONLY, "size=1m"));
        reason = "Read-only file system";
    } else {
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        reason = "Permission denied";
    }

    ServeAsDriveE(folder, 4'000'000);
    ASSERT_NO_FATAL_FAILURE(Open());
    RunExpectingBox(IDC_TEST_COPY,
                    "Could not open " + folder + "/TESTDATA.XXX: " + reason + ".", "Error");
    EXPECT_TRUE(PanelEnabled());
    EXPECT_EQ(Status(), "");
}

TEST_F(CapacityTestGuiTest, WarningsAndUnknownFreeSpaceLaunchNothing)
{
    struct Case {
        const char* name;
        std::function<void(CFakeDriveSystem&)> drives;
        int button;
        std::string message;
        const char* caption = "Warning";
    };
    const auto onlyAandB = [](CFakeDriveSystem& d) {
        d.m_drives.clear();
        d.m_drives['A'] = {platform::DRIVE_REMOVABLE, 1 << 20, 1 << 21, 1 << 20, "/a", 0};
        d.m_drives['B'] = {platform::DRIVE_FIXED, 1 << 20, 1 << 21, 1 << 20, "/b", 0};
    };
    const Case cases[] = {
        {"Copy, no drive selected", onlyAandB, IDC_TEST_COPY, "No drive is selected."},
        {"Compare, no drive selected", onlyAandB, IDC_TEST_COMPARE, "No drive is selected."},
        {"free space one byte short of a block",
         [](CFakeDriveSystem& d) { d.m_drives['E'].freeToCaller = 36'607; }, IDC_TEST_COPY,
         "The drive has too little free space for the test."},
        {"no free space", [](CFakeDriveSystem& d) { d.m_drives['E'].freeToCaller = 0; },
         IDC_TEST_COPY, "The drive has too little free space for the test."},
        {"free space unknown: a reader without a card",
         [](CFakeDriveSystem& d) { d.m_drives['E'].spaceQueryFails = true; }, IDC_TEST_COPY,
         "Could not read the free space of E: (" + m_dir + "): No medium found.", "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeAsDriveE(m_dir, 4'000'000);
        c.drives(m_drives);
        ASSERT_NO_FATAL_FAILURE(Open());
        wxTEST_DIALOG(Click(c.button), CExpectMessageBox(c.message, c.caption));
        EXPECT_EQ(m_dlg->m_running, 0) << "nothing launched";
        EXPECT_FALSE(m_dlg->m_timerElapsed.IsRunning()) << "nothing launched";
        EXPECT_TRUE(PanelEnabled());
        EXPECT_EQ(Status(), "Progress") << "the status label keeps its text";
        EXPECT_FALSE(fs::exists(m_testFile));
        m_dlg.reset();
    }
}

// One worker at a time: while another operation's worker runs (a benchmark), Copy and Compare
// launch nothing and leave the panel as it was; a panel they disabled would never come back,
// since only their own completion enables it.
TEST_F(CapacityTestGuiTest, CopyAndCompareWhileAnotherWorkerRunsChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    CTallyvaneDlg& dlg = *m_dlg;
    dlg.LaunchOperation(
        [&dlg, released] { RunWorker(dlg, dlg.m_sink, WM_BENCH_DONE, [&] { released.wait(); }); },
        WM_BENCH_DONE);
    ASSERT_EQ(dlg.m_running, 1);

    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        for (int button : {IDC_TEST_COPY, IDC_TEST_COMPARE}) {
            SCOPED_TRACE(button);
            Click(button);
            EXPECT_TRUE(PanelEnabled());
            EXPECT_EQ(Status(), "Progress");
            EXPECT_EQ(dlg.m_dstPath, "");
            EXPECT_EQ(dlg.m_srcPath, "");
        }
        release.set_value();
        ASSERT_TRUE(PumpUntil([&] { return dlg.m_running == 0; }));
        PumpPending();
    }
    EXPECT_FALSE(fs::exists(m_testFile));
    // Once it has ended, Copy runs.
    ASSERT_NO_FATAL_FAILURE(Copy());
    EXPECT_EQ(fs::file_size(m_testFile), 3'600'000u);
}

// Esc or the close box while Copy or Compare runs: the worker stops at its next block
// boundary, the dialog waits for it, and nothing it posted is shown afterwards (a stopped
// Compare would otherwise say "Contents different !").
TEST_F(CapacityTestGuiTest, ClosingWhileAWorkerRunsStopsAndWaitsForIt)
{
    // What a user does, through the X server: a mouse click on the button, which takes the
    // focus and then loses it as the run disables the button, and the Esc key.
    const auto clickThenEsc = [](CTallyvaneDlg& dlg, int button) {
        wxUIActionSimulator user;
        const wxRect rect = dlg.FindWindow(button)->GetScreenRect();
        user.MouseMove(rect.GetX() + rect.GetWidth() / 2, rect.GetY() + rect.GetHeight() / 2);
        user.MouseClick();
        if (PumpUntil([&] { return dlg.m_running != 0; })) {
            user.Char(WXK_ESCAPE);
        }
    };
    const auto clickThenCloseBox = [](CTallyvaneDlg& dlg, int button) {
        ::Click(dlg, button);
        dlg.Close();
    };
    struct Case {
        const char* name;
        int button;
        std::function<void(CTallyvaneDlg&, int)> run;
    };
    const Case cases[] = {
        {"Copy, Esc", IDC_TEST_COPY, clickThenEsc},
        {"Copy, close box", IDC_TEST_COPY, clickThenCloseBox},
        {"Compare, Esc", IDC_TEST_COMPARE, clickThenEsc},
        {"Compare, close box", IDC_TEST_COMPARE, clickThenCloseBox},
    };
    constexpr uint64_t kTestSize = 3'600'000'000;  // far from done when the dialog closes
    ServeAsDriveE(m_dir, 4'000'000'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_testFile);
        if (c.button == IDC_TEST_COMPARE) {
            // Sparse: costs no disk space, and reads as fast as memory.
            std::ofstream(m_testFile).close();
            fs::resize_file(m_testFile, kTestSize);
        }
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        {
            CTallyvaneDlg dlg(nullptr, &m_drives);
            bool wasRunning = false;
            dlg.CallAfter([&] {
                dlg.Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent& event) {
                    wasRunning = dlg.m_running != 0;
                    event.Skip();
                });
                c.run(dlg, c.button);
            });
            CModalWatchdog watchdog(dlg, 20000);
            EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
            EXPECT_TRUE(wasRunning);
            EXPECT_EQ(dlg.m_running, 0) << "the worker ended before the dialog did";
            // What the worker posted last finds a closed dialog: no box (the hook fails on
            // any).
            PumpPending();
        }
        PumpPending();
        if (c.button == IDC_TEST_COPY) {
            const uint64_t size = fs::file_size(m_testFile);
            EXPECT_LT(size, kTestSize);
            EXPECT_EQ(size % 32768, kTestSize % 32768) << "stopped at a block boundary";
        }
    }
}

// A mount point whose name is not UTF-8 (a Latin-1 name from another system): the list shows
// it escaped, and the errors of Copy and Compare are shown as errors, with the path escaped,
// instead of vanishing with the rest of their sentence.
TEST_F(CapacityTestGuiTest, APathThatIsNotUtf8IsShownEscapedAndItsErrorsStayErrors)
{
    const std::string folder = m_dir + "/J\xFCrgen";
    const std::string shown = m_dir + "/J\\xfcrgen";
    fs::create_directory(folder);
    struct Case {
        const char* name;
        int button;
        bool pulled;
        std::string message;
    };
    const Case cases[] = {
        {"Compare with no test file", IDC_TEST_COMPARE, false,
         "Could not open " + shown + "/TESTDATA.XXX: No such file or directory."},
        {"Copy to a drive no longer mounted there", IDC_TEST_COPY, true,
         "Could not open " + shown + "/TESTDATA.XXX: The drive is no longer mounted at " + shown +
             "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeAsDriveE(folder, 4'000'000);
        if (c.pulled) m_drives.m_drives['E'].deviceId += 1;
        ASSERT_NO_FATAL_FAILURE(Open());
        EXPECT_EQ(WholeDriveItem(*m_dlg, m_dlg->m_comboDrive->GetSelection()), "E: " + shown);
        RunExpectingBox(c.button, c.message, "Error");
        EXPECT_FALSE(fs::exists(folder + "/TESTDATA.XXX"));
        m_dlg.reset();
    }
}

// A path longer than the box is wide (here a 200-character folder name) wraps inside the
// box, which stays narrower than the screen; the text reads as before.
TEST_F(CapacityTestGuiTest, ALongPathWrapsInItsBox)
{
    const std::string folder = m_dir + "/" + std::string(200, 'n');
    fs::create_directory(folder);
    ServeAsDriveE(folder, 4'000'000);
    ASSERT_NO_FATAL_FAILURE(Open());

    CRealBoxHook hook;
    RunAndWait(IDC_TEST_COMPARE);
    ASSERT_EQ(hook.m_boxes, 1);
    wxString message = hook.m_message;
    EXPECT_GT(message.Replace(wxUniChar(0x200B), ""), 0) << "places to wrap at";
    EXPECT_EQ(message.utf8_string(),
              "Could not open " + folder + "/TESTDATA.XXX: No such file or directory.");
    EXPECT_GT(hook.m_width, 0);
    EXPECT_LT(hook.m_width, wxGetDisplaySize().x / 2);
}

// The verdicts and an error as the user sees them: each real box shows its caption in its
// window's title, "Message" included (GTK's box leaves a caption equal to wx's default unset).
TEST_F(CapacityTestGuiTest, RealBoxesShowTheirCaptionsInTheTitleBar)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Copy());
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string text;
        const char* caption;
    };
    const Case cases[] = {
        {"the file as written", [] {}, "Compare OK (3.43 MB)", "Message"},
        {"a byte altered",
         [&] {
             std::vector<char> file = ReadAll(m_testFile);
             file[16] ^= 1;
             WriteAll(m_testFile, file);
         },
         "Contents different !", "Warning"},
        {"no test file", [&] { fs::remove(m_testFile); },
         "Could not open " + m_dir + "/TESTDATA.XXX: No such file or directory.", "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        CRealBoxHook hook;
        RunAndWait(IDC_TEST_COMPARE);
        EXPECT_EQ(hook.m_boxes, 1);
        EXPECT_EQ(hook.m_message.utf8_string(), c.text);
        EXPECT_EQ(hook.m_title.utf8_string(), c.caption);
    }
}

// The second of two drives selected; while Copy runs on it, an unrelated disk comes and goes
// and a third stick arrives: the selection stays, the file is written to the drive chosen,
// and Compare afterwards checks that same drive.
TEST_F(CapacityTestGuiTest, CopyAndCompareActOnTheDriveChosenThroughMountChanges)
{
    const std::string first = m_dir + "/first";
    const std::string second = m_dir + "/second";
    fs::create_directory(first);
    fs::create_directory(second);
    ServeAsDriveE(first, 4'000'000'000);  // a 3.6 GB test: still running when stopped
    m_drives.m_drives['F'] = m_drives.m_drives['E'];
    m_drives.m_drives['F'].mountPoint = second;
    ASSERT_NO_FATAL_FAILURE(Open());
    SelectDrive(*m_dlg, 1);
    ASSERT_EQ(m_dlg->m_drive, 5);
    const auto deviceChange = [&] {
        const int before = m_drives.m_listQueries;
        m_dlg->OnDeviceChange(0, 0);
        return PumpUntil([&] { return m_drives.m_listQueries > before; });
    };

    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        Click(IDC_TEST_COPY);
        ASSERT_EQ(m_dlg->m_running, 1);
        m_drives.m_drives['D'] = m_drives.m_drives['C'];  // a fixed disk: not listed
        ASSERT_TRUE(deviceChange());
        m_drives.m_drives.erase('D');
        ASSERT_TRUE(deviceChange());
        EXPECT_EQ(m_dlg->m_comboDrive->GetSelection(), 1);
        m_drives.m_drives['G'] = m_drives.m_drives['E'];
        m_drives.m_drives['G'].mountPoint = m_dir;
        ASSERT_TRUE(deviceChange());
        EXPECT_EQ(m_dlg->m_comboDrive->GetCount(), 3u);
        EXPECT_EQ(WholeDriveItem(*m_dlg, m_dlg->m_comboDrive->GetSelection()), "F: " + second);
        EXPECT_EQ(m_dlg->m_drive, 5);
        EXPECT_EQ(m_dlg->m_running, 1) << "the changes came during the run";
        Click(IDC_STOP);
        ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
    }
    EXPECT_FALSE(fs::exists(first + "/TESTDATA.XXX"));
    ASSERT_TRUE(fs::exists(second + "/TESTDATA.XXX"));
    RunExpectingBox(IDC_TEST_COMPARE, CompareOk(fs::file_size(second + "/TESTDATA.XXX")),
                    "Message");
}

}  // namespace
