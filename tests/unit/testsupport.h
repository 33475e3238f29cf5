// What the unit tests share: the helpers of tests/support, named here without their namespace,
// and running a worker as CWorkerThread::Launch would.
#pragma once

#include "tests/support/files.h"
#include "tests/support/recordingsink.h"
#include "tests/support/tempfolder.h"
#include "bench/benchworkers.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

using testsupport::CPosted;
using testsupport::CRecordingSink;
using testsupport::CTempFolder;
using testsupport::FolderDevice;
using testsupport::ReadAll;
using testsupport::WriteAll;

// What CWorkerThread::Launch does before the thread runs the worker: the loop ends as soon as
// it reads the running flag 0, so it is set first.
inline void RunTestWorker(void (*worker)(CBenchmark&, const CWorkerContext&), CBenchmark& bench,
                          CWorkerThread& thread, IWorkerSink& sink)
{
    thread.m_running = 1;
    worker(bench, thread.Context(sink));
}
