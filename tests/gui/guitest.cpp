/*
 * These helpers let a test play the user of the main dialog and answer the message boxes it opens.
 * A box meets the modal hook first, which passes it to the next expectation; that one checks text,
 * caption and buttons and returns the answer, so nothing opens on screen. Clicks and selections
 * are sent as events straight to the control, and their handlers have run on return. The pumping
 * functions need an active event loop, which main() sets before the tests run.
 */
#include "tests/gui/guitest.h"

#include <regex>

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/msgdlg.h>

#include "dialog/tallyvanedlg.h"

int CGuiTestModalHook::Enter(wxDialog* dialog)
{
    // wxID_NONE lets the dialog open for real. Returning before the base class is asked keeps the
    // main dialog from using up an expectation.
    if (dynamic_cast<CTallyvaneDlg*>(dialog)) return wxID_NONE;
    const int result = wxTestingModalHook::Enter(dialog);
    return result == wxID_NONE ? wxID_CANCEL : result;
}

std::string WithAnySpeed(const std::string& message)
{
    static const std::regex speed(
        R"((^|\n)Average speed: (write \d+\.\d MB/s, )?read \d+\.\d MB/s\.(?=\n|$))");
    // "$1" puts back the line break the match took: "OK\nAverage speed: read 45.6 MB/s." becomes
    // "OK\n" plus kAnySpeedLine.
    return std::regex_replace(message, speed, "$1" + kAnySpeedLine);
}

int CExpectMessageBox::OnInvoked(wxMessageDialog* dialog) const
{
    // Only the box's text is normalised, so an expected text with real figures never matches a
    // speed line.
    EXPECT_EQ(WithAnySpeed(dialog->GetMessage().utf8_string()), m_message.utf8_string());
    EXPECT_EQ(dialog->GetCaption(), m_caption);
    const long buttons = dialog->GetMessageDialogStyle() & (wxOK | wxYES_NO | wxCANCEL | wxHELP);
    if (m_extra.empty()) {
        EXPECT_EQ(buttons, wxOK) << "an OK button only";
        return wxID_OK;
    }
    EXPECT_EQ(buttons, wxOK | wxHELP) << "OK and \"" << m_extra.utf8_string() << "\"";
    EXPECT_EQ(dialog->GetHelpLabel(), m_extra);
    return m_pressExtra ? wxID_HELP : wxID_OK;
}

int CExpectQuestion::OnInvoked(wxMessageDialog* dialog) const
{
    EXPECT_EQ(dialog->GetMessage(), m_message);
    EXPECT_EQ(dialog->GetCaption(), m_caption);
    const long style = dialog->GetMessageDialogStyle();
    EXPECT_EQ(style & (wxOK | wxYES_NO | wxCANCEL | wxHELP), wxYES_NO) << "Yes and No only";
    EXPECT_TRUE(style & wxNO_DEFAULT) << "No is the default";
    return m_answer;
}

void PumpPending()
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (loop->Pending()) loop->Dispatch();
    wxTheApp->ProcessPendingEvents();
    loop->ProcessIdle();
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (!done()) {
        // The condition gets a last look, as it may have come true since the loop's test.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        // Waits for the next event at most 10 ms, so timers due soon are not missed.
        loop->DispatchTimeout(10);
        wxTheApp->ProcessPendingEvents();
        loop->ProcessIdle();
    }
    return true;
}

void ShowAndWait(wxDialog& dialog)
{
    {
        // The hook guards Show() alone and is gone before the pumping starts.
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        dialog.Show();
    }
    ASSERT_TRUE(PumpUntil([&] { return dialog.IsShownOnScreen(); }));
}

void Click(wxWindow& dialog, int id)
{
    wxWindow* button = dialog.FindWindow(id);
    ASSERT_NE(button, nullptr) << "button " << id;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

void SelectDrive(CTallyvaneDlg& dialog, int index)
{
    wxChoice& combo = *dialog.m_comboDrive;
    // SetSelection sends no event, so the choice event is made by hand.
    combo.SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, combo.GetId());
    event.SetEventObject(&combo);
    event.SetInt(index);
    event.SetString(combo.GetString(index));
    combo.ProcessWindowEvent(event);
}

std::vector<std::string> ChoiceItems(const wxChoice& combo)
{
    std::vector<std::string> items;
    for (const wxString& item : combo.GetStrings()) items.push_back(item.utf8_string());
    return items;
}

std::string WholeDriveItem(const CTallyvaneDlg& dialog, int index)
{
    const wxChoice& combo = *dialog.m_comboDrive;
    if (index < 0 || static_cast<unsigned>(index) >= combo.GetCount()) return {};
    for (const wxString& item : dialog.m_fullDriveItems) {
        // Items are paired by drive letter, since the two lists may differ in order.
        if (item[0] == combo.GetString(index)[0]) return item.utf8_string();
    }
    return {};
}

int DriveItemOf(const CTallyvaneDlg& dialog, const std::string& mountPoint)
{
    for (unsigned i = 0; i < dialog.m_comboDrive->GetCount(); ++i) {
        const std::string item = WholeDriveItem(dialog, static_cast<int>(i));
        // "E: /media/stick" gives "/media/stick" from position 3; shorter items have no mount
        // point.
        if (item.size() > 3 && item.substr(3) == mountPoint) return static_cast<int>(i);
    }
    return wxNOT_FOUND;
}
