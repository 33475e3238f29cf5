#include "dialog/messagebox.h"

#include <wx/msgdlg.h>

#include "dialog/windowtext.h"

namespace {

int ShowBox(wxWindow* owner, const wxString& text, const wxString& caption, long style)
{
    wxMessageDialog box(owner, WrappableText(text), caption, style | wxICON_NONE | wxCENTRE);
#ifdef __WXGTK__
    // wxGTK leaves the native box's title unset when the caption equals its own default
    // caption, "Message", so the box would open under an empty title bar. The GTK box only
    // exists inside ShowModal: its title is given at the first idle turn of the box's loop.
    // (The message dialog's own SetTitle only stores the caption.) A box that a modal hook
    // answered never exists, and then there is nothing to title.
    box.CallAfter([&box, caption] {
        if (box.GetHandle()) box.wxTopLevelWindow::SetTitle(caption);
    });
#endif
    return box.ShowModal();
}

}  // namespace

void ShowMessageBox(wxWindow* owner, const wxString& text, const wxString& caption)
{
    ShowBox(owner, text, caption, wxOK);
}

bool AskYesNo(wxWindow* owner, const wxString& text, const wxString& caption)
{
    return ShowBox(owner, text, caption, wxYES_NO | wxNO_DEFAULT) == wxID_YES;
}
