// The main dialog, template 102: the program's one window. It owns all operation state (its
// worker thread, the benchmark, the capacity test's jobs and outcomes, the stopwatch), binds the
// controls the other panels use and routes every command, timer tick, device change and worker
// message to its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <wx/dialog.h>
#include <wx/iconbndl.h>
#include <wx/menu.h>
#include <wx/notifmsg.h>
#include <wx/timer.h>

#include "bench/benchworkers.h"
#include "captest/testjob.h"
#include "dialog/dialogsink.h"
#include "probe/probesession.h"
#include "shrink/shrinksession.h"
#include "worker/messages.h"
#include "worker/workerquestion.h"
#include "worker/workerthread.h"
#include "platform/drives.h"
#include "util/stopwatch.h"

#ifndef __WXMSW__
#include "platform/mountwatcher.h"
#endif

class wxButton;
class wxChoice;
class wxGauge;
class wxStaticText;
class wxTextCtrl;
struct TestVerdict;
struct CRunPicture;

// The device-change notification, as the event id the mount watcher's posts carry (Linux).
// On Windows it is the system's message, whose macro of the same value windows.h defines.
#ifndef WM_DEVICECHANGE
constexpr int WM_DEVICECHANGE = 0x0219;
#endif

// Where the minimised window draws its icon: centred in the client area, in integer division
// that truncates toward zero (a 0x0 client and a 32x32 icon give -15, -15, not -16).
wxPoint IconDrawPosition(const wxSize& client, const wxSize& icon);

// The benchmark operation the radios chose; 0 (Read) at program start, and not set again by
// the dialog's initialisation.
enum : uint8_t { OP_READ, OP_WRITE, OP_COPY, OP_COMPARE };
extern uint8_t g_operation;

// 1 when the last rebuild of the drive list found a removable drive and listed only those.
extern unsigned char g_removableOnly;

// m_drive when no drive is selected.
constexpr int kNoDrive = 0xFFFF;

// A capacity run (Copy or Compare) that took longer than this, in seconds, ends with a desktop
// notification as well as its box: whoever started it may have walked away from the window.
constexpr double kNotifyAfterSeconds = 60;

// The file of the running program, which the start-up self-check verifies: UTF-8.
std::string RunningProgramPath();

// The dialog's result when the start-up self-check fails.
constexpr int kResultAltered = 7;
// The program's exit status for the main dialog's result: 0 for an ordinary close, 1 when the
// self-check failed.
int ExitCodeOfDialogResult(int result);

class CTallyvaneDlg : public wxDialog {
public:
    // drives: the drive services the drive panel queries; nullptr for the machine's own,
    // whose changes are then watched (Linux: the mount table; Windows sends WM_DEVICECHANGE
    // to every top-level window anyway). Tests pass a fake (and get no notifications from a
    // mount watcher). The dialog does not own a given one.
    explicit CTallyvaneDlg(wxWindow* parent, platform::IDriveSystem* drives = nullptr);
    ~CTallyvaneDlg() override;

    // Window commands of the system menu (on GTK: the context menu of the dialog). Ids are
    // compared masked with 0xFFF0, as the system keeps the low four bits for itself. True
    // when the command was ours; the others belong to the window manager or the system.
    bool OnSysCommand(unsigned nID, long lParam);
    // Any device arrival or removal: arms the one-shot IDT_DRIVE_REFRESH timer and grants the
    // request. A burst of notifications before the tick gives one rebuild of the drive list.
    bool OnDeviceChange(unsigned nEventType, uintptr_t dwData);
    // Opens the view of the standing result's map (IDM_SHOWMAP): after a Compare that had the
    // run's map, or a Copy that stopped early at a loss. Nothing while none stands or a run goes.
    void ShowRunMap();
    bool HasRunMap() const;
    // The image shown while a minimised window is dragged.
    wxIcon OnQueryDragIcon() const;

