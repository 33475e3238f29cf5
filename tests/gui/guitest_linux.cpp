// The GUI tests' helpers that look at GTK itself.
#include <dlfcn.h>

#include <wx/msgdlg.h>

#include "tests/gui/guitest.h"

namespace {

// GTK's headers are not part of the build: the few functions the tests need are looked up in
// the GTK library that wx has loaded.
template <class F>
F* Gtk(const char* name)
{
    return reinterpret_cast<F*>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

CRealBoxHook::CRealBoxHook()
{
    m_poll.Bind(wxEVT_TIMER, &CRealBoxHook::OnPoll, this);
    Register();
}

int CRealBoxHook::Enter(wxDialog* dialog)
{
    auto* box = dynamic_cast<wxMessageDialog*>(dialog);
    m_message = box ? box->GetMessage() : wxString();
    m_box = dialog;  // GTK's box itself is only made as it opens
    m_mapped = {};
    m_poll.Start(10);
    return wxID_NONE;  // the box runs for real
}

void CRealBoxHook::OnPoll(wxTimerEvent&)
{
    void* const box = m_box->GetHandle();
    if (!box || !Gtk<int(void*)>("gtk_widget_get_mapped")(box)) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_mapped == std::chrono::steady_clock::time_point{}) m_mapped = now;
    const char* title = Gtk<const char*(void*)>("gtk_window_get_title")(box);
    // A title may follow the mapping by a turn of the box's loop; a second is ample.
    if ((!title || !*title) && now - m_mapped < std::chrono::seconds(1)) return;
    m_poll.Stop();
    ++m_boxes;
    m_title = wxString::FromUTF8(title ? title : "");
    m_width = Gtk<int(void*)>("gtk_widget_get_allocated_width")(box);
    Gtk<void(void*, int)>("gtk_dialog_response")(box, -5);  // GTK_RESPONSE_OK
}

