// The run control, shared by the capacity test and the benchmark: launching one worker at a
// time, Start and Stop for a run going or none, the elapsed timer's start and stop, asking a
// run to stop, and the completion handshake with the error a failed worker leaves for it. The
// panels call in here; nothing here calls a panel.
#include <wx/stattext.h>

#include <system_error>

#include "dialog/messagebox.h"
#include "dialog/tallyvanedlg.h"
#include "res/resource.h"

bool CTallyvaneDlg::IsWorkerBusy() const
{
    // A worker clears its running flag after posting its completion: until that completion has
    // been handled, a new run would have its thread joined, its timer killed and its buttons
    // reset by the old run's handler.
    return m_worker.m_running != 0 || m_completionPending;
}

void CTallyvaneDlg::LaunchOperation(std::function<void()> worker, WorkerMessage completion)
{
    if (IsWorkerBusy()) {
        // One worker at a time, and a finished one counts until its completion is handled.
        return;
    }
    // The command has disabled its controls, the pressed button among them. GTK then leaves
    // no window with the focus, and no key, Esc included, would reach the dialog during the
    // run: the focus goes back where it stood at start-up.
    if (FindFocus() == nullptr) {
        FocusFirstTabStop();
    }
    m_worker.ClearStopRequest();
    m_completionPending = true;
    m_elapsedSeconds = 0;
    m_stopwatch.Start(true);
    m_timerElapsed.Start(1000);
    try {
        m_worker.Launch(std::move(worker));
    } catch (const std::system_error& e) {
        // The command has disabled its controls; only the completion enables them again.
        m_sink.PostText(WM_WORKER_ERROR, std::string("Cannot start the operation: ") + e.what());
        m_sink.Post(completion, 0);
    }
}

void CTallyvaneDlg::EndOperation()
{
    m_worker.Join();
    m_completionPending = false;
    // The clock counts the run just ended, a capacity test's as well; it must not tick on
    // until some later benchmark ends.
    m_timerElapsed.Stop();
    ShowRunButtons(false);
    if (m_closeAfterRun) {
        // After the completion handler that called this has run: it then finds the dialog
        // closing and shows nothing.
        CallAfter([this] { Close(); });
    }
}

void CTallyvaneDlg::ShowRunButtons(bool running)
{
    FindWindow(IDC_START)->Enable(!running);
    FindWindow(IDC_STOP)->Enable(running);
}

void CTallyvaneDlg::OnStop(wxCommandEvent& /*event*/)
{
    ShowRunButtons(false);
    m_worker.RequestStop();
}

void CTallyvaneDlg::OnWorkerError(wxThreadEvent& event)
{
    // Shown by the completion handler that follows: the worker is still ending here, and a
    // box shown now would run a nested loop that handles the completion underneath it.
    m_strWorkerError = event.GetString();
    m_workerFailed = true;
}

bool CTallyvaneDlg::ShowPendingWorkerError()
{
    // The flag, not the text, says whether the run failed: whatever the text, the run's
    // result must not be shown.
    if (!m_workerFailed) {
        return false;
    }
    // Forgotten before the box runs its own loop, so nothing shows it twice.
    const wxString text = m_strWorkerError;
    m_strWorkerError.clear();
    m_workerFailed = false;
    // A closing dialog shows nothing: the run failed because the user closed it.
    if (IsShown() && !m_closeAfterRun) {
        ShowMessageBox(this, text, "Error");
    }
    return true;
}

void CTallyvaneDlg::OnClose(wxCloseEvent& event)
{
    // A worker still running would go on using the dialog's members and posting to it. It
    // stops at its next block boundary (a block once begun is finished, and a stopped test
    // file still closes with its header), which on a slow or hung stick can take long: the
    // window keeps answering meanwhile and closes from the run's completion (EndOperation).
    if (IsWorkerBusy() && event.CanVeto()) {
        m_closeAfterRun = true;
        RequestRunStop();
        event.Veto();
        return;
    }
    // A close that cannot wait (the program is ending) waits for the worker here.
    m_worker.StopAndJoin();
    event.Skip();  // the default handling ends the dialog
}

void CTallyvaneDlg::RequestRunStop()
{
    if (m_worker.m_running == 0) {
        return;  // finished already: its completion is on its way
    }
    m_worker.RequestStop();
    m_staticStatus->SetLabel(wxString::FromUTF8("Stopping\u2026"));
}
