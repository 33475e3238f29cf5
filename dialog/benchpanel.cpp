// The file benchmark panel: the operation radios, the Src and Dst paths and their browse
// dialogs, Start and Stop, and the statistics the workers' messages fill in.
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>

#include "bench/benchstats.h"
#include "bench/benchworkers.h"
#include "dialog/messagebox.h"
#include "dialog/tallyvanedlg.h"
#include "res/resource.h"

uint8_t g_operation = OP_READ;

namespace {

// "*.*" matches every file on Windows, but GTK's chooser takes it literally and hides names
// without a dot (a raw image "disk", say): the pattern is "*", the label stays.
const char kAllFiles[] = "All Files (*.*)|*";

// A Read of a file in the page cache posts two messages per block, far more than a window can
// redraw: a handler touches its control only when what it shows changes.
void SetLabelIfChanged(wxWindow& control, const wxString& text)
{
    // GetLabel returns the stored text, without asking the toolkit.
    if (control.GetLabel() != text) control.SetLabel(text);
}

void SetGaugeIfChanged(wxGauge& gauge, int value)
{
    if (gauge.GetValue() != value) gauge.SetValue(value);
}

// The path in a path edit, whole (a job path is never cut); false after telling the user when
// the edit is empty.
bool ReadJobPath(wxWindow& dialog, const wxTextCtrl& edit, std::string& path)
{
    const wxString text = edit.GetValue();
    if (text.empty()) {
        ShowMessageBox(&dialog, "No temp file", "Warning");
        return false;
    }
    path = text.utf8_string();
    return true;
}

}  // namespace

void CTallyvaneDlg::UpdateFileControls()
{
    auto checked = [this](int id) {
        return wxStaticCast(FindWindow(id), wxRadioButton)->GetValue();
    };
    bool src;
    bool dst;
    if (checked(IDC_OP_READ)) {
        src = true;
        dst = false;
    } else if (checked(IDC_OP_WRITE)) {
        src = false;
        dst = true;
    } else if (checked(IDC_OP_COPY) || checked(IDC_OP_COMPARE)) {
        src = true;
        dst = true;
    } else {
        return;  // none checked: nothing changes
    }
    m_editSrc->Enable(src);
    m_btnSrcBrowse->Enable(src);
    m_editDst->Enable(dst);
    m_btnDstBrowse->Enable(dst);
}

void CTallyvaneDlg::OnOperationRead(wxCommandEvent& /*event*/)
{
    g_operation = OP_READ;
    UpdateFileControls();
}

void CTallyvaneDlg::OnOperationWrite(wxCommandEvent& /*event*/)
{
    g_operation = OP_WRITE;
    UpdateFileControls();
}

void CTallyvaneDlg::OnOperationCopy(wxCommandEvent& /*event*/)
{
    g_operation = OP_COPY;
    UpdateFileControls();
}

void CTallyvaneDlg::OnOperationCompare(wxCommandEvent& /*event*/)
{
    g_operation = OP_COMPARE;
    UpdateFileControls();
}

void CTallyvaneDlg::OnBrowseSrc(wxCommandEvent& /*event*/)
{
    wxFileDialog dialog(this, wxFileSelectorPromptStr, "", "", kAllFiles, wxFD_OPEN);
    // Cancel leaves the edit as it was, whatever name the dialog still holds.
    if (dialog.ShowModal() != wxID_OK || dialog.GetPath().empty()) return;
    m_strSrc = dialog.GetPath();
    m_editSrc->ChangeValue(m_strSrc);
}

void CTallyvaneDlg::OnBrowseDst(wxCommandEvent& /*event*/)
{
    long style;
    wxString defaultName;
    switch (g_operation) {
    case OP_WRITE:
    case OP_COPY:
        // The destination is truncated without a question of ours: the Save dialog asks
        // before an existing file is chosen through it.
        style = wxFD_SAVE | wxFD_OVERWRITE_PROMPT;
        defaultName = "test.dat";
        break;
    case OP_COMPARE:
        style = wxFD_OPEN;
        break;
    default:
        return;  // Read has no destination
    }
    wxFileDialog dialog(this, wxFileSelectorPromptStr, "", defaultName, kAllFiles, style);
    // A cancelled Save dialog may still hold "test.dat": Cancel must not make it the
    // destination.
    if (dialog.ShowModal() != wxID_OK || dialog.GetPath().empty()) return;
    m_strDst = dialog.GetPath();
    m_editDst->ChangeValue(m_strDst);
}

