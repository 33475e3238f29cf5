// The file benchmark panel of the real dialog: operation radios, browse dialogs, Start and
// Stop, and the statistics its workers' messages fill in, with real files in a temporary
// folder.
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchworkers.h"
#include "dialog/tallyvanedlg.h"
#include "worker/blockloop.h"
#include "platform/file.h"
#include "res/resource.h"
#include "tests/gui/guitest.h"
#include "tests/support/files.h"
#include "tests/support/tempfolder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;

// What the panel showed right after each benchmark message was handled.
struct Seen {
    std::vector<std::string> bytes;  // 1009 after each WM_BENCH_BYTES
    std::vector<int> percents;       // Progress1 after each WM_BENCH_PERCENT
    std::vector<int> order;          // the messages, in the order handled
    int done = 0;                    // WM_BENCH_DONE handled
};

class CRecordingDlg : public CTallyvaneDlg {
public:
    using CTallyvaneDlg::CTallyvaneDlg;
    using CTallyvaneDlg::OnElapsedTick;

    Seen m_seen;

    // Queued events reach the dialog's handlers through here: what the handler left in the
    // controls is read right after it.
    bool ProcessEvent(wxEvent& event) override
    {
        const bool processed = CTallyvaneDlg::ProcessEvent(event);
        if (event.GetEventType() == wxEVT_THREAD) Record(event.GetId());
        return processed;
    }

private:
    void Record(int message)
    {
        switch (message) {
        case WM_BENCH_BYTES:
            m_seen.bytes.push_back(m_staticBytes->GetLabel().utf8_string());
            break;
        case WM_BENCH_PERCENT:
            m_seen.percents.push_back(m_progressBench->GetValue());
            break;
        case WM_BENCH_DIFF:
            break;
        case WM_BENCH_DONE:
            ++m_seen.done;
            break;
        default:
            return;
        }
        m_seen.order.push_back(message);
    }
};

// A stopped stopwatch holding `us` microseconds, to copy into the dialog's.
class CFixedStopwatch : public CStopwatch {
public:
    explicit CFixedStopwatch(double us) : CStopwatch(false)
    {
        m_ticks = -std::llround(us * static_cast<double>(g_perfFrequency) / 1e6);
    }
};

// The file dialog the panel shows: checks its filter, kind and default name, then answers
// `result`, with `path` chosen (when not empty).
class CExpectFileDialog : public wxExpectModalBase<wxFileDialog, CExpectFileDialog> {
public:
    CExpectFileDialog(long style, wxString defaultName, wxString path, int result)
        : m_style(style),
          m_defaultName(std::move(defaultName)),
          m_path(std::move(path)),
          m_result(result)
    {}

protected:
    int OnInvoked(wxFileDialog* dialog) const override
    {
        EXPECT_EQ(dialog->GetWildcard(), "All Files (*.*)|*");
        EXPECT_EQ(dialog->GetWindowStyle() & (wxFD_OPEN | wxFD_SAVE | wxFD_OVERWRITE_PROMPT),
                  m_style);
        EXPECT_EQ(dialog->GetFilename(), m_defaultName);
        if (!m_path.empty()) {
            dialog->SetPath(m_path);
            // The GTK chooser takes the path asynchronously.
            EXPECT_TRUE(PumpUntil([&] { return dialog->GetPath() == m_path; }))
                << dialog->GetPath().utf8_string();
        }
        return m_result;
    }
    wxString GetDefaultDescription() const override
    {
        return (m_style & wxFD_SAVE ? "Save" : "Open") + wxString(" dialog");
    }

private:
    long m_style;
    wxString m_defaultName;
    wxString m_path;
    int m_result;
};

constexpr long kOpen = wxFD_OPEN;
constexpr long kSave = wxFD_SAVE | wxFD_OVERWRITE_PROMPT;

std::string Bytes(size_t count, unsigned seed)
{
    std::string data(count, '\0');
    for (size_t i = 0; i < count; ++i) data[i] = static_cast<char>((i * 131 + seed) % 251);
    return data;
}

// The text the "Error" box shows for a file that does not open: CFile's own description.
std::string OpenFailure(const std::string& path, unsigned flags)
{
    platform::CFile file;
    platform::CFileException error;
    EXPECT_FALSE(file.Open(path, flags, &error));
    return error.Describe();
}

