// The capacity test through the real dialog: behaviour of Linux and GTK alone. FIFOs, which
// Windows filesystems do not hold; a read-only mount; names that are not UTF-8, which Windows'
// UTF-16 names cannot be; and the real message boxes as GTK shows them (their title, which
// GTK would leave empty, and their width).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/utils.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/gui/captestgui.h"
#include "tests/support/mounts.h"
#include "tests/support/prerequisite.h"

namespace fs = std::filesystem;

namespace {

// A FIFO of the test file's name (a stick someone else formatted) would block the open for
// ever: an Error instead, and no worker is left running that closing would wait for.
TEST_F(CapacityTestGuiTest, AFifoAtTheTestFilesNameIsAnErrorAndNothingHangs)
{
    ASSERT_EQ(::mkfifo(m_testFile.c_str(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::string refused = "Could not open " + m_testFile +
                                ": There is a named pipe (FIFO) of that name, not a file; "
                                "nothing was changed.";
    RunExpectingBox(IDC_TEST_COPY, refused, "Error");
    RunExpectingBox(IDC_TEST_COMPARE, refused, "Error");
    EXPECT_TRUE(fs::is_fifo(m_testFile));
    EXPECT_EQ(m_dlg->m_worker.m_running, 0);
}

TEST_F(CapacityTestGuiTest, CopyOntoAReadOnlyFolderShowsAnError)
{
    const std::string folder = m_dir + "/ro";
    fs::create_directory(folder);
    std::string reason;
    testsupport::CMount readOnly;
    if (geteuid() == 0) {
        // Root writes through any permission: a read-only filesystem is what stops it.
        SKIP_OR_FAIL_ON_CI(readOnly.Mount("tmpfs", folder, "tmpfs", MS_RDONLY, "size=1m"));
        reason = "Read-only file system";
    } else {
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        reason = "Permission denied";
    }

    ServeAsDriveE(folder, 4'000'000);
    ASSERT_NO_FATAL_FAILURE(Open());
    RunExpectingBox(IDC_TEST_COPY, "Could not open " + folder + "/TESTDATA.XXX: " + reason + ".",
                    "Error");
    EXPECT_TRUE(PanelEnabled());
    EXPECT_EQ(Status(), "");
}

// A mount point whose name is not UTF-8 (a Latin-1 name from another system): the list shows
// it escaped, and the errors of Copy and Compare are shown as errors, with the path escaped,
// instead of vanishing with the rest of their sentence.
TEST_F(CapacityTestGuiTest, APathThatIsNotUtf8IsShownEscapedAndItsErrorsStayErrors)
{
    const std::string folder = m_dir + "/J\xFCrgen";
    const std::string shown = m_dir + "/J\\xfcrgen";
    fs::create_directory(folder);
    struct Case {
        const char* name;
        int button;
        bool pulled;
        std::string message;
    };
    const Case cases[] = {
        {"Compare with no test file", IDC_TEST_COMPARE, false,
         "Could not open " + shown +
             "/TESTDATA.XXX: No such file or directory. "
             "Run Copy first: there is no test file on this drive."},
        {"Copy to a drive no longer mounted there", IDC_TEST_COPY, true,
         "Could not open " + shown + "/TESTDATA.XXX: The drive is no longer mounted at " + shown +
             "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeAsDriveE(folder, 4'000'000);
        if (c.pulled) m_drives.m_drives['E'].deviceId += 1;
        ASSERT_NO_FATAL_FAILURE(Open());
        EXPECT_EQ(WholeDriveItem(*m_dlg, m_dlg->m_comboDrive->GetSelection()), "E: " + shown);
        RunExpectingBox(c.button, c.message, "Error");
        EXPECT_FALSE(fs::exists(folder + "/TESTDATA.XXX"));
        m_dlg.reset();
    }
}

// A path longer than the box is wide (here a 200-character folder name) wraps inside the
// box, which stays narrower than the screen; the text reads as before.
TEST_F(CapacityTestGuiTest, ALongPathWrapsInItsBox)
{
    const std::string folder = m_dir + "/" + std::string(200, 'n');
    fs::create_directory(folder);
    ServeAsDriveE(folder, 4'000'000);
    ASSERT_NO_FATAL_FAILURE(Open());

    CRealBoxHook hook;
    RunAndWait(IDC_TEST_COMPARE);
    ASSERT_EQ(hook.m_boxes, 1);
    wxString message = hook.m_message;
    EXPECT_GT(message.Replace(wxUniChar(0x200B), ""), 0) << "places to wrap at";
    EXPECT_EQ(message.utf8_string(), "Could not open " + folder +
                                         "/TESTDATA.XXX: No such file or directory. "
                                         "Run Copy first: there is no test file on this drive.");
    EXPECT_GT(hook.m_width, 0);
    EXPECT_LT(hook.m_width, wxGetDisplaySize().x / 2);
}

// The verdicts and an error as the user sees them: each real box shows its caption in its
// window's title, "Message" included (GTK's box leaves a caption equal to wx's default unset).
TEST_F(CapacityTestGuiTest, RealBoxesShowTheirCaptionsInTheTitleBar)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(Copy());
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string text;
        const char* caption;
    };
    const Case cases[] = {
        {"the file as written", [] {}, CompareOk(3'600'000), "Message"},
        {"a byte altered",
         [&] {
             std::vector<char> file = ReadAll<std::vector<char>>(m_testFile);
             file[16] ^= 1;
             WriteAll(m_testFile, file);
         },
         "Contents different !\n1 stretch of changed data at 0 MB: the drive is failing.\nWhat "
         "to do: copy off what you need and stop using the drive: it damages what is stored on "
         "it.",
         "Warning"},
        {"no test file", [&] { fs::remove(m_testFile); },
         "Could not open " + m_dir +
             "/TESTDATA.XXX: No such file or directory. "
             "Run Copy first: there is no test file on this drive.",
         "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        CRealBoxHook hook;
        RunAndWait(IDC_TEST_COMPARE);
        EXPECT_EQ(hook.m_boxes, 1);
        EXPECT_EQ(WithAnySpeed(hook.m_message.utf8_string()), c.text);
        EXPECT_EQ(hook.m_title.utf8_string(), c.caption);
        // A verdict's box has "Show map" too, but Enter still answers OK.
        if (c.caption != std::string("Error")) {
            EXPECT_EQ(hook.m_focused, "OK");
        }
    }
}

// A message box of this text and caption, answered OK, with `look` run while it is shown.
class CExpectBoxThen : public wxExpectModalBase<wxMessageDialog, CExpectBoxThen> {
public:
    CExpectBoxThen(std::string text, std::string caption, std::function<void()> look)
        : m_text(std::move(text)), m_caption(std::move(caption)), m_look(std::move(look))
    {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override
    {
        EXPECT_EQ(WithAnySpeed(dialog->GetMessage().utf8_string()), m_text);
        EXPECT_EQ(dialog->GetCaption().utf8_string(), m_caption);
        m_look();
        return wxID_OK;
    }
    wxString GetDefaultDescription() const override { return "message box " + m_text; }

private:
    std::string m_text;
    std::string m_caption;
    std::function<void()> m_look;
};

// The drive goes while Copy runs (here its folder, a symbolic link, comes to point into /proc,
// as a mount point comes to stand on another filesystem when its drive is unmounted) and the run
// goes on into what it still holds open: an Error, as the command reports it, instead of a silent
// end. The list, told of the drive's removal during the run, keeps the run's drive selected until
// the Error has been dismissed, and only then falls back to the first drive.
TEST_F(CapacityTestGuiTest, ADriveThatGoesDuringARunIsAnErrorAndKeepsTheListUntilDismissed)
{
    const std::string real = m_dir + "/stick";
    const std::string mountPoint = m_dir + "/mnt";
    fs::create_directory(real);
    fs::create_directory_symlink(real, mountPoint);
    ServeAsDriveE(mountPoint, 4'000'000'000);
    ASSERT_NE(FolderDevice("/proc"), FolderDevice(real));
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(WholeDriveItem(*m_dlg, m_dlg->m_comboDrive->GetSelection()), "E: " + mountPoint);

    Click(IDC_TEST_COPY);
    ASSERT_TRUE(PumpUntil([&] { return Percent() != "0%" && m_dlg->m_worker.m_running != 0; }));
    // Unmounted: the folder is now on another filesystem, and the drive is no longer listed.
    fs::remove(mountPoint);
    fs::create_directory_symlink("/proc", mountPoint);
    m_drives.m_drives.erase('E');
    const int before = m_drives.m_listQueries;
    m_dlg->OnDeviceChange(0, 0);
    ASSERT_TRUE(PumpUntil([&] { return m_drives.m_listQueries > before; }));
    EXPECT_EQ(WholeDriveItem(*m_dlg, m_dlg->m_comboDrive->GetSelection()), "E: " + mountPoint);
    EXPECT_EQ(m_dlg->m_drive, 4);

    const std::string error = mountPoint +
                              "/TESTDATA.XXX was written on a drive that is no longer mounted at " +
                              mountPoint + ".";
    Click(IDC_STOP);
    std::string selectedWhileShown;
    // The box runs a loop of its own: a rebuild armed now would run while it is shown.
    wxTEST_DIALOG(
        {
            m_dlg->OnDeviceChange(0, 0);
            ASSERT_TRUE(PumpUntil([&] { return PanelEnabled(); }, 20000));
        },
        CExpectBoxThen(error, "Error", [&] {
            PumpUntil([] { return false; }, 50);
            selectedWhileShown = WholeDriveItem(*m_dlg, m_dlg->m_comboDrive->GetSelection());
        }));
    EXPECT_EQ(selectedWhileShown, "E: " + mountPoint);
    EXPECT_FALSE(fs::exists(mountPoint + "/TESTDATA.XXX"));
    // Now the rebuild that waited: the first drive takes the place of the one gone.
    EXPECT_EQ(ChoiceItems(*m_dlg->m_comboDrive), std::vector<std::string>{"C: /"});
    EXPECT_EQ(m_dlg->m_drive, 2);
    fs::remove(mountPoint);
}

}  // namespace
