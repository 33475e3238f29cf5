// The verdict box of a run through the real dialog, recorded instead of shown.
#pragma once

#include <string>
#include <vector>

#include "dialog/tallyvanedlg.h"
#include "tests/fakedrive/fakedrive.h"
#include "tests/gui/guitest.h"

namespace fakedrive {

// The box after a Copy that wrote its whole set: the next step, not a verdict.
inline const MessageBoxSeen kCopyDoneBox{
    "Copy done. Unplug the drive, plug it back in, select it and press Compare.", "Message", ""};
inline bool IsCopyDoneBox(const MessageBoxSeen& box)
{
    return box.message == kCopyDoneBox.message && box.caption == kCopyDoneBox.caption;
}

// Any message box with an OK button, and perhaps one more beside it (a verdict's "Show map"):
// records its text, caption and extra button, answers OK. A fake drive's verdict may come as a
// warning or as an error, so the test looks afterwards.
class CRecordMessageBox : public wxExpectModalBase<wxMessageDialog, CRecordMessageBox> {
public:
    explicit CRecordMessageBox(std::vector<MessageBoxSeen>* seen) : m_seen(seen) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        const long buttons =
            dialog->GetMessageDialogStyle() & (wxOK | wxYES_NO | wxCANCEL | wxHELP);
        EXPECT_TRUE(buttons == wxOK || buttons == (wxOK | wxHELP)) << "OK, and one more at most";
        m_seen->push_back({dialog->GetMessage().utf8_string(), dialog->GetCaption().utf8_string(),
                           buttons & wxHELP ? dialog->GetHelpLabel().utf8_string() : ""});
        return wxID_OK;
    }
    wxString GetDefaultDescription() const override { return "a message box"; }

private:
    std::vector<MessageBoxSeen>* m_seen;
};

// While it lives, every message box is recorded and answered with OK instead of being shown;
// any other modal dialog fails the test (and is answered with Cancel). For a run that may or
// may not end with a box: Copy gives a fake's verdict at once when its samples proved a loss.
class CRecordAnyBoxes : public wxModalDialogHook {
public:
    explicit CRecordAnyBoxes(std::vector<MessageBoxSeen>* seen) : m_seen(seen) { Register(); }
    ~CRecordAnyBoxes() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        if (dynamic_cast<CTallyvaneDlg*>(dialog)) return wxID_NONE;  // the window under test
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            const bool extra = (box->GetMessageDialogStyle() & wxHELP) != 0;
            m_seen->push_back({box->GetMessage().utf8_string(), box->GetCaption().utf8_string(),
                               extra ? box->GetHelpLabel().utf8_string() : ""});
            return wxID_OK;
        }
        ADD_FAILURE() << "a dialog other than a message box: " << dialog->GetTitle().utf8_string();
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}

private:
    std::vector<MessageBoxSeen>* m_seen;
};

}  // namespace fakedrive