class BenchPanelTest : public CMainDialogFixture<CRecordingDlg> {
protected:
    void SetUp() override
    {
        g_operation = OP_READ;  // its value at program start; the dialog does not set it
        m_drives.m_drives['E'] = {
            platform::DRIVE_REMOVABLE, 1u << 30, 2u << 30, 1u << 30, "/media/stick", 42};
        Open();
    }

    // The user's click on a radio button: it becomes the checked one, then notifies.
    void Select(int radioId)
    {
        auto* radio = wxStaticCast(m_dlg->FindWindow(radioId), wxRadioButton);
        radio->SetValue(true);
        wxCommandEvent click(wxEVT_RADIOBUTTON, radioId);
        click.SetEventObject(radio);
        m_dlg->GetEventHandler()->ProcessEvent(click);
    }
    void Click(int buttonId) { ::Click(*m_dlg, buttonId); }
    void SetPaths(const std::string& src, const std::string& dst)
    {
        m_dlg->m_editSrc->ChangeValue(wxString::FromUTF8(src));
        m_dlg->m_editDst->ChangeValue(wxString::FromUTF8(dst));
    }
    // Start, then every message of the run handled, the last being the completion.
    void StartAndFinish()
    {
        const int before = m_dlg->m_seen.done;
        Click(IDC_START);
        ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_seen.done > before; }));
    }
    bool Enabled(int id) { return m_dlg->FindWindow(id)->IsEnabled(); }
    std::string Label(int id) { return m_dlg->FindWindow(id)->GetLabel().utf8_string(); }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    testsupport::CTempFolder m_folder;  // removed after the dialog has closed
    const fs::path m_dir = m_folder.Path();
};

TEST_F(BenchPanelTest, EachOperationEnablesThePathsItUses)
{
    struct Case {
        int radio;
        uint8_t operation;
        bool src, dst;
    } const cases[] = {
        {IDC_OP_WRITE, OP_WRITE, false, true},
        {IDC_OP_COPY, OP_COPY, true, true},
        {IDC_OP_READ, OP_READ, true, false},
        {IDC_OP_COMPARE, OP_COMPARE, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radio);
        Select(c.radio);
        EXPECT_EQ(g_operation, c.operation);
        EXPECT_EQ(Enabled(IDC_SRC), c.src);
        EXPECT_EQ(Enabled(IDC_SRC_BROWSE), c.src);
        EXPECT_EQ(Enabled(IDC_DST), c.dst);
        EXPECT_EQ(Enabled(IDC_DST_BROWSE), c.dst);
    }
}

