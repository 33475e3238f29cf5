// The drive list's open list on GTK: below the control with every drive in it, as a Windows
// drop-down opens, not with the selected drive over the control and the list shrunk, down to one
// item between scroll arrows, to the room left above it.
#include <dlfcn.h>

#include <wx/choice.h>

#include <string>

#include "tests/gui/guitest.h"

namespace {

// GTK's headers are not part of the tests' build: its functions are looked up in the library
// wx has loaded.
template <class F>
F* Gtk(const char* name)
{
    return reinterpret_cast<F*>(dlsym(RTLD_DEFAULT, name));
}

struct GListNode {
    void* data;
    GListNode* next;
    GListNode* prev;
};

bool IsA(void* instance, const char* typeName)
{
    const unsigned long type = Gtk<unsigned long(const char*)>("g_type_from_name")(typeName);
    return type != 0 &&
           Gtk<int(void*, unsigned long)>("g_type_check_instance_is_a")(instance, type);
}

// The open list: the mapped window holding a GtkMenu; null when none is open.
void* OpenListWindow()
{
    GListNode* windows = Gtk<GListNode*()>("gtk_window_list_toplevels")();
    void* found = nullptr;
    for (GListNode* node = windows; node && !found; node = node->next) {
        if (!Gtk<int(void*)>("gtk_widget_get_mapped")(node->data)) continue;
        void* child = Gtk<void*(void*)>("gtk_bin_get_child")(node->data);
        if (child && IsA(child, "GtkMenu")) found = node->data;
    }
    Gtk<void(GListNode*)>("g_list_free")(windows);
    return found;
}

using DropListTest = CMainDialogFixture<>;

// The window at the top of the screen with the last of seven drives selected: placed over the
// control, that item's list would need the room above the window, which there is none of.
TEST_F(DropListTest, TheOpenListDropsBelowTheControlWithEveryDrive)
{
    for (char letter = 'D'; letter <= 'J'; ++letter) {
        m_drives.m_drives[letter] = {platform::DRIVE_REMOVABLE,       1 << 20, 1 << 21, 1 << 20,
                                     std::string("/media/") + letter, 0};
    }
    ASSERT_NO_FATAL_FAILURE(Open());
    wxChoice& list = *m_dlg->m_comboDrive;
    ASSERT_EQ(list.GetCount(), 7u);
    SelectDrive(*m_dlg, 6);
    m_dlg->Move(m_dlg->GetPosition().x, 0);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->GetScreenPosition().y == 0; }));

    Gtk<void(void*)>("gtk_combo_box_popup")(list.GetHandle());
    ASSERT_TRUE(PumpUntil([] { return OpenListWindow() != nullptr; }));
    // Placed and sized once GTK has laid it out.
    int x = 0, y = 0, height = 0, natural = 0;
    PumpUntil(
        [&] {
            void* window = OpenListWindow();
            if (!window) return false;
            void* menu = Gtk<void*(void*)>("gtk_bin_get_child")(window);
            int minimum = 0;
            Gtk<void(void*, int*, int*)>("gtk_widget_get_preferred_height")(menu, &minimum,
                                                                            &natural);
            height = Gtk<int(void*)>("gtk_widget_get_allocated_height")(menu);
            Gtk<int(void*, int*, int*)>("gdk_window_get_origin")(
                Gtk<void*(void*)>("gtk_widget_get_window")(window), &x, &y);
            return height >= natural && natural > 0 && y > 0;
        },
        2000);
    Gtk<void(void*)>("gtk_combo_box_popdown")(list.GetHandle());
    EXPECT_GE(y, list.GetScreenRect().GetBottom()) << "the list opens below the control";
    EXPECT_GT(natural, 0);
    EXPECT_GE(height, natural) << "every drive shown, no scroll arrows";
}

}  // namespace
