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

std::string LabelText(void* widget);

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
    void* const focus = Gtk<void*(void*)>("gtk_window_get_focus")(box);
    m_focused = focus ? wxString::FromUTF8(LabelText(focus)) : wxString();
    Gtk<void(void*, int)>("gtk_dialog_response")(box, -5);  // GTK_RESPONSE_OK
}

namespace {

// A GList node, as GLib lays it out.
struct GListNode {
    void* data;
    GListNode* next;
    GListNode* prev;
};

bool IsA(void* instance, const char* typeName)
{
    const auto typeFromName = Gtk<unsigned long(const char*)>("g_type_from_name");
    const auto isA = Gtk<int(void*, unsigned long)>("g_type_check_instance_is_a");
    const unsigned long type = typeFromName(typeName);
    return type != 0 && isA(instance, type);
}

// The text of the first GtkLabel under widget, depth first; empty when there is none.
std::string LabelText(void* widget)
{
    if (IsA(widget, "GtkLabel")) {
        const char* text = Gtk<const char*(void*)>("gtk_label_get_text")(widget);
        return text ? text : "";
    }
    if (!IsA(widget, "GtkContainer")) return "";
    GListNode* children = Gtk<GListNode*(void*)>("gtk_container_get_children")(widget);
    std::string text;
    for (GListNode* node = children; node && text.empty(); node = node->next) {
        text = LabelText(node->data);
    }
    Gtk<void(GListNode*)>("g_list_free")(children);
    return text;
}

}  // namespace

std::string ShownToolTipText()
{
    GListNode* windows = Gtk<GListNode*()>("gtk_window_list_toplevels")();
    std::string text;
    for (GListNode* node = windows; node && text.empty(); node = node->next) {
        if (IsA(node->data, "GtkTooltipWindow") &&
            Gtk<int(void*)>("gtk_widget_get_mapped")(node->data)) {
            text = LabelText(node->data);
        }
    }
    Gtk<void(GListNode*)>("g_list_free")(windows);
    return text;
}

int GtkMinimumHeight(wxWindow& window)
{
    int minimum = 0;
    int natural = 0;
    Gtk<void(void*, int*, int*)>("gtk_widget_get_preferred_height")(window.GetHandle(), &minimum,
                                                                    &natural);
    return minimum;
}
