// The capacity test through the real dialog, on a temporary folder served as drive E:: Copy
// writes TESTDATA.XXX there, Compare reads it back and shows the verdict.
#include <wx/gauge.h>
#include <wx/uiaction.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "captest/runfindings.h"
#include "captest/testplan.h"
#include "platform/file.h"
#include "util/stopwatch.h"
#include "worker/blockloop.h"
#include "tests/gui/captestgui.h"

namespace fs = std::filesystem;

namespace {

TEST_F(CapacityTestGuiTest, CopyThenCompareSaysCompareOkWithTheFileSize)
{
    struct Case {
        uint64_t freeToCaller;
        uint64_t testSize;
    };
    const Case cases[] = {
        {4'000'123, 3'600'000},  // 109 blocks and a tail: "Compare OK (3.43 MB)"
        {36'608, 32'947},        // the smallest that gives a block: "Compare OK (0.03 MB)"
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
        // What comes next, whole in a box; then the label has room for a word, its tooltip and
        // the title keep it all.
        wxTEST_DIALOG(ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000)),
                      CExpectMessageBox(kCopyDone, "Message"));
        EXPECT_EQ(Status(), "Replug");
        EXPECT_EQ(m_dlg->m_staticStatus->GetToolTipText(),
                  "Unplug the drive, plug it back in, select it and press Compare");
        EXPECT_EQ(m_dlg->GetTitle(),
                  "Tallyvane - Unplug the drive, plug it back in, select it and press Compare");
        EXPECT_EQ(Percent(), "100%");
        EXPECT_EQ(m_dlg->m_progressTest->GetValue(), 100);
        EXPECT_EQ(fs::file_size(m_testFile), c.testSize);

        Click(IDC_TEST_COMPARE);
        EXPECT_EQ(Status(), "Comparing");
        EXPECT_EQ(Percent(), "");
        wxTEST_DIALOG(ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000)),
                      CExpectMapBox(CompareOk(c.testSize), "Message"));
        // The verdict stays in view: its first line in the title, all of it in the tooltip.
        EXPECT_EQ(WithAnySpeed(m_dlg->m_staticStatus->GetToolTipText().utf8_string()),
                  CompareOk(c.testSize));
        EXPECT_EQ(
            m_dlg->GetTitle(),
            "Tallyvane - " + CompareOk(c.testSize).substr(0, CompareOk(c.testSize).find('\n')));
        EXPECT_EQ(Percent(), "100%");
        m_dlg.reset();
    }
}

TEST_F(CapacityTestGuiTest, AnAlteredFileIsDifferent)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Copy());
    const std::vector<char> written = ReadAll<std::vector<char>>(m_testFile);
    ASSERT_EQ(written.size(), 3'600'000u);

    // The run's map places each alteration: a changed byte in its stretch (1 MiB), a file cut
    // short as lost past its end. A header or a length that no longer fits the map leaves the
    // file-by-file verdict alone.
    struct Alteration {
        const char* name;
        std::function<void(std::vector<char>&)> alter;
        const char* mapLine;   // under "Contents different !"; null for none
        const char* nextStep;  // the last line, what to do
    };
    const char* const failing =
        "What to do: copy off what you need and stop using the drive: "
        "it damages what is stored on it.";
    const char* const unknown = "What to do: do not trust this drive with your data; return it.";
    const Alteration alterations[] = {
        {"a byte of the header", [](std::vector<char>& f) { f[5] ^= 1; }, nullptr, unknown},
        {"the first data byte", [](std::vector<char>& f) { f[16] ^= 0x80; },
         "1 stretch of changed data at 0 MB: the drive is failing.", failing},
        {"a byte in the middle", [](std::vector<char>& f) { f[f.size() / 2] ^= 1; },
         "1 stretch of changed data at 1 MB: the drive is failing.", failing},
        {"the last byte", [](std::vector<char>& f) { f.back() ^= 1; },
         "1 stretch of changed data at 3 MB: the drive is failing.", failing},
        {"a byte appended", [](std::vector<char>& f) { f.push_back(0); }, nullptr, unknown},
        {"the last byte cut off", [](std::vector<char>& f) { f.pop_back(); },
         "The first 3 MB of the 3 MB tested hold what was written; data written past them is "
         "lost: a fake drive.",
         "What to do: return the drive. As it is, files stored past its first 3 MB are lost; it "
         "can serve only for less, in a partition no larger than that."},
    };
    for (const Alteration& a : alterations) {
        SCOPED_TRACE(a.name);
        std::vector<char> file = written;
        a.alter(file);
        WriteAll(m_testFile, file);
        std::string text = "Contents different !";
        if (a.mapLine != nullptr) {
            text += '\n';
            text += a.mapLine;
        }
        text += '\n';
        text += a.nextStep;
        // The map that placed the alteration is the picture its box offers.
        if (a.mapLine != nullptr) {
            RunExpectingMapBox(IDC_TEST_COMPARE, text, "Warning");
        } else {
            RunExpectingBox(IDC_TEST_COMPARE, text, "Warning");
        }
    }
    // The file as written still passes: the verdicts above come from the alterations.
    WriteAll(m_testFile, written);
    RunExpectingMapBox(IDC_TEST_COMPARE, CompareOk(3'600'000), "Message");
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
    RunExpectingMapBox(IDC_TEST_COMPARE, CompareOk(size), "Message");
}

