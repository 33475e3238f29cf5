// What the unit tests share: the helpers of tests/support, named here without their namespace,
// and running a worker as LaunchWorker would.
#pragma once

#include "tests/support/files.h"
#include "tests/support/recordingsink.h"
#include "tests/support/tempfolder.h"
#include "worker/messages.h"
#include "worker/workerstate.h"

using testsupport::CPosted;
using testsupport::CRecordingSink;
using testsupport::CTempFolder;
using testsupport::FolderDevice;
using testsupport::ReadAll;
using testsupport::WriteAll;

// What LaunchWorker does before the thread runs the worker: the loop ends as soon as it reads
// m_running 0, so it is set first.
inline void RunTestWorker(void (*worker)(CWorkerState&, IWorkerSink&), CWorkerState& state,
                          IWorkerSink& sink)
{
    state.m_running = 1;
    worker(state, sink);
}
