// The application object: runs the main dialog modally and ends the program when it ends.
#pragma once

#include <wx/app.h>

class CTallyvaneApp : public wxApp {
public:
    // Constructs the main dialog, makes it the top window, runs it modally; always false: the
    // program has no message loop of its own.
    bool InitInstance();

    bool OnInit() override;
    int OnRun() override;

private:
    int m_exitCode = 0;  // the process's exit status, from the dialog's result
};

wxDECLARE_APP(CTallyvaneApp);