// The file of an earlier Copy is about to be replaced: its space counts as free. Without it a
// second Copy wrote about a tenth of the drive, and a fake that failed the first run passed.
TEST_F(CapacityTestGuiTest, ASecondCopyCountsTheFileItReplaces)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Copy());
    ASSERT_EQ(fs::file_size(m_testFile), 3'600'000u);
    const uint64_t replaced = platform::PlainFileSpace(m_testFile, 0);
    ASSERT_GT(replaced, 0u);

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
    const auto run = [&] {
        Click(IDC_TEST_COPY);
        m_drives.m_drives['E'].freeToCaller = 40'000;
        m_dlg->OnDeviceChange(0, 0);
        ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
    };
    wxTEST_DIALOG(run(), CExpectMessageBox(kCopyDone, "Message"));
    EXPECT_EQ(fs::file_size(m_testFile), 3'600'000u);
}

// A card swapped in a reader with no device change seen (the figures on screen are the old
// card's): Copy reads the figures again and sizes the test for the card there now, or says it
// cannot when the reader is empty.
TEST_F(CapacityTestGuiTest, CopyIsForTheCardInTheReaderWhenItIsPressed)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(m_dlg->m_freeToCaller, 4'000'000u);
    m_drives.m_drives['E'].freeToCaller = 2'000'000;
    ASSERT_NO_FATAL_FAILURE(Copy());
    EXPECT_EQ(fs::file_size(m_testFile), PlanTestFiles(2'000'000)[0]);

    fs::remove(m_testFile);
    m_drives.m_drives['E'].spaceQueryFails = true;
    wxTEST_DIALOG(Click(IDC_TEST_COPY), CExpectMessageBox("Could not read the free space of E: (" +
                                                              m_dir + "): No medium found.",
                                                          "Error"));
    EXPECT_EQ(m_dlg->m_worker.m_running, 0) << "nothing launched";
    EXPECT_FALSE(fs::exists(m_testFile));
}

// A check stopped with Stop says nothing about the drive: no verdict, "Stopped" instead. Of
// a set of files, two are read at once: Stop ends both.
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
    EXPECT_EQ(m_dlg->GetTitle().rfind("Tallyvane - Stopped at ", 0), 0u) << m_dlg->GetTitle();

    const std::string second = m_dir + "/TESTDATA.001";
    std::ofstream(second).close();
    fs::resize_file(second, 1'073'741'824);
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        m_dlg->m_testProgress.bytesDone = 0;  // the first check's count stays till then
        Click(IDC_TEST_COMPARE);
        // Once a block has been read, both files are under way.
        ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_testProgress.bytesDone > 0; }, 20000));
        Click(IDC_STOP);
        ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
    }
    EXPECT_EQ(Status(), "Stopped");
    EXPECT_EQ(m_dlg->m_checked.results.size(), 2u);
    fs::remove(second);
    // The next check runs and gives its verdict as usual. (Its size counts the space the
    // sparse file held, which depends on the filesystem.)
    ASSERT_NO_FATAL_FAILURE(Copy());
    RunExpectingMapBox(IDC_TEST_COMPARE, CompareOk(fs::file_size(m_testFile)), "Message");
    EXPECT_EQ(Status().rfind("Compare", 0), 0u) << Status();
}

// The dialog with its worker held at its first progress report (after its first block) until
// the test lets it go: the run is surely still going while the test reads the title, however
// fast the machine writes.
class CHeldRunDlg : public CTallyvaneDlg {
public:
    using CTallyvaneDlg::CTallyvaneDlg;
    // The worker posts through QueueEvent, which must not be waiting when this class is gone.
    ~CHeldRunDlg() override
    {
        Release();
        m_worker.StopAndJoin();
    }

    void Release()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_releasedChanged.notify_all();
    }

    // On the worker's thread: the report is queued first, so the dialog handles it while the
    // worker waits.
    void QueueEvent(wxEvent* event) override
    {
        const bool hold = event->GetEventType() == wxEVT_THREAD &&
                          event->GetId() == WM_TEST_PERCENT && !m_held.exchange(true);
        CTallyvaneDlg::QueueEvent(event);
        if (hold) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_releasedChanged.wait(lock, [this] { return m_released; });
        }
    }

private:
    std::atomic<bool> m_held{false};
    std::mutex m_mutex;
    std::condition_variable m_releasedChanged;
    bool m_released = false;
};

// A running stopwatch that started `seconds` ago, to copy into the dialog's.
class CStartedStopwatch : public CStopwatch {
public:
    explicit CStartedStopwatch(double seconds) : CStopwatch(false)
    {
        m_ticks = -std::llround(seconds * static_cast<double>(g_perfFrequency));  // stopped
        Start(false);  // resumed, as if it had run all along
    }
};