    // The stand-in for the system menu on GTK, which lets programs add nothing to the window
    // manager's menu: "&About" (IDM_ABOUTBOX; none when string 101 is empty), then "&Probe the
    // drive..." (IDM_PROBE) and "Make the drive &safe to use..." (IDM_SHRINK), once the dialog
    // is initialised. Always empty on Windows, whose
    // real system menu holds them.
    const wxMenu& GetSystemMenu() const { return m_systemMenu; }

    // Test seam: the file the start-up self-check verifies instead of the running program.
    void SetSelfCheckPathForTesting(std::string path) { m_selfCheckPath = std::move(path); }

    // True while a worker runs or the completion of the last run has not been handled yet.
    // Commands then launch nothing and change nothing: one run at a time, and a completion
    // handler always finds its own run's thread.
    bool IsWorkerBusy() const;
    // The command side every operation shares, after the command's own preparation, which it
    // does only when IsWorkerBusy() is false (otherwise this does nothing either): clears the
    // stop request, zeroes m_elapsedSeconds, restarts the stopwatch, starts IDT_ELAPSED and
    // launches `worker` (which ends through RunWorker, so it always posts `completion` with
    // 0). If no thread can be started, the error and `completion` are posted as a failed
    // worker would post them, so the panel comes back.
    void LaunchOperation(std::function<void()> worker, WorkerMessage completion);
    // The first act of a completion handler: joins the run's thread (it clears its running flag
    // just after posting its completion), ends the busy state, so a command launches again,
    // stops the benchmark panel's clock (whichever kind of run it timed) and sets Start and
    // Stop for an idle panel. The run control is dialog/runcontrol.cpp.
    void EndOperation();
    // For completion handlers, after they re-enabled their controls: shows the error a worker
    // posted (WM_WORKER_ERROR) in an "Error" box and forgets it. True when there was one: the
    // run failed and its result (verdict, statistics) must not be shown.
    bool ShowPendingWorkerError();

    uint32_t m_elapsedSeconds = 0;  // seconds counted by IDT_ELAPSED since the last launch
    CStopwatch m_stopwatch{false};  // times the running operation; not started here

    // Drive panel: reads the selected drive's sizes again and shows capacity and free space.
    void UpdateDriveInfo();

    // The selected drive: 0 for A:, 1 for B:... 25 for Z:; kNoDrive for none.
    int m_drive = kNoDrive;
    // Its free space for this user, as last read (0 where it could not be), and why it could
    // not be read (empty when it could).
    uint64_t m_freeToCaller = 0;
    std::string m_freeSpaceError;
    uint64_t m_diskTotal = 0;  // bytes
    uint64_t m_diskFree = 0;   // bytes, all users; not shown
    double m_capacityMB = 0;   // m_diskTotal in MB
    double m_freeMB = 0;       // m_freeToCaller in MB
    // The drive list's items whole ("E: /mount/point"), in letter order: the list itself may
    // show them shortened.
    wxArrayString m_fullDriveItems;

    // Bound by DoDataExchange, in this order.
    wxStaticText* m_staticPercent = nullptr;     // 1031
    wxStaticText* m_staticStatus = nullptr;      // 1030
    wxGauge* m_progressTest = nullptr;           // 1027, "Progress2"
    wxChoice* m_comboDrive = nullptr;            // 1024
    wxTextCtrl* m_editCapacity = nullptr;        // 1025
    wxTextCtrl* m_editFreeSpace = nullptr;       // 1026
    wxStaticText* m_staticDiffOffset = nullptr;  // 1023
    wxButton* m_btnDstBrowse = nullptr;          // 1005
    wxButton* m_btnSrcBrowse = nullptr;          // 1002
    wxTextCtrl* m_editDst = nullptr;             // 1004
    wxStaticText* m_staticRate = nullptr;        // 1012
    wxStaticText* m_staticTime = nullptr;        // 1011
    wxGauge* m_progressBench = nullptr;          // 1006, "Progress1"
    wxStaticText* m_staticBytes = nullptr;       // 1009
    wxStaticText* m_staticOperation = nullptr;   // 1008
    wxTextCtrl* m_editSrc = nullptr;             // 1003

