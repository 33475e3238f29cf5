// The main dialog's ties to the window system on Linux (GTK): the mount table for device
// changes, a context menu for the system menu that GTK does not let programs extend, and
// /proc for the program's own file.
#include <system_error>

#include "dialog/tallyvanedlg.h"
#include "res/resource.h"

std::string RunningProgramPath()
{
    return "/proc/self/exe";
}

void CTallyvaneDlg::WatchDeviceChanges()
{
    try {
        // Mounts and unmounts come on the watcher's thread: post them to ours.
        m_mountWatcher = std::make_unique<platform::CMountWatcher>("/proc/self/mountinfo", [this] {
            wxQueueEvent(this, new wxThreadEvent(wxEVT_THREAD, WM_DEVICECHANGE));
        });
    } catch (const std::system_error&) {
        // No mount table to watch (no /proc): the drive list is then only built at start.
    }
}

void CTallyvaneDlg::StopWatchingDeviceChanges()
{
    m_mountWatcher.reset();  // joins its thread: no post to this window after here
}

void CTallyvaneDlg::AppendAboutToSystemMenu(const wxString& about)
{
    // The context menu starts empty, so the separator that would part "&About" from the
    // window commands has nothing to part.
    m_systemMenu.Append(IDM_ABOUTBOX, about);
}

void CTallyvaneDlg::AppendToSystemMenu(unsigned id, const wxString& label)
{
    if (!label.empty()) m_systemMenu.Append(static_cast<int>(id), label);
}

void CTallyvaneDlg::EnableSystemMenuItem(unsigned id, bool enable)
{
    if (m_systemMenu.FindItem(static_cast<int>(id)) != nullptr) {
        m_systemMenu.Enable(static_cast<int>(id), enable);
    }
}

void CTallyvaneDlg::AppendShowMapToSystemMenu(const wxString& label)
{
    const size_t about = m_systemMenu.FindItem(IDM_ABOUTBOX) != nullptr
                             ? m_systemMenu.GetMenuItemCount() - 1
                             : m_systemMenu.GetMenuItemCount();
    m_systemMenu.Insert(about, IDM_SHOWMAP, label);
    m_systemMenu.Enable(IDM_SHOWMAP, false);
}

void CTallyvaneDlg::EnableShowMapInSystemMenu(bool enable)
{
    if (m_systemMenu.FindItem(IDM_SHOWMAP) != nullptr) {
        m_systemMenu.Enable(IDM_SHOWMAP, enable);
    }
}