void CTallyvaneDlg::OnStart(wxCommandEvent& /*event*/)
{
    // While a capacity test runs, or a stopped run has not yet completed, Start does nothing
    // at all: a panel set up for a run that never starts would keep Start disabled, and its
    // Stop would stop the capacity test.
    if (IsWorkerBusy()) return;
    switch (g_operation) {
    case OP_READ:
        StartRead();
        break;
    case OP_WRITE:
        StartWrite();
        break;
    case OP_COPY:
        StartSrcDstRun(CopyWorker);
        break;
    case OP_COMPARE:
        StartSrcDstRun(CompareWorker);
        break;
    }
}

// The job paths are written on the worker's thread, the only one that reads them, before the
// worker opens its files: a Start that launches nothing (a worker still runs) then never
// changes them under the running worker.

void CTallyvaneDlg::StartRead()
{
    std::string src;
    if (!ReadJobPath(*this, *m_editSrc, src)) return;
    LaunchBenchRun([this, src] {
        m_bench.m_srcPath = src;
        ReadWorker(m_bench, m_worker.Context(m_sink));
    });
}

void CTallyvaneDlg::StartWrite()
{
    // Write creates the Dst edit's file through the first job path and file object.
    std::string dst;
    if (!ReadJobPath(*this, *m_editDst, dst)) return;
    LaunchBenchRun([this, dst] {
        m_bench.m_srcPath = dst;
        m_bench.m_writeSize = kBenchWriteSize;
        WriteWorker(m_bench, m_worker.Context(m_sink));
    });
}

void CTallyvaneDlg::StartSrcDstRun(void (*worker)(CBenchmark&, const CWorkerContext&))
{
    std::string src;
    std::string dst;
    if (!ReadJobPath(*this, *m_editSrc, src) || !ReadJobPath(*this, *m_editDst, dst)) return;
    LaunchBenchRun([this, src, dst, worker] {
        m_bench.m_srcPath = src;
        m_bench.m_dstPath = dst;
        worker(m_bench, m_worker.Context(m_sink));
    });
}

void CTallyvaneDlg::LaunchBenchRun(std::function<void()> worker)
{
    m_progressBench->SetValue(0);
    m_staticBytes->SetLabel("");
    // A Compare of equal files posts no difference: the last run's offset must not stand.
    m_staticDiffOffset->SetLabel("");
    ShowRunButtons(true);
    m_lastBenchBytes = 0;
    LaunchOperation(std::move(worker), WM_BENCH_DONE);
}

void CTallyvaneDlg::OnBenchBytes(wxThreadEvent& event)
{
    m_lastBenchBytes = static_cast<uint64_t>(PostedNumber(event));
    SetLabelIfChanged(*m_staticBytes,
                      wxString::Format("%llu", static_cast<unsigned long long>(m_lastBenchBytes)));
}

void CTallyvaneDlg::OnBenchPercent(wxThreadEvent& event)
{
    SetGaugeIfChanged(*m_progressBench, static_cast<int>(PostedNumber(event)));
}

void CTallyvaneDlg::OnBenchDiff(wxThreadEvent& event)
{
    // The event owns its copy of the text: nothing to free here.
    m_staticDiffOffset->SetLabel(event.GetString());
}

void CTallyvaneDlg::OnElapsedTick()
{
    ++m_elapsedSeconds;
    m_staticTime->SetLabel(FormatElapsed(m_elapsedSeconds));
}

void CTallyvaneDlg::OnBenchDone(wxThreadEvent& event)
{
    if (PostedNumber(event) != 0) return;
    EndOperation();
    m_stopwatch.Stop();
    const double us = m_stopwatch.ElapsedMicroseconds();
    if (m_workerFailed) {
        // A failed run has no rate: "0" would read as a measurement.
        m_staticRate->SetLabel("");
    } else if (const auto rate = TransferRateKBps(m_lastBenchBytes, us)) {
        // The bytes the run really moved: a run stopped early or ended at a difference is
        // not credited with the whole file.
        m_staticRate->SetLabel(std::to_string(*rate));
    }
    if (m_elapsedSeconds == 0) {
        // Ended before the first tick: the microseconds say more than "00:00:00".
        m_staticTime->SetLabel(FormatElapsedWithMicros(m_elapsedSeconds, us));
    }
    ShowPendingWorkerError();
}
