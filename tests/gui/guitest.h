// Shared helpers of the GUI tests: the modal-dialog hook behind wxTEST_DIALOG, event pumping
// with a timeout, a closer for real modal dialogs, and the fixture that opens and closes the
// main dialog over drives the test decides.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/timer.h>

class wxChoice;

#include "dialog/tallyvanedlg.h"
#include "platform/drives.h"
#include "tests/support/fakedrives.h"

// The GUI tests' drives are made up (tests/support).
using testsupport::CFakeDriveSystem;

// Unexpected or missing dialogs inside wxTEST_DIALOG are test failures, and an unexpected
// dialog is answered with Cancel instead of opening for real (which would hang the test).
// The main dialog itself is the one under test: it runs for real. Constructed on its own,
// with no expectations, it is a guard that fails the test on any dialog in its scope:
//     CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
class CGuiTestModalHook;
#define wxTEST_DIALOG_HOOK_CLASS CGuiTestModalHook
#include <wx/testing.h>

class CGuiTestModalHook : public wxTestingModalHook {
public:
    CGuiTestModalHook(const char* file, int line, const char* func)
        : wxTestingModalHook(file, line, func)
    {}

protected:
    int Enter(wxDialog* dialog) override;
    void ReportFailure(const wxString& message) override { ADD_FAILURE() << message.utf8_string(); }
};

// The speed line under "Compare OK", whose figures each run measures anew: an expected box
// text that holds kAnySpeedLine there matches a box with any figures in it.
inline const std::string kAnySpeedLine = "Average speed: (any figures)";
// message with its speed line, if it has one, put as kAnySpeedLine.
std::string WithAnySpeed(const std::string& message);

// A message box with this text and caption, an OK button only; answered with OK. A speed line
// matches kAnySpeedLine. Given `extra`, the box has that button beside OK (ShowMessageBoxWith),
// and is answered with it when pressExtra holds.
class CExpectMessageBox : public wxExpectModalBase<wxMessageDialog, CExpectMessageBox> {
public:
    CExpectMessageBox(wxString message, wxString caption, wxString extra = wxString(),
                      bool pressExtra = false)
        : m_message(std::move(message)),
          m_caption(std::move(caption)),
          m_extra(std::move(extra)),
          m_pressExtra(pressExtra)
    {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override;
    wxString GetDefaultDescription() const override
    {
        return "message box \"" + m_message + "\" captioned \"" + m_caption + "\"" +
               (m_extra.empty() ? wxString() : " with \"" + m_extra + "\"");
    }

private:
    wxString m_message;
    wxString m_caption;
    wxString m_extra;
    bool m_pressExtra;
};

// The verdict box of a run that has a map: OK and "Show map".
inline const wxString kShowMap = "Show map";
inline CExpectMessageBox CExpectMapBox(wxString message, wxString caption,
                                       bool pressShowMap = false)
{
    return CExpectMessageBox(std::move(message), std::move(caption), kShowMap, pressShowMap);
}

// Expects a question box (AskYesNo) with this text and caption, Yes and No with No the default,
// and answers it with `answer` (wxID_YES or wxID_NO).
class CExpectQuestion : public wxExpectModalBase<wxMessageDialog, CExpectQuestion> {
public:
    CExpectQuestion(wxString message, wxString caption, int answer)
        : m_message(std::move(message)), m_caption(std::move(caption)), m_answer(answer)
    {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override;
    wxString GetDefaultDescription() const override
    {
        return "question \"" + m_message + "\" captioned \"" + m_caption + "\"";
    }

private:
    wxString m_message;
    wxString m_caption;
    int m_answer;
};

#ifdef __WXGTK__
// While it lives, lets real message boxes open (no test hook answers them), reads the last one
// as GTK shows it (its width and the title of its window, which the window manager shows in the
// title bar) once it is on screen, and answers it with OK.
class CRealBoxHook : public wxModalDialogHook {
public:
    CRealBoxHook();
    ~CRealBoxHook() override { Unregister(); }

    int m_boxes = 0;  // boxes shown
    int m_width = 0;
    wxString m_title;
    wxString m_message;  // the text the program gave the box
    wxString m_focused;  // the label of the button that has the focus; empty for none

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog*) override {}

private:
    void OnPoll(wxTimerEvent&);

