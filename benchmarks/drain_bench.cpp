// The window's drain: a benchmark Read of a file that sits in memory posts two messages per
// block far faster than a window redraws, so the events queue up behind the worker. This runs
// the real dialog (modal, as the program does), presses Start with "Read" on FILE, and
// measures how long after the worker's last message the completion has been handled, and how
// far the process's resident memory rose above its level at Start (the queue's peak).
//
//   drain_bench FILE [RUNS]     needs a display (xvfb-run); RUNS default 3
//
// Per run on stderr; on stdout "drain_ms", "worker_ms" (medians) and "peak_mb" (the largest
// rise of any run, MB = 1,048,576 bytes). If the dialog cannot run the Read, prints
// "unmeasured <reason>" and exits with 3.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "dialog/tallyvanedlg.h"
#include "worker/messages.h"
#include "res/resource.h"

namespace {

using Clock = std::chrono::steady_clock;

class CBenchApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            std::istringstream values(line.substr(field.size() + 1));
            long kb = 0;
            values >> kb;
            return kb;
        }
    }
    return 0;
}

double Milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct RunFigures {
    double workerMs;  // Start to the worker's end
    double drainMs;   // the worker's end to the handled completion
    double peakMb;    // resident memory's peak above its level at Start
};

class CDrainBench {
public:
    CDrainBench(CTallyvaneDlg& dlg, std::string path, unsigned long long fileSize, int runs)
        : m_dlg(dlg), m_path(std::move(path)), m_fileSize(fileSize), m_runs(runs)
    {
        m_dlg.Bind(wxEVT_THREAD, &CDrainBench::OnBenchDone, this, WM_BENCH_DONE);
    }
    ~CDrainBench() { JoinWatcher(); }

    // Called inside the dialog's modal loop.
    void StartRun()
    {
        m_dlg.m_editSrc->SetValue(m_path);
        auto* read = wxStaticCast(m_dlg.FindWindow(IDC_OP_READ), wxRadioButton);
        read->SetValue(true);
        wxCommandEvent readClick(wxEVT_RADIOBUTTON, IDC_OP_READ);
        readClick.SetEventObject(read);
        m_dlg.GetEventHandler()->ProcessEvent(readClick);

        // The peak since here: writing 5 to clear_refs resets VmHWM to the current RSS.
        std::ofstream("/proc/self/clear_refs") << "5";
        m_rssAtStart = StatusKb("VmRSS");
        m_workerEnd = 0;
        m_start = Clock::now();
        wxCommandEvent click(wxEVT_BUTTON, IDC_START);
        click.SetEventObject(m_dlg.FindWindow(IDC_START));
        m_dlg.GetEventHandler()->ProcessEvent(click);
        // Launch sets the running flag on this thread before it returns.
        if (m_dlg.m_worker.m_running == 0) {
            Fail("Start with Read launched no worker");
            return;
        }
        // The worker's last act follows its last message by a few instructions; polling
        // every 50 us keeps this thread off the two cores the worker and the window need.
        m_watcher = std::thread([this] {
            while (m_dlg.m_worker.m_running != 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            m_workerEnd = (Clock::now() - m_start).count();
        });
    }

    const std::vector<RunFigures>& Figures() const { return m_figures; }
    const std::string& Failure() const { return m_failure; }

private:
    void OnBenchDone(wxThreadEvent& event)
    {
        event.Skip();  // the dialog's own handler runs next; this stamps after it
        m_dlg.CallAfter([this] { RunHandled(); });
    }

    void RunHandled()
    {
        const Clock::time_point handled = Clock::now();
        const long peakKb = StatusKb("VmHWM");
        JoinWatcher();
        // A run that ended early (an error box, a wrong file) has no drain worth reporting.
        const wxString expected = wxString::Format("%llu", m_fileSize);
        if (m_dlg.m_staticBytes->GetLabel() != expected) {
            Fail("the Read ended at " + m_dlg.m_staticBytes->GetLabel().utf8_string() +
                 " bytes, not " + expected.utf8_string());
            return;
        }
        const Clock::time_point workerEnd = m_start + Clock::duration(m_workerEnd.load());
        // The completion may be handled before the worker's very last act is seen.
        m_figures.push_back({Milliseconds(workerEnd - m_start),
                             std::max(0.0, Milliseconds(handled - workerEnd)),
                             (peakKb - m_rssAtStart) / 1024.0});
        const RunFigures& f = m_figures.back();
        std::fprintf(stderr, "run %zu: worker %.0f ms, drain %.1f ms, peak +%.1f MB\n",
                     m_figures.size(), f.workerMs, f.drainMs, f.peakMb);
        if (static_cast<int>(m_figures.size()) < m_runs) {
            m_dlg.CallAfter([this] { StartRun(); });
        } else {
            m_dlg.EndModal(wxID_OK);
        }
    }

    void Fail(const std::string& reason)
    {
        m_failure = reason;
        m_dlg.EndModal(wxID_CANCEL);
    }

    void JoinWatcher()
    {
        if (m_watcher.joinable()) {
            m_watcher.join();
        }
    }

    CTallyvaneDlg& m_dlg;
    const std::string m_path;
    const unsigned long long m_fileSize;
    const int m_runs;
    std::vector<RunFigures> m_figures;
    std::string m_failure;
    long m_rssAtStart = 0;
    Clock::time_point m_start;
    std::atomic<Clock::rep> m_workerEnd{0};  // since m_start, written by the watcher
    std::thread m_watcher;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(CBenchApp);

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: drain_bench FILE [RUNS]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::error_code error;
    const auto fileSize = std::filesystem::file_size(path, error);
    if (error) {
        std::fprintf(stderr, "drain_bench: %s: %s\n", path.c_str(), error.message().c_str());
        return 2;
    }
    if (!wxEntryStart(argc, argv)) {
        std::printf("unmeasured no display (run under xvfb-run)\n");
        return 3;
    }
    int result = 3;
    if (wxTheApp->CallOnInit()) {
        std::vector<RunFigures> figures;
        std::string failure;
        {
            CTallyvaneDlg dlg(nullptr);
            CDrainBench bench(dlg, path, fileSize, runs);
            dlg.CallAfter([&bench] { bench.StartRun(); });
            // A run that never completes (a message box, a lost completion) must not hang
            // the benchmark script.
            wxTimer watchdog;
            watchdog.Bind(wxEVT_TIMER, [](wxTimerEvent&) {
                std::printf("unmeasured no completion within 120 s\n");
                std::fflush(stdout);
                std::_Exit(3);  // a worker may still use the dialog: nothing to tidy
            });
            watchdog.StartOnce(120000);
            dlg.ShowModal();
            watchdog.Stop();
            figures = bench.Figures();
            failure = bench.Failure();
        }
        if (!failure.empty()) {
            std::printf("unmeasured %s\n", failure.c_str());
        } else if (figures.empty()) {
            std::printf("unmeasured the dialog ended before any run\n");
        } else {
            std::vector<double> drains, workers;
            double peak = 0;
            for (const RunFigures& f : figures) {
                drains.push_back(f.drainMs);
                workers.push_back(f.workerMs);
                peak = std::max(peak, f.peakMb);
            }
            std::printf("drain_ms %.1f\nworker_ms %.0f\npeak_mb %.1f\n", Median(drains),
                        Median(workers), peak);
            result = 0;
        }
        wxTheApp->OnExit();
    }
    wxEntryCleanup();
    return result;
}
