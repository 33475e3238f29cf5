// The state the dialog owns and lends to the running worker. The dialog derives from it, so
// these are the dialog's own members; workers take it by reference and need no window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/stopevent.h"
#include "util/md5.h"

constexpr uint32_t kBlockSize = 32768;  // bytes per block of every worker
constexpr uint32_t kBufferSize = 65536; // two halves of one block each

// One file of the last capacity check.
struct CTestFileResult {
    std::string name;  // "TESTDATA.XXX", "TESTDATA.001"...
    uint64_t size = 0;  // bytes, header included
    bool intact = false;  // read whole, and its header is the digest of the rest
    bool missing = false;  // no file of this name, though a higher number is there
};

class CWorkerState {
public:
    CWorkerState() = default;
    CWorkerState(const CWorkerState&) = delete;
    CWorkerState& operator=(const CWorkerState&) = delete;
    // Stops and joins a worker that still runs, so it never outlives these members. A derived
    // class whose own members the worker uses (the sink it posts through) must call
    // StopAndJoinWorker in its own destructor: those members are gone by the time this runs.
    virtual ~CWorkerState();

    // Command side, on the dialog's thread.
    void ClearStopRequest();  // m_stopRequested = 0, then reset the event
    void RequestStop();       // m_stopRequested = 1, then signal the event
    // m_running = 1, then run body on a new thread (joining the previous, finished one first).
    // If no thread can be started, m_running is 0 again and std::system_error passes through.
    void LaunchWorker(std::function<void()> body);
    // Waits for the worker thread to end. Completion handlers call it: the worker clears
    // m_running just after posting its completion, and a command handled in between would
    // find a worker still running and launch nothing.
    void JoinWorker();
    // Asks a running worker to stop at its next block boundary and waits for it to end.
    void StopAndJoinWorker();

    uint8_t m_buffer[kBufferSize] = {};
    platform::CFile m_srcFile;
    platform::CFile m_dstFile;
    std::string m_srcPath;  // first job path
    std::string m_dstPath;  // second job path
    std::atomic<uint64_t> m_totalBytes{0};
    std::atomic<int> m_running{0};
    std::atomic<int> m_stopRequested{0};
    platform::CStopEvent m_hStopEvent;
    uint32_t m_writeSize = 0;

    // Capacity test.
    std::atomic<uint64_t> m_freeToCaller{0};  // free space of the selected drive
    uint64_t m_testDevice = 0;  // DeviceId of the drive the test files must be on (0: unchecked)
    // Sizes of the files the next write makes (TESTDATA.XXX, then .001, .002...): worked out by
    // the command from the drive it was given for, so a drive-list refresh cannot change them.
    std::vector<uint32_t> m_testPlan;
    // Bytes of the whole run (all files) and bytes done so far, for speed and time left.
    std::atomic<uint64_t> m_testSetBytes{0};
    std::atomic<uint64_t> m_testBytesDone{0};
    uint8_t m_digest[16] = {};  // zero until a first digest
    uint8_t m_storedDigest[16] = {};
    CMD5Digest m_md5;
    std::string m_strDigest;
    uint64_t m_testFileSize = 0;  // bytes of all the files of the last check
    std::vector<CTestFileResult> m_testResults;  // the last check, file by file
    bool m_testStopped = false;  // the last check was stopped before its end: no verdict
    // The last check could not make sure that its reads reached the device (a cache beneath the
    // filesystem it may not drop): an intact result may have come from the system's memory.
    bool m_testFromMemory = false;

private:
    std::thread m_thread;
};
