// The capacity test without a window: the size rule, the pseudo-random fill, the writer and
// the verifier of TESTDATA.XXX, and the verdict. The dialog owns the state (buffer, file, MD5
// context, digests) and lends it through CWorkerState; the workers report through a sink.
//
// TESTDATA.XXX: bytes 0 to 15 hold the MD5 digest of every byte from offset 16 to the end;
// the rest is pseudo-random data. The writer writes the header last. Where nine tenths of the
// free space do not fit in that one file (FAT32's limit of 4 GiB - 1 bytes), TESTDATA.001,
// TESTDATA.002... follow in the same format, the generator carrying on from file to file.
#pragma once

#include <cstdint>
#include <cstdlib>  // glibc: random_data, initstate_r, srandom_r, random_r
#include <string>
#include <vector>

#include "captest/testplan.h"
#include "captest/testrandom.h"
#include "captest/testrun.h"
#include "captest/testverdict.h"
#include "worker/messages.h"
#include "worker/workerstate.h"

// The writer flushes to the device and drops the cached pages at least this often, so the
// progress shown is the device's and dirty memory never piles up behind a slow stick.
constexpr uint32_t kSyncIntervalBytes = 64u << 20;

// The path of file `index` beside the TESTDATA.XXX at firstPath.
std::string TestFilePath(const std::string& firstPath, unsigned index);
// The space the test files beside firstPath occupy on filesystem `device` (TESTDATA.XXX and
// every TESTDATA.NNN that is a regular file there): what a write frees before it starts.
uint64_t TestFilesSpace(const std::string& firstPath, uint64_t device);
// What a write to the drive whose TESTDATA.XXX is at firstPath makes: nine tenths of its free
// space, counting the space of the test files that the write replaces.
std::vector<uint32_t> PlanTestRun(const std::string& firstPath, uint64_t device,
                                  uint64_t freeToCaller);

// The workers, run on the worker thread (the dialog launches them with LaunchWorker).
// Each ends through RunWorker: on a failed open, read, write or sync it posts WM_WORKER_ERROR
// with a sentence naming the file, the offset and the reason; in every case it then posts
// its completion (WM_TEST_WRITTEN / WM_TEST_VERIFIED) with 0 and clears m_running. Test files
// are opened as plain files only (CFile::OpenPlain): a link (symbolic or hard), FIFO, folder
// or device of their name ends the run before anything is changed.
//
// One run per drive: each worker holds TESTDATA.XXX open (exclusively: CFile) from before it
// touches any other test file until its end, so a second run on the same drive, in this
// process or another, fails to open it and ends with "already in use", having changed nothing.
//
// Writer: writes the files of m_testPlan, TESTDATA.XXX at m_dstPath and the numbered ones
// beside it, after removing the numbered files of an earlier run. Before anything changes,
// every name it writes or removes (TESTDATA.XXX, the planned numbered names and every numbered
// name present) must hold nothing or a plain file it may replace (CheckReplaceableOrAbsent).
// WM_TEST_PERCENT after each block (over the whole set), 100 at the end. A stop ends the file
// being written at a block boundary, complete with its header, and writes no further file;
// every file gets at least one block, so none is too short to check. Leaves the digest of the
// last file in m_strDigest (upper case) and m_digest.
void TestWriteWorker(CWorkerState& state, IWorkerSink& sink);
// What the verifier adds to the reason when TESTDATA.XXX is not there: the window's Error box
// and the command both say it.
constexpr const char* kNoTestFileText = "Run Copy first: there is no test file on this drive.";

// Verifier: reads TESTDATA.XXX at m_srcPath and the numbered files beside it back from the
// device (not the page cache, nor a cache of the block device beneath a FUSE filesystem where
// this process may drop it), up to the highest number present; a number missing below it is
// a missing file, which fails the check. A file shorter than one block, or one whose header is
// still kUnfinishedHeader, ends the run with an error: the first is no test file, the second
// the remains of a run that never finished, and neither says anything about the drive. A
// missing TESTDATA.XXX ends it with an error that ends in kNoTestFileText. m_testBytesDone
// counts the bytes really read, so a stopped check shows how far it got. Leaves
// m_testResults, m_testFileSize (all files), m_testStopped, m_testFromMemory, and the last
// file's m_storedDigest (header) and m_digest/m_strDigest (computed).
void TestVerifyWorker(CWorkerState& state, IWorkerSink& sink);
