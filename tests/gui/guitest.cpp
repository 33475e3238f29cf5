#include "tests/gui/guitest.h"

#include <dlfcn.h>

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/msgdlg.h>

#include "dialog/tallyvanedlg.h"

int CGuiTestModalHook::Enter(wxDialog* dialog)
{
    if (dynamic_cast<CTallyvaneDlg*>(dialog)) return wxID_NONE;
    const int result = wxTestingModalHook::Enter(dialog);
    return result == wxID_NONE ? wxID_CANCEL : result;
}

int CExpectMessageBox::OnInvoked(wxMessageDialog* dialog) const
{
    EXPECT_EQ(dialog->GetMessage(), m_message);
    EXPECT_EQ(dialog->GetCaption(), m_caption);
    const long buttons = dialog->GetMessageDialogStyle() & (wxOK | wxYES_NO | wxCANCEL | wxHELP);
    EXPECT_EQ(buttons, wxOK) << "an OK button only";
    return wxID_OK;
}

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

void PumpPending()
{
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (loop->Pending()) loop->Dispatch();
    wxTheApp->ProcessPendingEvents();
    loop->ProcessIdle();
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        // Waits for the next event at most 10 ms, so timers due soon are not missed.
        loop->DispatchTimeout(10);
        wxTheApp->ProcessPendingEvents();
        loop->ProcessIdle();
    }
    return true;
}

void ShowAndWait(wxDialog& dialog)
{
    {
        CGuiTestModalHook noDialogs(__FILE__, __LINE__, __func__);
        dialog.Show();
    }
    ASSERT_TRUE(PumpUntil([&] { return dialog.IsShownOnScreen(); }));
}

void Click(wxWindow& dialog, int id)
{
    wxWindow* button = dialog.FindWindow(id);
    ASSERT_NE(button, nullptr) << "button " << id;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

void SelectDrive(CTallyvaneDlg& dialog, int index)
{
    wxChoice& combo = *dialog.m_comboDrive;
    combo.SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, combo.GetId());
    event.SetEventObject(&combo);
    event.SetInt(index);
    event.SetString(combo.GetString(index));
    combo.ProcessWindowEvent(event);
}

std::string WholeDriveItem(const CTallyvaneDlg& dialog, int index)
{
    const wxChoice& combo = *dialog.m_comboDrive;
    if (index < 0 || static_cast<unsigned>(index) >= combo.GetCount()) return {};
    for (const wxString& item : dialog.m_fullDriveItems) {
        if (item[0] == combo.GetString(index)[0]) return item.utf8_string();
    }
    return {};
}

int DriveItemOf(const CTallyvaneDlg& dialog, const std::string& mountPoint)
{
    for (unsigned i = 0; i < dialog.m_comboDrive->GetCount(); ++i) {
        const std::string item = WholeDriveItem(dialog, static_cast<int>(i));
        if (item.size() > 3 && item.substr(3) == mountPoint) return static_cast<int>(i);
    }
    return wxNOT_FOUND;
}

uint32_t CFakeDriveSystem::GetLogicalDrives()
{
    ++m_listQueries;
    uint32_t mask = 0;
    for (const auto& [letter, drive] : m_drives) mask |= 1u << (letter - 'A');
    return mask;
}

const CFakeDriveSystem::Drive* CFakeDriveSystem::Find(const std::string& path) const
{
    if (path.size() < 3 || path.compare(1, 2, ":\\") != 0) return nullptr;
    const auto it = m_drives.find(path[0]);
    return it == m_drives.end() ? nullptr : &it->second;
}

unsigned CFakeDriveSystem::GetDriveType(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    return drive ? drive->type : platform::DRIVE_NO_ROOT_DIR;
}

bool CFakeDriveSystem::GetDiskFreeSpaceEx(const std::string& rootPath, uint64_t* freeToCaller,
                                          uint64_t* totalBytes, uint64_t* totalFree,
                                          std::string* reason)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    if (reason) *reason = !drive ? "No such drive" : drive->spaceQueryFails ? "No medium found" : "";
    if (drive && drive->spaceQueryFails) drive = nullptr;
    *freeToCaller = drive ? drive->freeToCaller : 0;
    *totalBytes = drive ? drive->totalBytes : 0;
    *totalFree = drive ? drive->totalFree : 0;
    return drive != nullptr;
}

std::string CFakeDriveSystem::MapPath(const std::string& drivePath)
{
    const Drive* drive = Find(drivePath);
    return drive ? drive->mountPoint + "/" + drivePath.substr(3) : std::string();
}

std::string CFakeDriveSystem::MountPoint(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    return drive ? drive->mountPoint : std::string();
}

uint64_t CFakeDriveSystem::DeviceId(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    return drive ? drive->deviceId : 0;
}

std::string CFakeDriveSystem::VolumeLabel(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    return drive ? drive->label : std::string();
}

std::string CFakeDriveSystem::FileSystemType(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    return drive ? drive->fsType : std::string();
}