// Speed and time left show in the title while a run goes, and go when it ends. The title
// shows a speed only once a second has passed: the run's clock is set two seconds back.
TEST_F(CapacityTestGuiTest, TheTitleShowsTheRunWhileItGoes)
{
    auto held = std::make_unique<CHeldRunDlg>(nullptr, &m_drives);
    CHeldRunDlg& dlg = *held;
    m_dlg = std::move(held);
    ShowAndWait(dlg);
    EXPECT_EQ(m_dlg->GetTitle(), "Tallyvane");
    // The only box: the step after the Copy, once the run has ended.
    const CExpectMessageBox copyDone(kCopyDone, "Message");
    CGuiTestModalHook boxAfterCopy(__FILE__, __LINE__, __func__);
    boxAfterCopy.AddExpectation(copyDone);
    Click(IDC_TEST_COPY);
    m_dlg->m_stopwatch.CopyFrom(CStartedStopwatch(2.0));
    std::string during;
    const bool shown = PumpUntil(
        [&] {
            const std::string title = m_dlg->GetTitle().utf8_string();
            if (title.find(" MB/s - ") != std::string::npos) during = title;
            return !during.empty() || PanelEnabled();
        },
        20000);
    dlg.Release();
    ASSERT_TRUE(shown);
    EXPECT_EQ(during.rfind("Tallyvane - ", 0), 0u) << during;
    EXPECT_NE(during.find("% - "), std::string::npos) << during;
    EXPECT_NE(during.find(" left"), std::string::npos) << during;
    ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 60000));
    boxAfterCopy.CheckUnmetExpectations();
    // The run's figures go; the step after a Copy takes their place.
    EXPECT_EQ(m_dlg->GetTitle(),
              "Tallyvane - Unplug the drive, plug it back in, select it and press Compare");
}

// The button that started a capacity run reads "Stop" while it goes and stops it; the bar, the
// percent label and the title then tell how far the run got by its bytes, never 100%, and
// the status line keeps "Stopped" for the drive (with where in its tooltip) until the next run.
TEST_F(CapacityTestGuiTest, TheRunsButtonStopsItAndThePercentStaysHonest)
{
    struct Case {
        const char* what;
        int button;
        const char* label;
        const char* stopped;  // the tooltip's start
    };
    const Case cases[] = {
        {"Copy", IDC_TEST_COPY, "Copy", "Copy stopped at "},
        {"Compare", IDC_TEST_COMPARE, "Compare", "Compare stopped at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(m_testFile);
        ServeAsDriveE(m_dir, 40'000'000);  // a 36,000,000-byte Copy: 1,098 blocks
        if (c.button == IDC_TEST_COMPARE) {
            // Sparse: costs no disk space, and a check of it runs long enough to be stopped.
            std::ofstream(m_testFile).close();
            fs::resize_file(m_testFile, 3'600'000'000);
        }
        auto held = std::make_unique<CHeldRunDlg>(nullptr, &m_drives);
        CHeldRunDlg& dlg = *held;
        m_dlg = std::move(held);
        ShowAndWait(dlg);
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        wxWindow& button = *m_dlg->FindWindow(c.button);
        wxWindow& other =
            *m_dlg->FindWindow(c.button == IDC_TEST_COPY ? IDC_TEST_COMPARE : IDC_TEST_COPY);
        Click(c.button);
        EXPECT_EQ(button.GetLabel(), "Stop");
        EXPECT_TRUE(button.IsEnabled());
        EXPECT_FALSE(other.IsEnabled());
        EXPECT_FALSE(m_dlg->m_comboDrive->IsEnabled());
        // The worker waits at its first report: the run is surely going when Stop comes.
        ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_testProgress.bytesDone > 0; }));
        Click(c.button);
        EXPECT_EQ(m_dlg->m_worker.m_stop.m_requested, 1);
        EXPECT_EQ(Status(), "Stopping\u2026");
        dlg.Release();
        std::vector<std::string> seen;  // every title and percent label while stopping
        ASSERT_TRUE(PumpUntil(
            [&] {
                seen.push_back(m_dlg->GetTitle().utf8_string());
                seen.push_back(Percent());
                return PanelEnabled();
            },
            20000));
        for (const std::string& text : seen)
            EXPECT_EQ(text.find("100%"), std::string::npos) << text;

        const uint64_t done = m_dlg->m_testProgress.bytesDone;
        const uint64_t set = m_dlg->m_testProgress.setBytes;
        ASSERT_GT(set, 0u);
        ASSERT_LT(done, set) << "stopped before its end";
        const int percent = static_cast<int>(done * 100 / set);
        const std::string shown = std::to_string(percent) + "%";
        EXPECT_EQ(button.GetLabel(), c.label);
        EXPECT_EQ(Status(), "Stopped");
        EXPECT_EQ(m_dlg->m_staticStatus->GetToolTipText(), c.stopped + shown);
        EXPECT_EQ(Percent(), shown);
        EXPECT_EQ(m_dlg->m_progressTest->GetValue(), percent);
        EXPECT_EQ(m_dlg->GetTitle(), "Tallyvane - Stopped at " + shown);
        HideAndDestroy(m_dlg);
    }
}

