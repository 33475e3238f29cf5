// The main dialog's ties to the window system on Windows: the real system menu, the messages
// of the dialog's window procedure, and the module file of the running program.
#include "dialog/tallyvanedlg.h"

#include <windows.h>

#include <string>

#include "res/resource.h"

std::string RunningProgramPath()
{
    // Long paths: grow the buffer while the name is cut to its size.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return wxString(path).utf8_string();
}

void CTallyvaneDlg::WatchDeviceChanges()
{
    // Windows sends WM_DEVICECHANGE to every top-level window: MSWWindowProc takes it.
}

void CTallyvaneDlg::StopWatchingDeviceChanges()
{
    // Nothing runs beside the window: no message comes once it is destroyed.
}

void CTallyvaneDlg::AppendAboutToSystemMenu(const wxString& about)
{
    HMENU systemMenu = ::GetSystemMenu(static_cast<HWND>(GetHWND()), FALSE);
    if (systemMenu == nullptr) return;
    AppendMenuW(systemMenu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(systemMenu, MF_STRING, IDM_ABOUTBOX, about.wc_str());
}

void CTallyvaneDlg::AppendToSystemMenu(unsigned id, const wxString& label)
{
    HMENU systemMenu = ::GetSystemMenu(static_cast<HWND>(GetHWND()), FALSE);
    if (systemMenu == nullptr || label.empty()) return;
    AppendMenuW(systemMenu, MF_STRING, id, label.wc_str());
}

void CTallyvaneDlg::EnableSystemMenuItem(unsigned id, bool enable)
{
    HMENU systemMenu = ::GetSystemMenu(static_cast<HWND>(GetHWND()), FALSE);
    if (systemMenu == nullptr) return;
    EnableMenuItem(systemMenu, id, MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
}

void CTallyvaneDlg::AppendShowMapToSystemMenu(const wxString& label)
{
    HMENU systemMenu = ::GetSystemMenu(static_cast<HWND>(GetHWND()), FALSE);
    if (systemMenu == nullptr) return;
    const int count = GetMenuItemCount(systemMenu);
    // Just before "&About" when it ends the menu, after its separator.
    const bool aboutLast = count > 0 && GetMenuItemID(systemMenu, count - 1) == IDM_ABOUTBOX;
    InsertMenuW(systemMenu, aboutLast ? static_cast<UINT>(count - 1) : static_cast<UINT>(-1),
                MF_BYPOSITION | MF_STRING | MF_GRAYED, IDM_SHOWMAP, label.wc_str());
}

void CTallyvaneDlg::EnableShowMapInSystemMenu(bool enable)
{
    HMENU systemMenu = ::GetSystemMenu(static_cast<HWND>(GetHWND()), FALSE);
    if (systemMenu == nullptr) return;
    EnableMenuItem(systemMenu, IDM_SHOWMAP, MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED));
}

WXLRESULT CTallyvaneDlg::MSWWindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam)
{
    switch (message) {
    case WM_SYSCOMMAND:
        if (OnSysCommand(static_cast<unsigned>(wParam), static_cast<long>(lParam))) return 0;
        break;  // the system's own commands: move, close, minimise...
    case WM_DEVICECHANGE:
        return OnDeviceChange(static_cast<unsigned>(wParam), static_cast<uintptr_t>(lParam))
                   ? TRUE
                   : BROADCAST_QUERY_DENY;
    }
    return wxDialog::MSWWindowProc(message, wParam, lParam);
}
