// The block loop every worker runs: blocks of 32,768 bytes, a stop test before each block,
// progress after each, and always a tail step for the bytes after the last full block.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/file.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

// What differs from worker to worker.
class IBlockOperation {
public:
    virtual ~IBlockOperation() = default;
    // I/O of block number `index` (from 1) of kBlockSize bytes. Returning false ends the
    // worker here (Compare found a difference): no further progress and no tail step.
    virtual bool DoBlock(uint64_t index) = 0;
    // Progress after a full block (bytes done, percent).
    virtual void OnBlockDone(uint64_t bytesDone, int percent) = 0;
    // Whether a stop request may end the loop before block `index` (from 1); when not, the
    // block runs and the request takes effect before the next one.
    virtual bool MayStopBefore(uint64_t /*index*/) const { return true; }
    // Work between blocks, only when another block follows.
    virtual void BetweenBlocks() {}
    // I/O of the tail (0 to 32,767 bytes).
    virtual void DoTail(uint32_t tailLength) = 0;
    // The final progress, percent 100 (bytes done includes the tail).
    virtual void OnTailDone(uint64_t bytesDone) = 0;
};

enum class LoopEnd {
    Completed,     // every block and the tail
    Stopped,       // a stop ended the blocks early; the tail step still ran
    EndedAtBlock,  // DoBlock returned false
};

struct LoopResult {
    LoopEnd end = LoopEnd::Completed;
    uint64_t blocksDone = 0;
    uint64_t bytesDone = 0;
};

// Runs the loop over totalBytes, testing `stop` before each block. Exceptions from the
// operation pass through.
LoopResult RunBlockLoop(const CStopToken& stop, uint64_t totalBytes, IBlockOperation& op);

// Opens a worker's file; a file that does not open ends the run like a read or write error
// (RunWorker reports the file and the reason, and closes a file already open).
void OpenOrThrow(platform::CFile& file, const std::string& path, unsigned flags);

// Runs a worker's body on the worker thread: on a CFileException it closes the files of
// closeOnError, puts the exception's description into *error (where given) and posts it as
// WM_WORKER_ERROR; in every case it then posts `completion` with 0 and clears the context's
// running flag, the worker's last act.
void RunWorker(const CWorkerContext& context, WorkerMessage completion,
               const std::function<void()>& body,
               std::initializer_list<platform::CFile*> closeOnError = {},
               std::string* error = nullptr);