TEST_F(BenchPanelTest, ReadShowsEveryBlockThenTheTail)
{
    struct Case {
        size_t size;
        std::vector<std::string> bytes;
        std::vector<int> percents;
    } const cases[] = {
        {0, {"0"}, {100}},
        {65536, {"32768", "65536", "65536"}, {50, 100, 100}},
        {100000, {"32768", "65536", "98304", "100000"}, {32, 65, 98, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        m_dlg->m_seen = {};
        WriteAll(Path("src"), Bytes(c.size, 1));
        SetPaths(Path("src"), "");
        StartAndFinish();
        EXPECT_EQ(m_dlg->m_seen.bytes, c.bytes);
        EXPECT_EQ(m_dlg->m_seen.percents, c.percents);
        EXPECT_EQ(m_dlg->m_seen.order.back(), WM_BENCH_DONE);
        EXPECT_TRUE(Enabled(IDC_START));
        EXPECT_FALSE(Enabled(IDC_STOP));
        EXPECT_FALSE(m_dlg->m_timerElapsed.IsRunning());
        EXPECT_EQ(m_dlg->m_worker.m_running, 0);
    }
}

TEST_F(BenchPanelTest, CompareShowsWhereTheFilesFirstDiffer)
{
    const std::string source = Bytes(100000, 1);
    std::string differsAt40000 = source;
    differsAt40000[40000] ^= 0x5A;
    struct Case {
        const char* what;
        std::string destination;
        std::string diff;           // 1023 afterwards
        std::vector<int> percents;  // Progress1 after each percent message
        std::vector<std::string> bytes;
    } const cases[] = {
        {"equal", source, "", {32, 65, 98, 100}, {"32768", "65536", "98304", "100000"}},
        // Progress stays where the first block left it; the bytes count the block read.
        {"differ at 40000", differsAt40000, "Different at 40000", {32}, {"32768", "65536"}},
        {"shorter", source.substr(0, 50000), "Different at 50000", {32}, {"32768", "65536"}},
        {"longer",
         source + "x",
         "Different at 100000",
         {32, 65, 98},
         {"32768", "65536", "98304", "100000"}},
        // Start cleared the last run's offset.
        {"equal after a difference",
         source,
         "",
         {32, 65, 98, 100},
         {"32768", "65536", "98304", "100000"}},
    };
    WriteAll(Path("src"), source);
    Select(IDC_OP_COMPARE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_dlg->m_seen = {};
        WriteAll(Path("dst"), c.destination);
        SetPaths(Path("src"), Path("dst"));
        StartAndFinish();
        EXPECT_EQ(Label(IDC_DIFF_OFFSET), c.diff);
        EXPECT_EQ(m_dlg->m_seen.percents, c.percents);
        EXPECT_EQ(m_dlg->m_progressBench->GetValue(), c.percents.back());
        EXPECT_EQ(m_dlg->m_seen.bytes, c.bytes);
        EXPECT_TRUE(Enabled(IDC_START));
    }
}

TEST_F(BenchPanelTest, CopyTakesWholePathsHoweverLong)
{
    // A job path is never cut to 259 characters: the copy lands at the long name.
    const fs::path deep = m_dir / std::string(200, 'd');
    fs::create_directory(deep);
    const std::string longSrc = (deep / (std::string(100, 's'))).string();
    const std::string longDst = (deep / (std::string(100, 't'))).string();
    ASSERT_GT(longSrc.size(), 300u);
    struct Case {
        std::string src, dst;
    } const cases[] = {
        {Path("src"), Path("dst")},
        {longSrc, longDst},
    };
    const std::string data = Bytes(70000, 3);
    Select(IDC_OP_COPY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dst);
        m_dlg->m_seen = {};
        WriteAll(c.src, data);
        SetPaths(c.src, c.dst);
        StartAndFinish();
        EXPECT_EQ(ReadAll<std::string>(c.dst), data);
        EXPECT_EQ(m_dlg->m_seen.bytes.back(), "70000");
    }
}

TEST_F(BenchPanelTest, AnEmptyPathThatTheOperationNeedsLaunchesNothing)
{
    struct Case {
        int radio;
        std::string src, dst;  // "file" stands for an existing file
    } const cases[] = {
        {IDC_OP_READ, "", "file"},
        {IDC_OP_WRITE, "file", ""},
        // Src is read first: one box, and the empty Dst is never looked at.
        {IDC_OP_COPY, "", ""},
        {IDC_OP_COPY, "file", ""},
        {IDC_OP_COMPARE, "", "file"},
        {IDC_OP_COMPARE, "file", ""},
    };
    WriteAll(Path("file"), std::string("data"));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.radio << " src '" << c.src << "' dst '" << c.dst << "'");
        Select(c.radio);
        SetPaths(c.src.empty() ? "" : Path(c.src), c.dst.empty() ? "" : Path(c.dst));
        m_dlg->m_progressBench->SetValue(40);
        m_dlg->m_staticBytes->SetLabel("123");
        wxTEST_DIALOG(Click(IDC_START), CExpectMessageBox("No temp file", "Warning"));
        EXPECT_EQ(m_dlg->m_worker.m_running, 0);
        EXPECT_TRUE(Enabled(IDC_START));
        EXPECT_EQ(m_dlg->m_progressBench->GetValue(), 40);
        EXPECT_EQ(Label(IDC_BYTES), "123");
    }
}

