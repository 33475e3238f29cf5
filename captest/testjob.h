// The capacity test's jobs and outcomes: what a front end asks a worker to write or read, and
// what the worker leaves. A front end fills a job (PlanWriteJob, AimCheckJob in
// captest/testrun.h), lends it with an outcome and a progress to the worker, and reads the
// outcome once the worker has ended; while it runs, only the progress's atomics are shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "captest/runfindings.h"

// One file of a capacity check.
struct CTestFileResult {
    std::string name;      // "TESTDATA.XXX", "TESTDATA.001"...
    uint64_t size = 0;     // bytes, header included
    bool intact = false;   // read whole, and its header is the digest of the rest
    bool missing = false;  // no file of this name, though a higher number is there
};

// What the writer does beside writing, for the benchmark that weighs it: the program always
// prints and samples; PrintsOnly leaves the samples out, None the prints too (and so the map).
enum class WriterExtras { PrintsAndSamples, PrintsOnly, None };

// The drive a job is for.
struct CTestDrive {
    std::string path;      // TESTDATA.XXX on the drive
    uint64_t device = 0;   // DeviceId of its filesystem; the workers refuse another (0: unchecked)
    std::string identity;  // VolumeIdentity (empty: unknown), which the record of its Copy is under
};

struct CWriteJob : CTestDrive {
    // The sizes of the files the write makes (TESTDATA.XXX, then .001, .002...), worked out
    // from the drive when the command was given, so a drive-list refresh cannot change them.
    std::vector<uint32_t> plan;
    // What a limit of the command left out of the drive's plan (0: nothing).
    uint64_t untestedBytes = 0;
    WriterExtras extras = WriterExtras::PrintsAndSamples;
};

using CCheckJob = CTestDrive;

// Read by the front end while the worker runs, for speed and time left.
struct CTestProgress {
    std::atomic<uint64_t> setBytes{0};   // bytes of the whole run (all files)
    std::atomic<uint64_t> bytesDone{0};  // bytes done so far
};

struct CWriteOutcome {
    bool ran = false;      // a write has run into this outcome
    bool stopped = false;  // a stop ended it before its plan's end
    std::string error;     // the error it ended with (posted as WM_WORKER_ERROR too); empty: none
    uint64_t lastFileBytes = 0;  // bytes of the last file it wrote
    uint8_t digest[16] = {};     // of the last file written
    std::string strDigest;       // the same, upper case
    // The prints, the samples' findings (stoppedEarly...), the map's notes, the speed.
    CWriteFindings findings;
};

struct CCheckOutcome {
    bool ran = false;                      // a check has run into this outcome
    bool stopped = false;                  // stopped before its end: no verdict
    std::string error;                     // as for the write
    std::vector<CTestFileResult> results;  // file by file
    uint64_t totalSize = 0;                // bytes of all the files
    // The check could not make sure that its reads reached the device (a cache beneath the
    // filesystem it may not drop): an intact result may have come from the system's memory.
    bool fromMemory = false;
    uint64_t lastFileBytes = 0;     // bytes of the last file read
    uint8_t storedDigest[16] = {};  // the last file's header
    uint8_t digest[16] = {};        // its data's digest as computed
    std::string strDigest;          // the same, upper case
    CCheckFindings findings;        // the loss map, lost writes, speed
};