    wxIconBundle m_hIcon;  // icon 128, 32x32 and 16x16

    wxTimer m_timerElapsed;       // IDT_ELAPSED
    wxTimer m_timerDriveRefresh;  // IDT_DRIVE_REFRESH

    // What workers post through: each post becomes an event queued to this dialog. The
    // destructor joins the worker before any member goes.
    CDialogSink m_sink{*this};

    // What the dialog lends its worker: the benchmark's paths, files and buffer; the capacity
    // test's jobs, their outcomes (read after the completion) and the progress (read while it
    // runs).
    CBenchmark m_bench;
    CWriteJob m_writeJob;
    CWriteOutcome m_written;
    CCheckJob m_checkJob;
    CCheckOutcome m_checked;
    CTestProgress m_testProgress;
    // The block-level probe's (dialog/probeui.cpp): the DRIVE it is given, whether it only
    // puts back what a probe cut off left, and its session, read after the completion.
    std::string m_probeDrive;
    bool m_probeRestoreOnly = false;
    CProbeSession m_probeSession;
    // The shrink's (dialog/shrinkui.cpp): the DRIVE and disk identity it is given, the
    // filesystem it makes (Auto; tests on a kernel without FAT give exFAT), its question to the
    // window, its result and the new filesystem's mount, read after the completion.
    std::string m_shrinkDrive;
    std::string m_shrinkDiskIdentity;
    ShrinkFilesystem m_shrinkFilesystem = ShrinkFilesystem::Auto;
    CWorkerQuestion m_shrinkQuestion;
    CShrinkResult m_shrinkResult;
    CShrinkMount m_shrinkMount;
    // The one worker thread: declared after what it lends, so a worker still running at the
    // end is joined before those go.
    CWorkerThread m_worker;

protected:
    // Drive panel: empties Capacity and Free Space, Progress2 to 0 of 0..100.
    void ClearDriveInfo();
    // Drive panel: fills the drive list, selects its first item, shows its figures.
    // Virtual so that tests can count the rebuilds.
    virtual void RefreshDriveList();
    // Benchmark panel: enables its controls for the chosen operation.
    void UpdateFileControls();
    // Start and Stop for a run going (Start disabled, Stop enabled) or for none. Every run,
    // the capacity test's too, can be stopped with Stop.
    void ShowRunButtons(bool running);
    // Benchmark panel: one second more of the running operation. Virtual for the same reason.
    virtual void OnElapsedTick();
    // Shows a desktop notification (wxNotificationMessage) under the program's name; flags:
    // wxICON_INFORMATION, wxICON_WARNING or wxICON_ERROR. Virtual so that tests record it
    // instead of showing it.
    virtual void ShowNotification(const wxString& message, int flags);

private:
#ifdef __WXMSW__
    // The window procedure: WM_SYSCOMMAND to OnSysCommand, WM_DEVICECHANGE to OnDeviceChange.
    WXLRESULT MSWWindowProc(WXUINT message, WXWPARAM wParam, WXLPARAM lParam) override;
#endif
    // The ties to the window system, one file per platform (dlgsystem_*.cpp). Starts and
    // stops the watch of the machine's drives; after the stop, no notification comes.
    void WatchDeviceChanges();
    void StopWatchingDeviceChanges();
    // "&About" after a separator at the end of the system menu (on GTK: the context menu).
    void AppendAboutToSystemMenu(const wxString& about);
    // `label` (IDM_SHOWMAP) just before "&About", disabled; its state follows the held result.
    void AppendShowMapToSystemMenu(const wxString& label);
    void EnableShowMapInSystemMenu(bool enable);
    // Another command at the end of the system menu (on GTK: the context menu).
    void AppendToSystemMenu(unsigned id, const wxString& label);
    // A command of the system menu greyed or not.
    void EnableSystemMenuItem(unsigned id, bool enable);