TEST_F(BenchPanelTest, WriteCreatesTheDstFileAndIgnoresSrc)
{
    Select(IDC_OP_WRITE);
    SetPaths("", Path("written.dat"));
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        Click(IDC_START);
    }
    EXPECT_EQ(m_dlg->m_worker.m_running, 1);
    EXPECT_FALSE(Enabled(IDC_START));
    EXPECT_TRUE(Enabled(IDC_STOP));
    EXPECT_EQ(m_dlg->m_progressBench->GetValue(), 0);
    EXPECT_EQ(Label(IDC_BYTES), "");

    // Stopped early rather than writing all 100 MB: the run still completes.
    Click(IDC_STOP);
    EXPECT_TRUE(Enabled(IDC_START));
    EXPECT_FALSE(Enabled(IDC_STOP));
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_seen.done == 1; }));
    EXPECT_EQ(m_dlg->m_bench.m_writeSize, kBenchWriteSize);
    ASSERT_TRUE(fs::exists(Path("written.dat")));
    ASSERT_FALSE(m_dlg->m_seen.bytes.empty());
    const uintmax_t written = fs::file_size(Path("written.dat"));
    EXPECT_EQ(std::to_string(written), m_dlg->m_seen.bytes.back());
    // The bar ends where the run did, not at 100.
    EXPECT_EQ(m_dlg->m_seen.percents.back(), static_cast<int>(written * 100 / kBenchWriteSize));
    EXPECT_EQ(m_dlg->m_progressBench->GetValue(), m_dlg->m_seen.percents.back());
}

TEST_F(BenchPanelTest, AFailedRunShowsErrorAndLeavesStartUsable)
{
    const std::string missing = Path("missing");
    const std::string data = Bytes(50000, 5);
    WriteAll(Path("src"), data);
    const std::string folder = Path("folder");
    fs::create_directory(folder);
    const std::string notAFile = ", not a regular file or a block device.";
    struct Case {
        const char* what;
        int radio;
        std::string src, dst;
        std::string message;
    };
    std::vector<Case> cases = {
        {"missing source", IDC_OP_READ, missing, "",
         OpenFailure(missing, platform::CFile::modeRead)},
        {"missing destination", IDC_OP_COMPARE, Path("src"), missing,
         OpenFailure(missing, platform::CFile::modeRead)},
        {"folder as source", IDC_OP_COMPARE, folder, Path("src"),
         "Could not open " + folder + ": It is a folder" + notAFile},
        {"folder as destination", IDC_OP_COPY, Path("src"), folder,
         "Could not open " + folder + ": It is a folder" + notAFile},
    };
#ifndef _WIN32
    // A FIFO would hold the worker in its open, and the panel with it. (Windows filesystems
    // hold no FIFOs.)
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"FIFO as source", IDC_OP_READ, fifo, "",
                     "Could not open " + fifo + ": It is a named pipe (FIFO)" + notAFile});
    cases.push_back({"FIFO as destination", IDC_OP_COPY, Path("src"), fifo,
                     "Could not open " + fifo + ": It is a named pipe (FIFO)" + notAFile});
    // Write takes devices (/dev/null), but never waits for a FIFO's reader.
    cases.push_back(
        {"FIFO written", IDC_OP_WRITE, "", fifo,
         "Could not open " + fifo + ": It is a named pipe (FIFO), not a file or a device."});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Select(c.radio);
        SetPaths(c.src, c.dst);
        m_dlg->m_staticRate->SetLabel("12345");
        const int before = m_dlg->m_seen.done;
        wxTEST_DIALOG(
            {
                Click(IDC_START);
                if (!PumpUntil([&] { return m_dlg->m_seen.done > before; })) {
                    // Held in an open that nothing ends: closing the dialog would wait for
                    // the worker for ever. End here, saying why, instead of hanging.
                    std::fprintf(stderr, "FAILED: %s: the run did not end\n", c.what);
                    std::_Exit(1);
                }
            },
            CExpectMessageBox(wxString::FromUTF8(c.message), "Error"));
        EXPECT_TRUE(Enabled(IDC_START));
        EXPECT_FALSE(Enabled(IDC_STOP));
        EXPECT_EQ(m_dlg->m_worker.m_running, 0);
        EXPECT_EQ(Label(IDC_RATE), "") << "a failed run has no rate";
    }

    // Start works again: a Read of the existing file runs to its end without a box.
    Select(IDC_OP_READ);
    SetPaths(Path("src"), "");
    m_dlg->m_seen = {};
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        StartAndFinish();
    }
    EXPECT_EQ(m_dlg->m_seen.bytes.back(), "50000");
}

