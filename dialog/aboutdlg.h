// The About box, dialog template 100: the icon, the maker line and one line about the tool.
#pragma once

#include <cstdint>

#include <wx/dialog.h>

class wxStaticText;

// out[i] = in[i] XOR one constant byte, for i below count. in and out do not overlap.
void UnscrambleText(const uint8_t* in, uint8_t* out, uint32_t count);

class CAboutDlg : public wxDialog {
public:
    // Without a parent: the modal loop takes the active window (the main dialog) as owner.
    CAboutDlg();

    wxStaticText* m_staticCompany = nullptr;  // 1033, the maker line

private:
    void DoDataExchange();
    bool OnInitDialog();
    void OnInitDialogEvent(wxInitDialogEvent& event);

    wxDECLARE_EVENT_TABLE();
};