    // The block-level probe (dialog/probeui.cpp). The menu's "&Probe the drive..." (IDM_PROBE)
    // asks, then probes the disk of the selected drive on the worker; at start, each journal a
    // probe that was cut off left for a disk present now is offered back.
    void OnProbeCommand();
    void LaunchProbe(const std::string& drive, bool restoreOnly, const wxString& phase);
    void OnProbeProgress(wxThreadEvent& event);
    void OnProbePhase(wxThreadEvent& event);
    void OnProbeDone(wxThreadEvent& event);
    void ReportProbe();
    void OfferLeftJournals();
    void OfferNextLeftJournal();
    std::vector<CLeftJournal> m_leftJournals;  // offered one after the other
    // What every run of the probe's kind shows when it starts: the bar at 0, `phase` in the
    // status line and the title, the capacity test's panel disabled.
    void PrepareProbeRun(const wxString& phase);

    // The shrink (dialog/shrinkui.cpp). The menu's "Make the drive &safe to use..."
    // (IDM_SHRINK), offered after a verdict that named a usable size, cuts the disk that
    // verdict was about down to what it holds, on the worker: it probes, asks (OnShrinkAsk),
    // writes and formats; then the window runs Copy on the new filesystem, and that drive's
    // Compare ends with the shrink's last words.
    void OnShrinkCommand();
    void LaunchShrink(const std::string& drive, const std::string& diskIdentity);
    void OnShrinkAsk(wxThreadEvent& event);
    void OnShrinkDone(wxThreadEvent& event);
    void StartShrinkProof();
    // After a verdict on `drive` (its mount point, or a folder or file of it): `named` (the
    // verdict names a usable size) holds the disk it lies on for the shrink; otherwise no
    // shrink is offered.
    void OfferShrink(bool named, const std::string& drive = std::string());
    // The end of a run on the new filesystem of a shrink: the shrink's last line for `check`
    // (after a newline), its private mount released. Empty for any other run.
    wxString EndShrinkProof(ShrinkCheck check);
    // Lets the new filesystem's private mount go, once, whichever way the shrink ended (a
    // proof, a list that does not show it, a new shrink, the window's end). Empty when done.
    std::string LetShrinkMountGo();
    bool m_shrinkMountHeld = false;     // m_shrinkMount is ours to release
    std::string m_shrinkOffer;          // DiskInfo::identity; empty: the command is greyed
    bool m_shrinkProving = false;       // the new filesystem's Copy and Compare go on
    std::string m_shrinkProofIdentity;  // the VolumeIdentity of the new filesystem's drive

    void DoDataExchange();
    bool OnInitDialog();
    void InitializeDialog();
    // Ends the dialog with `result` once its modal loop runs: initialisation runs while the
    // window is being shown, before ShowModal has entered its loop.
    void EndDialog(int result);

    // Benchmark panel.
    void OnOperationRead(wxCommandEvent& event);
    void OnOperationWrite(wxCommandEvent& event);
    void OnOperationCopy(wxCommandEvent& event);
    void OnOperationCompare(wxCommandEvent& event);
    void OnBrowseSrc(wxCommandEvent& event);
    void OnBrowseDst(wxCommandEvent& event);
    void OnStart(wxCommandEvent& event);
    void StartRead();
    void StartWrite();
    // Copy and Compare: both paths read, then `worker` launched on them.
    void StartSrcDstRun(void (*worker)(CBenchmark&, const CWorkerContext&));
    // What every Start does once its paths are read: progress and bytes cleared, Start
    // disabled, Stop enabled, then LaunchOperation with `worker`.
    void LaunchBenchRun(std::function<void()> worker);
    void OnStop(wxCommandEvent& event);
    void OnBenchBytes(wxThreadEvent& event);
    void OnBenchPercent(wxThreadEvent& event);
    void OnBenchDiff(wxThreadEvent& event);
    void OnBenchDone(wxThreadEvent& event);

