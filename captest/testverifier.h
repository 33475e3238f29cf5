// The verifier of the capacity test, run on the worker thread a front end launches. It ends
// through RunWorker (the outcome's error holds what it posts as WM_WORKER_ERROR), opens its files
// as plain files only and holds TESTDATA.XXX for its whole run, as the writer does
// (captest/testwriter.h); its completion is WM_TEST_VERIFIED.
#pragma once

#include "captest/testjob.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

// What the verifier adds to the reason when TESTDATA.XXX is not there: the window's Error box
// and the command both say it.
constexpr const char* kNoTestFileText = "Run Copy first: there is no test file on this drive.";

// Reads TESTDATA.XXX at the job's path and the numbered files beside it back from the device (not
// the page cache, nor a cache of the block device beneath a FUSE filesystem where this process
// may drop it), up to the highest number present; a number missing below it is a missing file,
// which fails the check. With several files present, two are read at once, each on a thread
// of its own (the worker's and one more, each with its own read-ahead), handed out in number
// order; what it leaves is what they give read one by one. A file shorter than one block, or
// one whose header is still kUnfinishedHeader, ends the run with an error (the first such file
// in number order): the first is no test file, the second the remains of a run that never
// finished, and neither says anything about the drive. A missing TESTDATA.XXX ends it with an
// error that ends in kNoTestFileText. The progress's bytesDone counts the bytes really read, so
// a stopped check shows how far it got. Leaves in the outcome (replaced at the start) the
// results file by file, totalSize (all files), stopped, fromMemory, the findings, and the last
// file's storedDigest (header) and digest/strDigest (computed).
void TestVerifyWorker(const CCheckJob& job, CCheckOutcome& outcome, CTestProgress& progress,
                      const CWorkerContext& context);