// After a Copy a box says the whole next step; the status line, its tooltip and the title keep
// it for the drive written. The drive unplugged, then listed again (under another letter and
// mount point when the drive system knows it by its identity; at its old place otherwise), is
// selected again by the window, and Compare there gives the verdict, whose first line the
// status line then keeps with the whole text in its tooltip. Another drive selected hides the
// step (and shows it again when the written drive is selected back) but drops the verdict.
TEST_F(CapacityTestGuiTest, TheWindowWalksTheUserThroughTheReplug)
{
    testsupport::CTempFolder otherFolder;
    const std::string other = otherFolder.Path();
    // The same files at another mount point: the stick's folder moves there while it is away
    // (no link, which Wine cannot make).
    const std::string elsewhere = other + "/stick again";
    struct Case {
        const char* what;
        std::string identity;
        char backAs;
        std::string mountedAt;
    };
    const Case cases[] = {
        {"known by its identity, back as G: elsewhere", "uuid 1234-ABCD /", 'G', elsewhere},
        {"identity unknown, back at its place", "", 'E', m_dir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(m_testFile);
        ServeAsDriveE(m_dir, 4'000'000);
        m_drives.m_drives['E'].identity = c.identity;
        m_drives.m_drives['F'] = {
            platform::DRIVE_REMOVABLE, 4'000'000, 64ull << 20, 4'000'000, other,
            FolderDevice(other)};
        m_drives.m_drives['F'].identity = "uuid 9999-0000 /";
        ASSERT_NO_FATAL_FAILURE(Open());
        SelectDrive(*m_dlg, DriveItemOf(*m_dlg, m_dir));
        ASSERT_EQ(m_dlg->m_drive, 'E' - 'A');

        wxTEST_DIALOG(RunAndWait(IDC_TEST_COPY),
                      CExpectMessageBox("Copy done. Unplug the drive, plug it back in, select "
                                        "it and press Compare.",
                                        "Message"));
        const std::string step = "Unplug the drive, plug it back in, select it and press Compare";
        const auto expectStep = [&] {
            EXPECT_EQ(Status(), "Replug");
            EXPECT_EQ(m_dlg->m_staticStatus->GetToolTipText(), step);
            EXPECT_EQ(m_dlg->GetTitle(), "Tallyvane - " + step);
            EXPECT_EQ(Percent(), "100%");
            EXPECT_EQ(m_dlg->m_progressTest->GetValue(), 100);
        };
        const auto expectNothingHeld = [&] {
            EXPECT_EQ(Status(), "");
            EXPECT_EQ(m_dlg->m_staticStatus->GetToolTipText(), "");
            EXPECT_EQ(m_dlg->GetTitle(), "Tallyvane");
            EXPECT_EQ(Percent(), "");
            EXPECT_EQ(m_dlg->m_progressTest->GetValue(), 0);
        };
        expectStep();
        {
            SCOPED_TRACE("another drive selected, then the written one again");
            SelectDrive(*m_dlg, DriveItemOf(*m_dlg, other));
            expectNothingHeld();
            SelectDrive(*m_dlg, DriveItemOf(*m_dlg, m_dir));
            expectStep();
        }
        const auto listChange = [&](const std::function<void()>& change) {
            change();
            const std::vector<std::string> before = ChoiceItems(*m_dlg->m_comboDrive);
            m_dlg->OnDeviceChange(0, 0);
            return PumpUntil([&] { return ChoiceItems(*m_dlg->m_comboDrive) != before; });
        };
        {
            SCOPED_TRACE("unplugged");
            const CFakeDriveSystem::Drive stick = m_drives.m_drives['E'];
            ASSERT_TRUE(listChange([&] { m_drives.m_drives.erase('E'); }));
            EXPECT_EQ(m_dlg->m_drive, 'F' - 'A');
            expectNothingHeld();
            SCOPED_TRACE("plugged back in");
            if (c.mountedAt != m_dir) {
                fs::rename(m_dir, c.mountedAt);
            }
            CFakeDriveSystem::Drive back = stick;
            back.mountPoint = c.mountedAt;
            back.deviceId = FolderDevice(c.mountedAt);
            ASSERT_TRUE(listChange([&] { m_drives.m_drives[c.backAs] = back; }));
        }
        EXPECT_EQ(m_dlg->m_drive, c.backAs - 'A') << "the written drive selected again";
        EXPECT_EQ(WholeDriveItem(*m_dlg, m_dlg->m_comboDrive->GetSelection()),
                  std::string(1, c.backAs) + ": " + c.mountedAt);
        expectStep();

        RunExpectingMapBox(IDC_TEST_COMPARE, CompareOk(3'600'000), "Message");
        EXPECT_EQ(m_dlg->GetTitle(), "Tallyvane - Compare OK (3.43 MB)");
        EXPECT_EQ(WithAnySpeed(m_dlg->m_staticStatus->GetToolTipText().utf8_string()),
                  CompareOk(3'600'000));
        // The label is a word wide: the line's start, and "…" where it is cut.
        const std::string status = Status();
        const std::string line = "Compare OK (3.43 MB)";
        const std::string ellipsis = "\u2026";
        const size_t kept = status.size() - std::min(status.size(), ellipsis.size());
        const bool cut = kept > 0 && status.substr(kept) == ellipsis &&
                         line.rfind(status.substr(0, kept), 0) == 0;
        EXPECT_TRUE(status == line || cut) << status;
        EXPECT_EQ(Percent(), "100%");
        EXPECT_EQ(m_dlg->m_progressTest->GetValue(), 100);
        {
            SCOPED_TRACE("the verdict dropped once another drive is selected");
            SelectDrive(*m_dlg, DriveItemOf(*m_dlg, other));
            expectNothingHeld();
            SelectDrive(*m_dlg, DriveItemOf(*m_dlg, c.mountedAt));
            expectNothingHeld();
        }
        HideAndDestroy(m_dlg);
        m_drives.m_drives.erase('G');
        if (c.mountedAt != m_dir) {
            fs::rename(c.mountedAt, m_dir);
        }
    }
}

// The dialog with its desktop notifications recorded instead of shown.
class CNoticeRecordingDlg : public CTallyvaneDlg {
public:
    using CTallyvaneDlg::CTallyvaneDlg;

    struct Notice {
        std::string message;
        int flags;
    };
    std::vector<Notice> m_notices;

protected:
    void ShowNotification(const wxString& message, int flags) override
    {
        m_notices.push_back({message.utf8_string(), flags});
    }
};

// Any message box with an OK button: records its text and caption, and how many notifications
// had been shown when it opened (a notification that comes only once the box is dismissed
// reaches no one who walked away).
class CRecordBoxAndNotices : public wxExpectModalBase<wxMessageDialog, CRecordBoxAndNotices> {
public:
    struct Seen {
        std::string text;
        std::string caption;
        size_t noticesBefore = 0;
    };
    CRecordBoxAndNotices(const CNoticeRecordingDlg& dlg, Seen* seen) : m_dlg(dlg), m_seen(seen) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        *m_seen = {dialog->GetMessage().utf8_string(), dialog->GetCaption().utf8_string(),
                   m_dlg.m_notices.size()};
        return wxID_OK;
    }
    wxString GetDefaultDescription() const override { return "a message box"; }

private:
    const CNoticeRecordingDlg& m_dlg;
    Seen* m_seen;
};

