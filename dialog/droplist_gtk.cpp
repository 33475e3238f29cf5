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