    wxTimer m_poll;
    wxDialog* m_box = nullptr;
    std::chrono::steady_clock::time_point m_mapped;  // when the box was first seen on screen
};

// The text of the tooltip GTK shows on screen now (the label of its mapped tooltip window);
// empty when none is shown.
std::string ShownToolTipText();
// The least height GTK needs to draw `window`'s widget whole; less than that is clipped.
int GtkMinimumHeight(wxWindow& window);
#endif

// Processes events (timers, queued events, CallAfter, idle) until done() holds or timeoutMs
// pass. Returns done()'s last value. Never sleeps: it waits in the event loop.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Processes the events that are due now.
void PumpPending();

// Shows `dialog` modeless, failing the test if any other dialog opens meanwhile, and pumps
// until it is on screen.
void ShowAndWait(wxDialog& dialog);
// Hides the dialog, handles what that queued and destroys it, which stops and joins a worker
// that still runs. Nothing to do when there is none.
template <class Dlg>
void HideAndDestroy(std::unique_ptr<Dlg>& dialog)
{
    if (!dialog) return;
    dialog->Hide();
    PumpPending();
    dialog.reset();
}

// The user's click on button `id` of `dialog`.
void Click(wxWindow& dialog, int id);
// The user picks item `index` of the dialog's drive list.
void SelectDrive(CTallyvaneDlg& dialog, int index);
// The items of a drop-down list, in list order.
std::vector<std::string> ChoiceItems(const wxChoice& combo);
// The whole text ("E: /mount/point") of item `index` of the dialog's drive list, which may
// show it shortened; empty when there is no such item.
std::string WholeDriveItem(const CTallyvaneDlg& dialog, int index);
// The index of the drive list's item of the drive mounted at `mountPoint`, or wxNOT_FOUND.
int DriveItemOf(const CTallyvaneDlg& dialog, const std::string& mountPoint);

// Ends real modal dialogs of type T: polls until one runs its modal loop, lets `inspect` look
// at it (or end it itself), then ends it with `result` if it still runs. Counts the dialogs it
// ended. If no such dialog appears within the timeout after the last one, it records a failure
// and ends any modal dialog it finds, so a test never hangs.
template <class T>
class CModalCloser : public wxEvtHandler {
public:
    explicit CModalCloser(std::function<void(T&)> inspect, int result = wxID_OK,
                          int timeoutMs = 5000)
        : m_inspect(std::move(inspect)), m_result(result), m_timeout(timeoutMs), m_timer(this)
    {
        Bind(wxEVT_TIMER, &CModalCloser::OnPoll, this);
        m_last = std::chrono::steady_clock::now();
        m_timer.Start(5);
    }
    ~CModalCloser() override { m_timer.Stop(); }

    int Count() const { return m_count; }

private:
    void OnPoll(wxTimerEvent&)
    {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<T*>(window);
            if (dialog && dialog->IsModal() && dialog->IsShown()) {
                m_inspect(*dialog);
                // A dialog `inspect` ended is hidden at once; wxMSW keeps it modal until its
                // loop has returned.
                if (dialog->IsModal() && dialog->IsShown()) dialog->EndModal(m_result);
                ++m_count;
                m_last = std::chrono::steady_clock::now();
                return;
            }
        }
        if (std::chrono::steady_clock::now() - m_last > m_timeout) {
            for (wxWindow* window : wxTopLevelWindows) {
                auto* dialog = dynamic_cast<wxDialog*>(window);
                if (dialog && dialog->IsModal()) {
                    ADD_FAILURE() << "a modal dialog other than the expected one stayed open";
                    dialog->EndModal(wxID_CANCEL);
                }
            }
            m_last = std::chrono::steady_clock::now();
        }
    }

    std::function<void(T&)> m_inspect;
    int m_result;
    std::chrono::milliseconds m_timeout;
    wxTimer m_timer;
    std::chrono::steady_clock::time_point m_last;
    int m_count = 0;
};

// Ends `dialog` with wxID_ABORT and fails the test if it is still modal after timeoutMs: a
// dialog that should have ended by itself does not hang the test.
class CModalWatchdog : public wxEvtHandler {
public:
    explicit CModalWatchdog(wxDialog& dialog, int timeoutMs = 5000)
        : m_dialog(dialog), m_timer(this)
    {
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            if (!m_dialog.IsModal()) return;
            ADD_FAILURE() << "the dialog did not end within the timeout";
            m_dialog.EndModal(wxID_ABORT);
        });
        m_timer.StartOnce(timeoutMs);
    }
    ~CModalWatchdog() override { m_timer.Stop(); }

private:
    wxDialog& m_dialog;
    wxTimer m_timer;
};

// The main dialog, or a test subclass Dlg of it, over fake drives: Open() makes and shows it,
// TearDown closes it if it is still open.
template <class Dlg = CTallyvaneDlg>
class CMainDialogFixture : public ::testing::Test {
protected:
    void Open()
    {
        m_dlg = std::make_unique<Dlg>(nullptr, &m_drives);
        ShowAndWait(*m_dlg);
    }
    void TearDown() override { HideAndDestroy(m_dlg); }

    CFakeDriveSystem m_drives;
    std::unique_ptr<Dlg> m_dlg;
};