// A run that took over a minute ends with a notification of the first line of what its box
// says (after a Copy, that it is done and what comes next), shown before the box; a shorter
// run, or one the user stopped, with none. The run's clock is set back instead of waited for.
TEST_F(CapacityTestGuiTest, ARunOfOverAMinuteEndsWithANotification)
{
    const std::string copyDone =
        "Copy done. Unplug the drive, plug it back in, select it and press Compare.";
    const auto removeFile = [this] { fs::remove(m_testFile); };
    const auto alterFile = [this] {
        std::vector<char> file = ReadAll<std::vector<char>>(m_testFile);
        file[file.size() / 2] ^= 1;
        WriteAll(m_testFile, file);
    };
    struct Case {
        const char* what;
        int button;
        double seconds;  // the run's clock at its end, at least
        std::function<void()> prepare;
        bool stop;
        std::string box;     // the box's first line; empty: no box
        std::string notice;  // empty: no notification
        int flags;
    };
    const Case cases[] = {
        // The fake drive's free space is fixed: the file a Copy replaces would count on top.
        {"a long Copy", IDC_TEST_COPY, 61, removeFile, false, copyDone, copyDone,
         wxICON_INFORMATION},
        {"a short Copy", IDC_TEST_COPY, 59, removeFile, false, copyDone, "", 0},
        {"a long Compare that passes", IDC_TEST_COMPARE, 61, [] {}, false, "Compare OK (3.43 MB)",
         "Compare OK (3.43 MB)", wxICON_INFORMATION},
        {"a short Compare", IDC_TEST_COMPARE, 30, [] {}, false, "Compare OK (3.43 MB)", "", 0},
        {"a long Compare that fails", IDC_TEST_COMPARE, 3600, alterFile, false,
         "Contents different !",
         "Contents different !\n1 stretch of changed data at 1 MB: the drive is failing.",
         wxICON_WARNING},
        {"a long Compare with no file", IDC_TEST_COMPARE, 61, removeFile, false,
         "Could not open " + m_testFile +
             ": No such file or directory. Run Copy first: there is no test file on this drive.",
         "Could not open " + m_testFile +
             ": No such file or directory. Run Copy first: there is no test file on this drive.",
         wxICON_ERROR},
        // Sparse: a check long enough to be stopped, at no cost in disk space.
        {"a long Compare, stopped", IDC_TEST_COMPARE, 61,
         [this] { fs::resize_file(m_testFile, 3'600'000'000); }, true, "", "", 0},
    };
    auto owned = std::make_unique<CNoticeRecordingDlg>(nullptr, &m_drives);
    CNoticeRecordingDlg& dlg = *owned;
    m_dlg = std::move(owned);
    ShowAndWait(dlg);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!fs::exists(m_testFile)) {
            ASSERT_NO_FATAL_FAILURE(Copy());
        }
        c.prepare();
        dlg.m_notices.clear();
        CRecordBoxAndNotices::Seen box;
        const auto run = [&] {
            Click(c.button);
            // The completion is handled on this thread, after this.
            dlg.m_stopwatch.CopyFrom(CStartedStopwatch(c.seconds));
            if (c.stop) {
                Click(IDC_STOP);
            }
            ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
        };
        if (c.box.empty()) {
            CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
            run();
        } else {
            wxTEST_DIALOG(run(), CRecordBoxAndNotices(dlg, &box));
            EXPECT_EQ(box.text.substr(0, box.text.find('\n')), c.box);
        }
        if (c.notice.empty()) {
            EXPECT_TRUE(dlg.m_notices.empty()) << dlg.m_notices.front().message;
            continue;
        }
        ASSERT_EQ(dlg.m_notices.size(), 1u);
        EXPECT_EQ(dlg.m_notices[0].message, c.notice);
        EXPECT_EQ(dlg.m_notices[0].flags, c.flags);
        if (!c.box.empty()) {
            EXPECT_EQ(box.noticesBefore, 1u) << "the notification comes before the box";
        }
    }
}

// The dialog whose write ends as one whose samples proved a loss: the writer's findings are
// given the early stop as its completion is posted (on the worker's thread, after the writer
// has left them), and, where m_error is set, an error that ended the write after the loss.
class CEarlyStopDlg : public CNoticeRecordingDlg {
public:
    using CNoticeRecordingDlg::CNoticeRecordingDlg;
    ~CEarlyStopDlg() override { m_worker.StopAndJoin(); }

    static constexpr const char* kLine =
        "Data written at 1 MB came back as zeros: the drive drops data. It holds about 1 MB, not "
        "38 MB.";
    std::string m_error;

protected:
    void QueueEvent(wxEvent* event) override
    {
        if (event->GetEventType() == wxEVT_THREAD && event->GetId() == WM_TEST_WRITTEN &&
            m_written.ran) {
            CWriteFindings& written = m_written.findings;
            written.stoppedEarly = true;
            written.earlyAt = 1 << 20;
            written.earlyFinding = {StretchClass::Lost, 0, 0};
            written.holdsBytes = 1 << 20;
            written.earlyLine = kLine;
            if (!m_error.empty()) {
                m_sink.PostText(WM_WORKER_ERROR, m_error);
            }
        }
        CNoticeRecordingDlg::QueueEvent(event);
    }
};

// The picture of CEarlyStopDlg's write: the sample that proved the loss, in its cell, and
// nothing read back elsewhere; no read speed.
void ExpectTheEarlyStopsPicture(CRunViewDlg& view)
{
    const CRunViewPanel& panel = *view.Panel();
    const CRunPicture& picture = panel.Picture();
    EXPECT_EQ(picture.headline,
              "This drive claims 64 MB. Data written past 1 MB was lost: it holds 1 MB.");
    EXPECT_EQ(picture.note.rfind("Copy stopped early, after 3 MB written", 0), 0u) << picture.note;
    ASSERT_EQ(picture.cells.size(), 4u);
    for (size_t i = 0; i < picture.cells.size(); ++i) {
        EXPECT_EQ(picture.cells[i].read, i == 1) << "cell " << i;
    }
    EXPECT_EQ(picture.cells[1].kind, StretchClass::Lost);
    const wxSize size(960, 760);
    EXPECT_EQ(panel.CellAt(size, panel.CellRect(size, 1).GetPosition() + wxSize(1, 1)), 1);
    EXPECT_TRUE(picture.readSpeed.empty());
}

// A write whose samples proved a loss gives the drive's verdict at once, in a box: no step to
// replug and Compare. An error that ended the write after the loss goes in the same box, below.
TEST_F(CapacityTestGuiTest, AnEarlyStopShowsTheVerdictRightAfterCopy)
{
    const std::string verdict = std::string("Contents different !\n") + CEarlyStopDlg::kLine +
                                "\nWhat to do: return the drive. As it is, files stored past its "
                                "first 1 MB are lost; it can serve only for less, in a partition "
                                "no larger than that.";
    const std::string flushError =
        "Could not write " + m_testFile + " at byte 3,600,000: Input/output error.";
    struct Case {
        const char* what;
        std::string error;  // the error that ended the write after the loss
        double seconds;     // the run's clock at its end
        std::string box;
        bool notice;
    };
    const Case cases[] = {
        {"a short write", "", 0, verdict, false},
        {"a write of over a minute", "", 61, verdict, true},
        {"an error after the loss", flushError, 0, verdict + "\n" + flushError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(m_testFile);
        auto owned = std::make_unique<CEarlyStopDlg>(nullptr, &m_drives);
        CEarlyStopDlg& dlg = *owned;
        m_dlg = std::move(owned);
        ShowAndWait(dlg);
        dlg.m_error = c.error;
        const auto copy = [&] {
            Click(IDC_TEST_COPY);
            if (c.seconds > 0) dlg.m_stopwatch.CopyFrom(CStartedStopwatch(c.seconds));
            ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
        };
        // "Show map" opens the picture of what the write knows: where the sample that proved
        // the loss lies, nothing read back elsewhere.
        wxTEST_DIALOG(copy(), CExpectMapBox(c.box, "Warning", true),
                      CInspectRunView(ExpectTheEarlyStopsPicture));
        // No step to Compare: the verdict stays in view instead.
        EXPECT_EQ(Status().rfind("Contents", 0), 0u) << Status();
        EXPECT_EQ(m_dlg->m_staticStatus->GetToolTipText(), c.box);
        EXPECT_EQ(m_dlg->GetTitle(), "Tallyvane - Contents different !");
        if (c.notice) {
            ASSERT_EQ(dlg.m_notices.size(), 1u);
            EXPECT_EQ(dlg.m_notices[0].message,
                      std::string("Contents different !\n") + CEarlyStopDlg::kLine);
            EXPECT_EQ(dlg.m_notices[0].flags, wxICON_WARNING);
        } else {
            EXPECT_TRUE(dlg.m_notices.empty());
        }
        // The panel is usable: Compare checks the files written, as after any Copy.
        wxTEST_DIALOG(RunAndWait(IDC_TEST_COMPARE), CExpectMapBox(CompareOk(3'600'000), "Message"));
        HideAndDestroy(m_dlg);
    }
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
         "Could not open " + m_testFile +
             ": No such file or directory. "
             "Run Copy first: there is no test file on this drive."},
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
        RunExpectingMapBox(IDC_TEST_COMPARE, CompareOk(3'600'000), "Message");
        m_dlg.reset();
    }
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
        EXPECT_EQ(m_dlg->m_worker.m_running, 0) << "nothing launched";
        EXPECT_FALSE(m_dlg->m_timerElapsed.IsRunning()) << "nothing launched";
        EXPECT_TRUE(PanelEnabled());
        EXPECT_EQ(Status(), "Progress") << "the status label keeps its text";
        EXPECT_FALSE(fs::exists(m_testFile));
        m_dlg.reset();
    }
}

