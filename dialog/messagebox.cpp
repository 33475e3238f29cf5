#include "dialog/messagebox.h"

#include <wx/msgdlg.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

#include "dialog/windowtext.h"

namespace {

#ifdef __WXGTK__
// GTK gives the focus to the first button of the box, which is the extra one (GTK puts it
// first, apart from the others): Enter would press it. OK takes the focus and the default.
void FocusOk(GtkWidget* box)
{
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    if (ok == nullptr) return;
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    gtk_widget_grab_focus(ok);
}
#endif

int ShowBox(wxWindow* owner, const wxString& text, const wxString& caption, long style,
            const wxString& extra = wxString())
{
    wxMessageDialog box(owner, WrappableText(text), caption, style | wxICON_NONE | wxCENTRE);
    if (style & wxHELP) {
        box.SetHelpLabel(extra);
    }
#ifdef __WXGTK__
    // wxGTK leaves the native box's title unset when the caption equals its own default
    // caption, "Message", so the box would open under an empty title bar. The GTK box only
    // exists inside ShowModal: its title is given at the first idle turn of the box's loop.
    // (The message dialog's own SetTitle only stores the caption.) A box that a modal hook
    // answered never exists, and then there is nothing to title.
    box.CallAfter([&box, caption, style] {
        if (!box.GetHandle()) return;
        box.wxTopLevelWindow::SetTitle(caption);
        if (style & wxHELP) FocusOk(box.GetHandle());
    });
#endif
    return box.ShowModal();
}

}  // namespace

void ShowMessageBox(wxWindow* owner, const wxString& text, const wxString& caption)
{
    ShowBox(owner, text, caption, wxOK);
}

bool ShowMessageBoxWith(wxWindow* owner, const wxString& text, const wxString& caption,
                        const wxString& extra)
{
    // The extra button is the box's Help button under another label: each system's box has
    // one beside OK, and Esc never answers with it (it answers Cancel, or OK on Windows).
    return ShowBox(owner, text, caption, wxOK | wxHELP, extra) == wxID_HELP;
}

bool AskYesNo(wxWindow* owner, const wxString& text, const wxString& caption)
{
    return ShowBox(owner, text, caption, wxYES_NO | wxNO_DEFAULT) == wxID_YES;
}
