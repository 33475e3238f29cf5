#include "dialog/aboutdlg.h"

#include <wx/stattext.h>

#include "dialog/templatebuilder.h"
#include "res/resource.h"

namespace {

// The maker line, scrambled: 26 characters and the terminating zero.
constexpr uint8_t kTextKey = 0xA7;
constexpr uint8_t kScrambledMaker[27] = {
    0xEA, 0xC6, 0xC3, 0xC2, 0x87, 0xC5, 0xDE, 0x87, 0xD3, 0xCF, 0xC2, 0x87, 0xF3, 0xC6,
    0xCB, 0xCB, 0xDE, 0xD1, 0xC6, 0xC9, 0xC2, 0x87, 0xC4, 0xD5, 0xC2, 0xD0, 0xA7,
};

}  // namespace

void UnscrambleText(const uint8_t* in, uint8_t* out, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) out[i] = in[i] ^ kTextKey;
}

wxBEGIN_EVENT_TABLE(CAboutDlg, wxDialog)
    EVT_INIT_DIALOG(CAboutDlg::OnInitDialogEvent)
wxEND_EVENT_TABLE()

CAboutDlg::CAboutDlg()
{
    CreateDialogFromTemplate(*this, nullptr, *res::FindDialogTemplate(IDD_ABOUTBOX));
    // The OK button has the template's id 1, not wxID_OK: make it the one that ends the box.
    SetAffirmativeId(IDOK);
}

void CAboutDlg::DoDataExchange()
{
    m_staticCompany = wxStaticCast(FindWindow(IDC_COMPANY), wxStaticText);
}

bool CAboutDlg::OnInitDialog()
{
    DoDataExchange();
    uint8_t maker[sizeof kScrambledMaker];
    UnscrambleText(kScrambledMaker, maker, sizeof maker);
    m_staticCompany->SetLabel(wxString::FromUTF8(reinterpret_cast<const char*>(maker)));
    return true;
}

void CAboutDlg::OnInitDialogEvent(wxInitDialogEvent& event)
{
    OnInitDialog();
    // Centred over the window that owns the modal box: the main dialog.
    if (wxWindow* owner = GetParentForModalDialog()) {
        const wxRect area = owner->GetScreenRect();
        const wxSize size = GetSize();
        Move(area.x + (area.width - size.x) / 2, area.y + (area.height - size.y) / 2);
    } else {
        Centre();
    }
    event.Skip();
}