// The drive that holds the running system is written to only when the user says Yes to the
// question, whose default is No; No leaves the drive as it was.
TEST_F(CapacityTestGuiTest, TheSystemDiskIsWrittenOnlyAfterYes)
{
    m_drives.m_drives['E'].system = true;
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::string question = "E: (" + m_dir +
                                 ") is the system's own disk. The test fills nine tenths of its "
                                 "free space (3.43 MB). Test it anyway?";
    wxTEST_DIALOG(Click(IDC_TEST_COPY), CExpectQuestion(question, "Warning", wxID_NO));
    EXPECT_EQ(m_dlg->m_worker.m_running, 0) << "nothing launched";
    EXPECT_FALSE(m_dlg->m_timerElapsed.IsRunning()) << "nothing launched";
    EXPECT_TRUE(PanelEnabled());
    EXPECT_FALSE(fs::exists(m_testFile));

    wxTEST_DIALOG(RunAndWait(IDC_TEST_COPY), CExpectQuestion(question, "Warning", wxID_YES),
                  CExpectMessageBox(kCopyDone, "Message"));
    EXPECT_EQ(fs::file_size(m_testFile), 3'600'000u);
    // Compare only reads: no question.
    RunExpectingMapBox(IDC_TEST_COMPARE, CompareOk(3'600'000), "Message");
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
        [&dlg, released] {
            RunWorker(dlg.m_worker.Context(dlg.m_sink), WM_BENCH_DONE, [&] { released.wait(); });
        },
        WM_BENCH_DONE);
    ASSERT_EQ(dlg.m_worker.m_running, 1);

    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        for (int button : {IDC_TEST_COPY, IDC_TEST_COMPARE}) {
            SCOPED_TRACE(button);
            Click(button);
            EXPECT_TRUE(PanelEnabled());
            EXPECT_EQ(Status(), "Progress");
            EXPECT_EQ(dlg.m_writeJob.path, "");
            EXPECT_EQ(dlg.m_checkJob.path, "");
        }
        release.set_value();
        ASSERT_TRUE(PumpUntil([&] { return dlg.m_worker.m_running == 0; }));
        PumpPending();
    }
    EXPECT_FALSE(fs::exists(m_testFile));
    // Once it has ended, Copy runs.
    ASSERT_NO_FATAL_FAILURE(Copy());
    EXPECT_EQ(fs::file_size(m_testFile), 3'600'000u);
}

