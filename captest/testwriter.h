// The writer of the capacity test, run on the worker thread (a front end launches it with
// LaunchWorker).
//
// It ends through RunWorker: on a failed open, write or sync it posts WM_WORKER_ERROR with a
// sentence naming the file, the offset and the reason; in every case it then posts its
// completion (WM_TEST_WRITTEN) with 0 and clears m_running. Test files are opened as plain
// files only (CFile::OpenPlain): a link (symbolic or hard), FIFO, folder or device of their
// name ends the run before anything is changed.
//
// One run per drive: the writer and the verifier each hold TESTDATA.XXX open (exclusively:
// CFile) from before they touch any other test file until their end, so a second run on the
// same drive, in this process or another, fails to open it and ends with "already in use",
// having changed nothing.
#pragma once

#include <cstdint>

#include "worker/messages.h"
#include "worker/workerstate.h"

// The writer flushes to the device and drops the cached pages at least this often, so the
// progress shown is the device's and dirty memory never piles up behind a slow stick.
constexpr uint32_t kSyncIntervalBytes = 64u << 20;

// Writes the files of m_testPlan, TESTDATA.XXX at m_dstPath and the numbered ones beside it,
// after removing the numbered files of an earlier run. Before anything changes, every name it
// writes or removes (TESTDATA.XXX, the planned numbered names and every numbered name present)
// must hold nothing or a plain file it may replace (CheckReplaceableOrAbsent).
// WM_TEST_PERCENT after each block (over the whole set), 100 at the end. A stop ends the file
// being written at a block boundary, complete with its header, and writes no further file;
// every file gets at least one block, so none is too short to check. Leaves the digest of the
// last file in m_strDigest (upper case) and m_digest.
//
// While it writes it reads samples of what is already on the device (captest/testsampler.h):
// the first that proves a loss ends the file being written at a block boundary with its real
// header, as a stop would, and no further file is written; m_written (replaced at the start)
// then says stoppedEarly, and the front ends tell that from a user's stop by
// m_stopRequested. Last, after the files (also after a stop, never after an error), the map of
// the run goes to TESTDATA.MAP beside them and to the user's cache folder; one that cannot be
// written is only noted in m_written. m_written also gets the prints and the speed.
void TestWriteWorker(CWorkerState& state, IWorkerSink& sink);

// What the writer does beside writing, for the benchmark that weighs it: the program always
// prints and samples; PrintsOnly leaves the samples out, None the prints too (and so the map).
enum class WriterExtras { PrintsAndSamples, PrintsOnly, None };
void TestWriteWorkerWith(CWorkerState& state, IWorkerSink& sink, WriterExtras extras);
