// The capacity test's own part of the state a front end lends to its worker. It lives here,
// below captest/, because CWorkerState holds it; it uses only types this layer knows.
//
// Who touches which field, and when: the front end's thread (the window's, or the command's
// main thread) before it launches a worker; the worker alone while it runs; the front end
// again once the worker has ended (JoinWorker). Fields the front end reads while the worker
// runs are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/md5.h"

// Defined by the capacity test (captest/runfindings.h); held here without being known.
struct CWriteFindings;
struct CCheckFindings;

// One file of the last capacity check.
struct CTestFileResult {
    std::string name;      // "TESTDATA.XXX", "TESTDATA.001"...
    uint64_t size = 0;     // bytes, header included
    bool intact = false;   // read whole, and its header is the digest of the rest
    bool missing = false;  // no file of this name, though a higher number is there
};

struct CCapacityTestState {
    // Front end only: the free space of the selected drive, which a write is sized from, and
    // why it could not be read last time (empty when it could).
    uint64_t m_freeToCaller = 0;
    std::string m_freeSpaceError;
    // Written by the front end before a launch, read by the worker: the DeviceId of the drive
    // the test files must be on (0: unchecked).
    uint64_t m_testDevice = 0;
    // Written with it: the drive's VolumeIdentity (empty: unknown), which the computer's record
    // of the drive's last Copy is kept under (captest/runrecord.h).
    std::string m_testIdentity;
    // Written by the front end before a write's launch, read once by the writer at its start:
    // the sizes of the files the write makes (TESTDATA.XXX, then .001, .002...), worked out by
    // the command from the drive it was given for, so a drive-list refresh cannot change them.
    std::vector<uint32_t> m_testPlan;
    // Written by the worker while it runs, read by the front end meanwhile for speed and time
    // left: bytes of the whole run (all files) and bytes done so far.
    std::atomic<uint64_t> m_testSetBytes{0};
    std::atomic<uint64_t> m_testBytesDone{0};

    // Written by the worker while it runs, read by the front end after it has ended.
    uint8_t m_digest[16] = {};  // zero until a first digest
    uint8_t m_storedDigest[16] = {};
    CMD5Digest m_md5;  // the worker's alone
    std::string m_strDigest;
    uint64_t m_testFileSize = 0;                 // bytes of all the files of the last check
    std::vector<CTestFileResult> m_testResults;  // the last check, file by file
    bool m_testStopped = false;  // the last check was stopped before its end: no verdict
    // The last check could not make sure that its reads reached the device (a cache beneath the
    // filesystem it may not drop): an intact result may have come from the system's memory.
    bool m_testFromMemory = false;
    // What the last write and the last check found beyond the verdict: each worker replaces
    // its own at its start (null before a first run).
    std::shared_ptr<CWriteFindings> m_written;
    std::shared_ptr<CCheckFindings> m_checked;
};