// The close box while Copy or Compare runs: the worker stops at its next block boundary, the
// dialog closes once it has ended, and nothing it posted is shown (a stopped Compare would
// otherwise say "Contents different !").
TEST_F(CapacityTestGuiTest, ClosingWhileAWorkerRunsStopsItAndClosesWhenItHasEnded)
{
    constexpr uint64_t kTestSize = 3'600'000'000;  // far from done when the dialog closes
    ServeAsDriveE(m_dir, 4'000'000'000);
    for (const int button : {IDC_TEST_COPY, IDC_TEST_COMPARE}) {
        SCOPED_TRACE(button == IDC_TEST_COPY ? "Copy" : "Compare");
        fs::remove(m_testFile);
        if (button == IDC_TEST_COMPARE) {
            // Sparse: costs no disk space, and reads as fast as memory.
            std::ofstream(m_testFile).close();
            fs::resize_file(m_testFile, kTestSize);
        }
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        {
            CTallyvaneDlg dlg(nullptr, &m_drives);
            bool closedWhileRunning = false;
            dlg.CallAfter([&] {
                dlg.Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent& event) {
                    closedWhileRunning = closedWhileRunning || dlg.m_worker.m_running != 0;
                    event.Skip();
                });
                ::Click(dlg, button);
                dlg.Close();
            });
            CModalWatchdog watchdog(dlg, 20000);
            EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
            EXPECT_TRUE(closedWhileRunning);
            EXPECT_EQ(dlg.m_worker.m_running, 0) << "the worker ended before the dialog did";
            // What the worker posted last finds a closed dialog: no box (the hook fails on
            // any).
            PumpPending();
        }
        PumpPending();
        if (button == IDC_TEST_COPY) {
            const uint64_t size = fs::file_size(m_testFile);
            EXPECT_LT(size, kTestSize);
            EXPECT_EQ(size % 32768, kTestSize % 32768) << "stopped at a block boundary";
        }
    }
}

// A worker held up by its drive (a hung stick): closing the window must not wait for it on the
// window's thread. The window goes on handling events, says it is stopping, and closes once
// the worker has ended.
TEST_F(CapacityTestGuiTest, ClosingWhileTheDriveHoldsTheWorkerUpKeepsTheWindowAnswering)
{
    CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
    CTallyvaneDlg dlg(nullptr, &m_drives);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool answeredWhileHeld = false;
    std::string statusWhileHeld;
    dlg.CallAfter([&] {
        // Ends only when the test lets it, whatever the stop request says; the time-out only
        // keeps a window that waits for it on its own thread from hanging the suite.
        dlg.LaunchOperation(
            [&dlg, released] {
                RunWorker(dlg.m_worker.Context(dlg.m_sink), WM_TEST_WRITTEN,
                          [&] { released.wait_for(std::chrono::seconds(10)); });
            },
            WM_TEST_WRITTEN);
        dlg.Close();
        // Queued behind the close: handled only if the close returned to the event loop.
        dlg.CallAfter([&] {
            answeredWhileHeld = dlg.IsShown() && dlg.m_worker.m_running != 0;
            statusWhileHeld = dlg.m_staticStatus->GetLabel().utf8_string();
            EXPECT_EQ(dlg.m_worker.m_stop.m_requested, 1);
            release.set_value();
        });
    });
    CModalWatchdog watchdog(dlg, 20000);
    EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
    EXPECT_TRUE(answeredWhileHeld);
    EXPECT_EQ(statusWhileHeld, "Stopping\u2026");
    EXPECT_EQ(dlg.m_worker.m_running, 0);
}

