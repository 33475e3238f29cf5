#include "dialog/droplist_gtk.h"

#include <gtk/gtk.h>
#include <wx/choice.h>

namespace {

constexpr const char* kStyleClass = "tallyvane-edit-line";

// One provider for the screen, loaded at the first list; lists carry the class it styles.
void InstallStyle()
{
    static bool installed = false;
    if (installed) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        provider,
        ".tallyvane-edit-line button.combo { padding-top: 0; padding-bottom: 0; min-height: 0; }",
        -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);  // the screen holds it
    installed = true;
}

}  // namespace

void FitDropListToEditLine(wxChoice& list)
{
    InstallStyle();
    gtk_style_context_add_class(gtk_widget_get_style_context(list.GetHandle()), kStyleClass);
}

void DropListBelow(wxChoice& list)
{
    // A wrap width turns GTK's placement of the open list from "selected item over the
    // control", which may shrink it to one item between scroll arrows near a screen edge, to
    // "below the control, above it when there is no room", with the room of that whole side.
    gtk_combo_box_set_wrap_width(GTK_COMBO_BOX(list.GetHandle()), 1);
}
