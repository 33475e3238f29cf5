#include "app/tallyvaneapp.h"

#include <cstdio>
#include <cstdlib>

#include "dialog/tallyvanedlg.h"
#include "platform/errormode.h"

wxIMPLEMENT_APP_NO_MAIN(CTallyvaneApp);

bool CTallyvaneApp::InitInstance()
{
    CTallyvaneDlg dlg(nullptr);
    SetTopWindow(&dlg);
    // Whatever the result, the program ends; one that failed its self-check says so in its
    // exit status too, for whatever started it.
    m_exitCode = ExitCodeOfDialogResult(dlg.ShowModal());
    SetTopWindow(nullptr);
    return false;
}

bool CTallyvaneApp::OnInit()
{
    // wx would take a false OnInit for a failed start (exit status 255), while here it is
    // the normal end: OnInit succeeds, and OnRun, instead of a main loop, returns the status.
    // The base OnInit is not called: it would parse the command line.
    InitInstance();
    return true;
}

int CTallyvaneApp::OnRun()
{
    return m_exitCode;
}

int main(int argc, char** argv)
{
    if (argc < 1) return 1;
#ifdef __WXGTK__
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "Tallyvane is a desktop program and needs a graphical display; none is set "
                     "(DISPLAY is empty).\n");
        return 1;
    }
#endif
    platform::QuietMissingMediaErrors();
    // The program reads no command line: wx and GTK see the program name only.
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    return wxEntry(wxArgc, wxArgv);
}
