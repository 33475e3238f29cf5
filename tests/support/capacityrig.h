// What a capacity-test test lends the workers, as a front end does, and running a worker on
// the test's own thread.
#pragma once

#include <cstdint>
#include <string>

#include "captest/testjob.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

namespace testsupport {

// What a capacity-test test lends the workers, as a front end does: the jobs, their outcomes,
// the progress and the thread (its running flag and stop). Both jobs are aimed at one drive.
struct CCapacityRig {
    void SetDevice(uint64_t device) { write.device = check.device = device; }
    void SetIdentity(const std::string& identity) { write.identity = check.identity = identity; }

    CWriteJob write;
    CWriteOutcome written;
    CCheckJob check;
    CCheckOutcome checked;
    CTestProgress progress;
    CWorkerThread worker;
};

using WriteWorkerFn = void (*)(const CWriteJob&, CWriteOutcome&, CTestProgress&,
                               const CWorkerContext&);
using CheckWorkerFn = void (*)(const CCheckJob&, CCheckOutcome&, CTestProgress&,
                               const CWorkerContext&);

// Runs a capacity-test worker on this thread as CWorkerThread::Launch would.
inline void RunTestWorker(WriteWorkerFn worker, CCapacityRig& rig, IWorkerSink& sink)
{
    rig.worker.m_running = 1;
    worker(rig.write, rig.written, rig.progress, rig.worker.Context(sink));
}
inline void RunTestWorker(CheckWorkerFn worker, CCapacityRig& rig, IWorkerSink& sink)
{
    rig.worker.m_running = 1;
    worker(rig.check, rig.checked, rig.progress, rig.worker.Context(sink));
}

}  // namespace testsupport