// Esc while Copy or Compare runs stops the run, as the hidden Stop button does, and leaves the
// window open; a stopped Copy leaves a file that Compare confirms. Esc with nothing running
// ends the dialog as before.
TEST_F(CapacityTestGuiTest, EscStopsARunningTestAndTheWindowStays)
{
    ServeAsDriveE(m_dir, 4'000'000'000);  // a 3.6 GB test: still running when Esc comes
    ASSERT_NO_FATAL_FAILURE(Open());
    const auto pressEsc = [&] {
        wxKeyEvent esc(wxEVT_CHAR_HOOK);
        esc.m_keyCode = WXK_ESCAPE;
        esc.SetEventObject(m_dlg.get());
        m_dlg->ProcessWindowEvent(esc);
    };
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        Click(IDC_TEST_COPY);
        ASSERT_EQ(m_dlg->m_worker.m_running, 1);
        pressEsc();
        EXPECT_EQ(m_dlg->m_worker.m_stop.m_requested, 1);
        ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
        EXPECT_TRUE(m_dlg->IsShown());
    }
    const uint64_t size = fs::file_size(m_testFile);
    EXPECT_LT(size, 3'600'000'000u);
    RunExpectingMapBox(IDC_TEST_COMPARE, CompareOk(size), "Message");

    // Sparse: a check long enough to be running when Esc comes, at no cost in disk space.
    fs::resize_file(m_testFile, 3'600'000'000);
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        Click(IDC_TEST_COMPARE);
        ASSERT_EQ(m_dlg->m_worker.m_running, 1);
        pressEsc();
        ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
        EXPECT_EQ(Status(), "Stopped") << "a stopped check gives no verdict";
        EXPECT_TRUE(m_dlg->IsShown());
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
        ASSERT_EQ(m_dlg->m_worker.m_running, 1);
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
        EXPECT_EQ(m_dlg->m_worker.m_running, 1) << "the changes came during the run";
        Click(IDC_STOP);
        ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
    }
    EXPECT_FALSE(fs::exists(first + "/TESTDATA.XXX"));
    ASSERT_TRUE(fs::exists(second + "/TESTDATA.XXX"));
    RunExpectingMapBox(IDC_TEST_COMPARE, CompareOk(fs::file_size(second + "/TESTDATA.XXX")),
                       "Message");
}

// Stop works for every run, through the real window: Copy pressed with the mouse, then Stop,
// which lies beyond the compact cut, reached with Tab and pressed with Space, three times in a
// row. Each run ends where Stop left it: the bar and the percent show that share, not 100, and
// the benchmark panel's clock no longer ticks.
TEST_F(CapacityTestGuiTest, StopStopsEveryRunThroughTheRealWindow)
{
    ServeAsDriveE(m_dir, 4'000'000'000);  // a 3.6 GB test: far from done when stopped
    ASSERT_NO_FATAL_FAILURE(Open());
    CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
    wxUIActionSimulator user;
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        const wxRect copy = m_dlg->FindWindow(IDC_TEST_COPY)->GetScreenRect();
        user.MouseMove(copy.GetX() + copy.GetWidth() / 2, copy.GetY() + copy.GetHeight() / 2);
        user.MouseClick();
        ASSERT_TRUE(PumpUntil([&] { return Percent() != "0%" && m_dlg->m_worker.m_running != 0; }));
        EXPECT_TRUE(m_dlg->FindWindow(IDC_STOP)->IsEnabled());
        for (int tab = 0; tab < 40; ++tab) {
            const wxWindow* focus = wxWindow::FindFocus();
            if (focus != nullptr && focus->GetId() == IDC_STOP) break;
            user.Char(WXK_TAB);
            PumpPending();
        }
        ASSERT_NE(wxWindow::FindFocus(), nullptr);
        ASSERT_EQ(wxWindow::FindFocus()->GetId(), IDC_STOP) << "Tab reaches Stop";
        user.Char(' ');
        ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000)) << "the run stopped";

        EXPECT_EQ(m_dlg->m_worker.m_running, 0);
        EXPECT_FALSE(m_dlg->FindWindow(IDC_STOP)->IsEnabled());
        EXPECT_TRUE(m_dlg->FindWindow(IDC_START)->IsEnabled());
        EXPECT_FALSE(m_dlg->m_timerElapsed.IsRunning());
        const uint64_t written = fs::file_size(m_testFile);
        EXPECT_LT(written, 1ull << 30) << "stopped within its first file";
        EXPECT_FALSE(fs::exists(m_dir + "/TESTDATA.001"));
        const int shown = static_cast<int>(written * 100 / m_dlg->m_testProgress.setBytes);
        EXPECT_LT(shown, 100);
        EXPECT_EQ(m_dlg->m_progressTest->GetValue(), shown);
        EXPECT_EQ(Percent(), std::to_string(shown) + "%");
    }
}

// A capacity run's clock stops with it: the benchmark panel's "Time elapsed" does not tick on.
TEST_F(CapacityTestGuiTest, TheElapsedClockStopsWhenACapacityRunEnds)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Copy());
    EXPECT_FALSE(m_dlg->m_timerElapsed.IsRunning());
    RunExpectingMapBox(IDC_TEST_COMPARE, CompareOk(3'600'000), "Message");
    EXPECT_FALSE(m_dlg->m_timerElapsed.IsRunning());
}

}  // namespace