    void OnInitDialogEvent(wxInitDialogEvent& event);
    // The focus to the first control that takes it from the keyboard, as at start-up.
    void FocusFirstTabStop();
    void OnCharHook(wxKeyEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    void OnPaint(wxPaintEvent& event);
    void OnDestroy(wxWindowDestroyEvent& event);
    void OnTimer(wxTimerEvent& event);
    void OnDeviceChangeEvent(wxThreadEvent& event);
    void OnWorkerError(wxThreadEvent& event);
    // Closing while a worker runs asks it to stop and lets the window go on answering; the
    // window closes once the worker has ended (a hung stick must not freeze it).
    void OnClose(wxCloseEvent& event);
    // Asks a running worker to stop at its next block boundary and says so in the status line.
    void RequestRunStop();

    // Drive panel.
    void OnSelChangeDrive();
    void OnSelChangeDriveEvent(wxCommandEvent& event);

    // Capacity test.
    void OnTestCopy(wxCommandEvent& event);
    // Copy on the selected drive, as its button starts it when no run goes.
    void StartTestCopy();
    void OnTestCompare(wxCommandEvent& event);
    void OnTestPercent(wxThreadEvent& event);
    void OnTestWritten(wxThreadEvent& event);
    void OnTestVerified(wxThreadEvent& event);
    // What OnTestVerified shows: the run's error, "Stopped" or the verdict.
    void ReportTestVerified();
    void ShowTestVerdict();
    // After a write whose samples proved a loss: its verdict in a box, at once (with the error
    // that ended the write after the loss, if one did), instead of the step to Compare.
    void ShowWriteVerdict(const TestVerdict& verdict);
    // After a stopped run: Progress2 and the percent label show the share of the bytes really
    // done, not the 100 the run's last step posts.
    void ShowTestStoppedAt();
    // Hold, for the drive of the run just ended: where the stopped `run` ("Copy", "Compare")
    // got; or the verdict `text`, its first line in the status line and the title.
    void HoldStopped(const wxString& run);
    void HoldVerdict(const wxString& text, int percent);
    // The map of the run just ended, held with its verdict (dialog/runmap.cpp): a Compare's
    // when it used the run's map, an early stop's.
    void HoldPictureOfCheck();
    void HoldPictureOfEarlyStop();
    void HoldRunPicture(CRunPicture picture);
    // The drive's size for the picture's headline.
    uint64_t ClaimedBytesOfRunDrive() const;
    // The verdict's box: with a "Show map" button that opens the view when a map is held, or
    // else with "Make safe..." that starts the shrink when the verdict offers it.
    void ShowVerdictBox(const wxString& text, const wxString& caption);
    // The menu's Show map enabled while a map is held and no run goes.
    void UpdateShowMapCommand();
    // At the end of a capacity run, before its box: when the run took longer than
    // kNotifyAfterSeconds (by m_stopwatch), the first line of `text` as a notification.
    void NotifyIfLongRun(const wxString& text, int flags);
    // The end of a capacity run's report: the drive list, held since the launch, is rebuilt
    // now if a rebuild had to wait.
    void ReleaseDriveList();
    // The window title during a capacity test: "Tallyvane - 37% - 28.4 MB/s - 14 min left";
    // the plain title again when the test ends.
    void ShowRunInTitle(int percent);
    void EndRunInTitle();
    static wxString IdleTitle();
    // Copy, Compare and the drive list, disabled while a capacity test runs.
    void EnableTestPanel(bool enable);
    // False, launching nothing, while a worker runs or (after a "Warning") without a drive;
    // otherwise the selected drive's figures are read again first.
    bool CanStartTest();
    // The status label's text (cut with "…" where the label is too narrow for it) and the
    // whole text as its tooltip (none when `whole` is empty).
    void SetTestStatus(const wxString& status, const wxString& whole = wxString());
    // What a capacity run left for its drive: the status line, its tooltip, the title's
    // addition and the percent reached. Held from the end of the run until the next one; it
    // belongs to the drive the run was on, and shows only while that drive is selected.
    void HoldResult(const wxString& status, const wxString& whole, const wxString& title,
                    int percent, bool replug);
    // Shows the held result if the selected drive is its drive; otherwise clears the status
    // line, the percent and the title, and forgets the result unless it is the replug step
    // (that drive may come back).
    void ShowHeldResult();
    // Whether the selected drive is the one the held result is of: the same VolumeIdentity,
    // or, when the drive system cannot tell drives apart, the same letter and mount point.
    bool SelectedDriveIsHeldDrive();
    // The whole list item of the selected drive; empty for none.
    wxString SelectedFullItem() const;
    // After a rebuild of the drive list: the item of a newly listed drive that is the drive
    // waiting for its replug, or wxNOT_FOUND. `before`: the items listed before the rebuild.
    int ReturningDriveItem(const wxArrayString& before);
    // The button of a running capacity run reads "Stop" and stops it; the other is disabled.
    void ShowStopOn(int button);
    // Copy or Compare pressed: false when it was the Stop of the running capacity run, which
    // it then stopped.
    bool StopIfRunButton(int button);
    // Percent of the running capacity run's set done, from its bytes.
    int TestPercentDone() const;
    // Before a launch of the run on drive `aim` (the job's): the status texts, and the panel
    // disabled.
    void PrepareTestRun(const wxString& status, const wxString& percent, const CTestDrive& aim);
    // The first act of the completion of a run of the panel (Copy, Compare, the probe, the
    // shrink): EndOperation, the plain title, the panel enabled, the status line emptied.
    void EndPanelRun();

    std::unique_ptr<platform::IDriveSystem> m_ownDrives;
    platform::IDriveSystem* m_drives;
#ifndef __WXMSW__
    std::unique_ptr<platform::CMountWatcher> m_mountWatcher;  // with the machine's drives only
#endif
    wxMenu m_systemMenu;
    bool m_workerFailed = false;  // a WM_WORKER_ERROR came and is not shown yet
    wxString m_strWorkerError;    // its text
    // From a launch until its completion has been handled; the dialog's thread alone uses it.
    bool m_completionPending = false;
    // Closing was asked for while a worker ran: its completion shows nothing and closes.
    bool m_closeAfterRun = false;
    wxString m_strSrc;  // the last path taken from the Src browse dialog
    wxString m_strDst;  // the last path taken from the Dst browse dialog
    // The last WM_BENCH_BYTES count of the run, the numerator of its rate; 0 at each Start.
    uint64_t m_lastBenchBytes = 0;
    std::string m_selfCheckPath = RunningProgramPath();
    // From a capacity run's launch until its report (its Error or verdict) has been
    // dismissed: a rebuild of the drive list that would drop the selected drive, the run's,
    // waits (m_driveRefreshHeld) instead of selecting another one.
    bool m_holdDriveList = false;
    bool m_driveRefreshHeld = false;
    // The last notification shown: it stays on screen after its run, so it lives as long as
    // the window (wxMSW shows it from an icon that goes with it).
    std::unique_ptr<wxNotificationMessage> m_notification;
    struct HeldResult {
        bool active = false;
        bool replug = false;  // the step to Compare after a Copy
        wxString status;
        wxString whole;
        wxString title;
        int percent = -1;      // the bar and the percent label; -1: left alone
        std::string identity;  // the drive's VolumeIdentity; empty when it cannot be told
        wxString item;         // its whole list item ("E: /mount/point")
        std::shared_ptr<const CRunPicture> picture;  // the run's map; null for none
    };
    HeldResult m_heldResult;
    std::string m_runIdentity;   // VolumeIdentity of the drive of the last capacity run
    int m_stopButton = 0;        // the capacity-test button that reads "Stop" now; 0 for none
    wxString m_stopButtonLabel;  // its own label, given back when the run ends
    int m_titlePercent = -1;     // the percent the title shows; -1 when it shows no run
    double m_titleSeconds = 0;   // run time at the title's last update

    wxDECLARE_EVENT_TABLE();
};