// Stop, then Start before the stopped run's completion has been handled: that Start launches
// nothing, so the old completion cannot join, time or reset a newer run. The next Start
// after it runs with statistics and buttons of its own, and the window handles its messages
// while it runs.
TEST_F(BenchPanelTest, StartBeforeAStoppedRunHasCompletedLaunchesNothing)
{
    // Long enough never to end by itself here; sparse, so it costs no disk space.
    std::ofstream(Path("big")).close();
    fs::resize_file(Path("big"), 4ull << 30);
    SetPaths(Path("big"), "");
    CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);

    Click(IDC_START);
    ASSERT_TRUE(PumpUntil([&] { return !m_dlg->m_seen.bytes.empty(); }));
    Click(IDC_STOP);
    // The worker ends; its completion waits in the queue, unhandled.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_dlg->m_worker.m_running != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(m_dlg->m_worker.m_running, 0);
    ASSERT_EQ(m_dlg->m_seen.done, 0);
    const std::string bytesShown = Label(IDC_BYTES);

    Click(IDC_START);
    EXPECT_EQ(m_dlg->m_worker.m_running, 0) << "launched before the last run completed";
    EXPECT_TRUE(Enabled(IDC_START));
    EXPECT_FALSE(Enabled(IDC_STOP));
    EXPECT_EQ(Label(IDC_BYTES), bytesShown);

    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_seen.done == 1; }));
    EXPECT_TRUE(Enabled(IDC_START));
    EXPECT_FALSE(Enabled(IDC_STOP));
    EXPECT_FALSE(m_dlg->m_timerElapsed.IsRunning());

    // The next run is its own.
    m_dlg->m_seen = {};
    Click(IDC_START);
    EXPECT_EQ(m_dlg->m_worker.m_running, 1);
    EXPECT_FALSE(Enabled(IDC_START));
    EXPECT_TRUE(Enabled(IDC_STOP));
    EXPECT_TRUE(m_dlg->m_timerElapsed.IsRunning());
    EXPECT_EQ(Label(IDC_BYTES), "");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_seen.bytes.size() >= 2; }));
    EXPECT_EQ(m_dlg->m_seen.done, 0) << "handled while the run goes on";
    EXPECT_EQ(m_dlg->m_seen.bytes.front(), "32768");
    EXPECT_TRUE(m_dlg->m_timerElapsed.IsRunning());
    Click(IDC_STOP);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_seen.done == 1; }));
    EXPECT_EQ(m_dlg->m_worker.m_running, 0);
    EXPECT_EQ(Label(IDC_BYTES), m_dlg->m_seen.bytes.back());
    EXPECT_NE(Label(IDC_RATE), "");
    EXPECT_TRUE(Enabled(IDC_START));
    EXPECT_FALSE(Enabled(IDC_STOP));
    EXPECT_FALSE(m_dlg->m_timerElapsed.IsRunning());
}

// While a capacity test runs, Start does nothing at all: no box, no cleared statistics, no
// button changed (a disabled Start would stay so, and the Stop it enabled would stop the
// capacity test).
TEST_F(BenchPanelTest, StartWhileACapacityTestRunsDoesNothingVisible)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    CRecordingDlg& dlg = *m_dlg;
    dlg.LaunchOperation(
        [&dlg, released] {
            RunWorker(dlg.m_worker.Context(dlg.m_sink), WM_TEST_WRITTEN, [&] { released.wait(); });
        },
        WM_TEST_WRITTEN);
    ASSERT_EQ(dlg.m_worker.m_running, 1);
    WriteAll(Path("src"), Bytes(1000, 2));
    m_dlg->m_progressBench->SetValue(40);
    m_dlg->m_staticBytes->SetLabel("123");
    m_dlg->m_staticDiffOffset->SetLabel("Different at 7");
    const bool stopEnabled = Enabled(IDC_STOP);
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        // With a path, and without one (no "No temp file" either).
        for (const std::string& src : {Path("src"), std::string()}) {
            SCOPED_TRACE(src);
            SetPaths(src, "");
            Click(IDC_START);
            PumpPending();
            EXPECT_TRUE(Enabled(IDC_START));
            EXPECT_EQ(Enabled(IDC_STOP), stopEnabled);
            EXPECT_EQ(m_dlg->m_progressBench->GetValue(), 40);
            EXPECT_EQ(Label(IDC_BYTES), "123");
            EXPECT_EQ(Label(IDC_DIFF_OFFSET), "Different at 7");
            EXPECT_EQ(m_dlg->m_seen.done, 0);
        }
    }
    // The write's completion says what comes after a Copy, as for any write that ended.
    const auto end = [&] {
        release.set_value();
        ASSERT_TRUE(PumpUntil([&] { return dlg.m_worker.m_running == 0; }));
        PumpPending();
    };
    wxTEST_DIALOG(end(), CExpectMessageBox("Copy done. Unplug the drive, plug it back in, select "
                                           "it and press Compare.",
                                           "Message"));
    // Once that run has completed, Start runs, and clears the last difference.
    SetPaths(Path("src"), "");
    Click(IDC_START);
    EXPECT_EQ(Label(IDC_DIFF_OFFSET), "");
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_seen.done == 1; }));
    EXPECT_EQ(Label(IDC_BYTES), "1000");
}

