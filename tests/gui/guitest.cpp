#include "tests/gui/guitest.h"

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/msgdlg.h>

#include <filesystem>
#include <random>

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

int CExpectQuestion::OnInvoked(wxMessageDialog* dialog) const
{
    EXPECT_EQ(dialog->GetMessage(), m_message);
    EXPECT_EQ(dialog->GetCaption(), m_caption);
    const long style = dialog->GetMessageDialogStyle();
    EXPECT_EQ(style & (wxOK | wxYES_NO | wxCANCEL | wxHELP), wxYES_NO) << "Yes and No only";
    EXPECT_TRUE(style & wxNO_DEFAULT) << "No is the default";
    return m_answer;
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

std::string MakeTempFolder(const std::string& prefix)
{
    std::random_device random;
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    for (;;) {
        const std::filesystem::path path = folder / (prefix + "." + std::to_string(random()));
        if (std::filesystem::create_directory(path)) return path.string();
    }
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

std::vector<std::string> ChoiceItems(const wxChoice& combo)
{
    std::vector<std::string> items;
    for (const wxString& item : combo.GetStrings()) items.push_back(item.utf8_string());
    return items;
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

bool CFakeDriveSystem::IsSystemDrive(const std::string& rootPath)
{
    const Drive* drive = rootPath.size() == 3 ? Find(rootPath) : nullptr;
    return drive && drive->system;
}
