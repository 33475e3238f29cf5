// The GUI tests' main: GoogleTest around a wxWidgets application that never runs a main loop
// of its own. Tests open windows, pump events with PumpUntil and close what they opened.
#include <gtest/gtest.h>

#include <cstdio>

#include <wx/app.h>
#include <wx/evtloop.h>

namespace {

class CGuiTestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// A failed wx assertion (wrong control kind, EndModal without a modal loop...) fails the test
// that caused it instead of opening an assertion dialog.
void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str(), line) << "wx assertion failed in " << func.utf8_string() << ": "
                                          << cond.utf8_string() << " " << msg.utf8_string();
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(CGuiTestApp);

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (ctest's discovery) needs no display.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "gui_tests: cannot open a display; run them under xvfb-run\n");
        return 1;
    }
    int result = 1;
    if (wxTheApp->CallOnInit()) {
        wxSetAssertHandler(FailOnAssert);
        wxGUIEventLoop loop;
        wxEventLoopBase::SetActive(&loop);
        result = RUN_ALL_TESTS();
        wxEventLoopBase::SetActive(nullptr);
        wxTheApp->OnExit();
    }
    wxEntryCleanup();
    return result;
}
