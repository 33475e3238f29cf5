// The verdict box of a run through the real dialog, recorded instead of shown.
#pragma once

#include <string>
#include <vector>

#include "tests/fakedrive/fakedrive.h"
#include "tests/gui/guitest.h"

namespace fakedrive {

// Any message box with an OK button only: records its text and caption, answers OK. A fake
// drive's verdict may come as a warning or as an error, so the test looks afterwards.
class CRecordMessageBox : public wxExpectModalBase<wxMessageDialog, CRecordMessageBox> {
public:
    explicit CRecordMessageBox(std::vector<MessageBoxSeen>* seen) : m_seen(seen) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        m_seen->push_back({dialog->GetMessage().utf8_string(), dialog->GetCaption().utf8_string()});
        const long buttons =
            dialog->GetMessageDialogStyle() & (wxOK | wxYES_NO | wxCANCEL | wxHELP);
        EXPECT_EQ(buttons, wxOK) << "an OK button only";
        return wxID_OK;
    }
    wxString GetDefaultDescription() const override { return "a message box"; }

private:
    std::vector<MessageBoxSeen>* m_seen;
};

}  // namespace fakedrive