TEST_F(BenchPanelTest, CopyOfAFileOntoItselfFailsAndLeavesItIntact)
{
    const std::string data = Bytes(50000, 7);
    WriteAll(Path("same"), data);
    // What the second open meets: the source, held open, admits no other opener.
    std::string message;
    {
        platform::CFile held;
        platform::CFileException error;
        ASSERT_TRUE(held.Open(Path("same"), platform::CFile::modeRead, &error));
        message =
            OpenFailure(Path("same"), platform::CFile::modeCreate | platform::CFile::modeWrite |
                                          platform::CFile::typeBinary);
    }
    Select(IDC_OP_COPY);
    SetPaths(Path("same"), Path("same"));
    wxTEST_DIALOG(StartAndFinish(), CExpectMessageBox(wxString::FromUTF8(message), "Error"));
    EXPECT_EQ(ReadAll<std::string>(Path("same")), data);
    EXPECT_TRUE(Enabled(IDC_START));
    EXPECT_EQ(m_dlg->m_worker.m_running, 0);
}

TEST_F(BenchPanelTest, BrowseDialogsFillTheEditOnlyWhenAFileIsChosen)
{
    WriteAll(Path("chosen"), std::string("x"));
    const wxString chosen = wxString::FromUTF8(Path("chosen"));
    struct Case {
        int radio;
        int button;
        long style;
        const char* defaultName;
    } const cases[] = {
        {IDC_OP_READ, IDC_SRC_BROWSE, kOpen, ""},
        {IDC_OP_WRITE, IDC_DST_BROWSE, kSave, "test.dat"},
        {IDC_OP_COPY, IDC_DST_BROWSE, kSave, "test.dat"},
        {IDC_OP_COMPARE, IDC_DST_BROWSE, kOpen, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button == IDC_SRC_BROWSE ? "Src" : c.defaultName);
        Select(c.radio);
        wxTextCtrl* edit = c.button == IDC_SRC_BROWSE ? m_dlg->m_editSrc : m_dlg->m_editDst;
        edit->ChangeValue("as typed");

        // A file chosen, then Cancel: the edit keeps its text, whatever the dialog held.
        wxTEST_DIALOG(Click(c.button),
                      CExpectFileDialog(c.style, c.defaultName, chosen, wxID_CANCEL));
        EXPECT_EQ(edit->GetValue().utf8_string(), "as typed");

        wxTEST_DIALOG(Click(c.button), CExpectFileDialog(c.style, c.defaultName, chosen, wxID_OK));
        EXPECT_EQ(edit->GetValue(), chosen) << edit->GetValue().utf8_string();
    }
}

TEST_F(BenchPanelTest, DstBrowseWithReadSelectedDoesNothing)
{
    Select(IDC_OP_READ);
    m_dlg->m_editDst->ChangeValue("as typed");
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        Click(IDC_DST_BROWSE);
    }
    EXPECT_EQ(m_dlg->m_editDst->GetValue().utf8_string(), "as typed");
}

TEST_F(BenchPanelTest, EachTickShowsTheElapsedSeconds)
{
    struct Case {
        uint32_t before;
        const char* text;
    } const cases[] = {
        {0, "00:00:01"},
        {3724, "01:02:05"},
        {99 * 3600 + 3599, "100:00:00"},
    };
    for (const Case& c : cases) {
        m_dlg->m_elapsedSeconds = c.before;
        m_dlg->OnElapsedTick();
        EXPECT_EQ(m_dlg->m_elapsedSeconds, c.before + 1);
        EXPECT_EQ(Label(IDC_TIME), c.text);
    }
}

