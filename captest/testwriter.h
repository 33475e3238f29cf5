// The writer of the capacity test, run on the worker thread a front end launches.
//
// It ends through RunWorker: on a failed open, write or sync it posts WM_WORKER_ERROR with a
// sentence naming the file, the offset and the reason (the outcome's error holds it too); in
// every case it then posts its completion (WM_TEST_WRITTEN) with 0 and clears the running
// flag. Test files are opened as plain files only (CFile::OpenPlain): a link (symbolic or
// hard), FIFO, folder or device of their name ends the run before anything is changed.
//
// One run per drive: the writer and the verifier each hold TESTDATA.XXX open (exclusively:
// CFile) from before they touch any other test file until their end, so a second run on the
// same drive, in this process or another, fails to open it and ends with "already in use",
// having changed nothing.
#pragma once

#include "captest/testjob.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

// Writes the files of the job's plan, TESTDATA.XXX at its path and the numbered ones beside it,
// after removing the numbered files of an earlier run. Before anything changes, every name it
// writes or removes (TESTDATA.XXX, the planned numbered names and every numbered name present)
// must hold nothing or a plain file it may replace (CheckReplaceableOrAbsent).
// WM_TEST_PERCENT after each block (over the whole set), 100 at the end. A stop ends the file
// being written at a block boundary, complete with its header, and writes no further file;
// every file gets at least one block, so none is too short to check. Leaves the digest of the
// last file in the outcome's strDigest (upper case) and digest; `progress` counts the bytes
// written over the whole set while it runs.
//
// While it writes it reads samples of what is already on the device (captest/testsampler.h):
// the first that proves a loss ends the file being written at a block boundary with its real
// header, as a stop would, and no further file is written; the outcome's findings (the
// outcome is replaced at the start) then say stoppedEarly, and the front ends tell that from a
// user's stop by their stop request. Last, after the files (also after a stop, never after an
// error), the map of the run goes to TESTDATA.MAP beside them and to the user's cache folder;
// one that cannot be written is only noted in the findings, which also get the prints and the
// speed. The job's extras leave the samples, or the prints and the map, out.
void TestWriteWorker(const CWriteJob& job, CWriteOutcome& outcome, CTestProgress& progress,
                     const CWorkerContext& context);