TEST_F(BenchPanelTest, CompletionShowsRateOfTheBytesMovedAndTheTime)
{
    struct Case {
        const char* what;
        uint32_t totalBytes;               // the size the run set out to move
        std::vector<int64_t> bytesPosted;  // WM_BENCH_BYTES of the run
        double us;
        uint32_t elapsedSeconds;
        const char* rate;  // 1012 afterwards
        const char* time;  // 1011 afterwards
    } const cases[] = {
        {"100 MB in 2 s",
         kBenchWriteSize,
         {52428800, kBenchWriteSize},
         2000000,
         2,
         "51200",
         "00:00:02"},
        // Stopped or ended at a difference after one block: the rate of that block alone.
        {"one block of 100 MB", kBenchWriteSize, {32768}, 2000000, 2, "16", "00:00:02"},
        {"5.4 s", 0, {kBenchWriteSize}, 5400000, 5, "18962", "00:00:05"},
        {"within the first second", 0, {65536}, 1234.9, 0, "51826", "00:00:00 (  1234 us)"},
        // No time measured: the rate keeps its old text.
        {"zero time", 0, {65536}, 0.0, 0, "old", "00:00:00 (     0 us)"},
        // Files past 2 and 4 GiB: the bytes neither turn negative nor wrap on the way.
        {"6 GiB in 3 s", 0, {3221225472ll, 6442450944ll}, 3000000, 3, "2097152", "00:00:03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_dlg->m_staticRate->SetLabel("old");
        m_dlg->m_bench.m_totalBytes = c.totalBytes;
        // As a launch leaves the panel, with the ticks of the seconds counted so far.
        m_dlg->FindWindow(IDC_START)->Disable();
        m_dlg->FindWindow(IDC_STOP)->Enable();
        m_dlg->m_timerElapsed.Start(1000);
        m_dlg->m_elapsedSeconds = 0;
        m_dlg->m_staticTime->SetLabel("00:00:00");
        for (uint32_t s = 0; s < c.elapsedSeconds; ++s) m_dlg->OnElapsedTick();
        m_dlg->m_stopwatch.CopyFrom(CFixedStopwatch(c.us));

        const int before = m_dlg->m_seen.done;
        for (int64_t bytes : c.bytesPosted) m_dlg->m_sink.Post(WM_BENCH_BYTES, bytes);
        m_dlg->m_sink.Post(WM_BENCH_DONE, 0);
        ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_seen.done > before; }));

        EXPECT_EQ(Label(IDC_BYTES), std::to_string(c.bytesPosted.back()));
        EXPECT_EQ(Label(IDC_RATE), c.rate);
        EXPECT_EQ(Label(IDC_TIME), c.time);
        EXPECT_TRUE(Enabled(IDC_START));
        EXPECT_FALSE(Enabled(IDC_STOP));
        EXPECT_FALSE(m_dlg->m_timerElapsed.IsRunning());
    }
}

TEST_F(BenchPanelTest, ACompletionWithANonZeroNumberIsIgnored)
{
    // 4 GiB is 0 in its low 32 bits: the whole number counts.
    for (const int64_t number : {int64_t{1}, int64_t{1} << 32}) {
        SCOPED_TRACE(number);
        const int before = m_dlg->m_seen.done;
        m_dlg->FindWindow(IDC_START)->Disable();
        m_dlg->FindWindow(IDC_STOP)->Enable();
        m_dlg->m_timerElapsed.Start(1000);
        m_dlg->m_staticRate->SetLabel("old");
        m_dlg->m_stopwatch.CopyFrom(CFixedStopwatch(1000));
        m_dlg->m_sink.Post(WM_BENCH_BYTES, 65536);
        m_dlg->m_sink.Post(WM_BENCH_DONE, number);
        ASSERT_TRUE(PumpUntil([&] { return m_dlg->m_seen.done == before + 1; }));
        EXPECT_FALSE(Enabled(IDC_START));
        EXPECT_TRUE(Enabled(IDC_STOP));
        EXPECT_TRUE(m_dlg->m_timerElapsed.IsRunning());
        EXPECT_EQ(Label(IDC_RATE), "old");
        m_dlg->m_timerElapsed.Stop();
    }
}

}  // namespace
