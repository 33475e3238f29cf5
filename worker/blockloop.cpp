#include "worker/blockloop.h"

#include <exception>
#include <string>

namespace {

constexpr uint32_t kStopWaitMs = 1000;

}  // namespace

LoopResult RunBlockLoop(const CStopToken& stop, uint64_t totalBytes, IBlockOperation& op)
{
    const uint64_t blockCount = totalBytes >> 15;
    const uint32_t tailLength = static_cast<uint32_t>(totalBytes & 0x7FFF);
    // Share of the whole that one block is. With 0 bytes no block runs, so the step is unused.
    const double step = totalBytes != 0 ? 32768.0 / static_cast<double>(totalBytes) : 0.0;
    double accumulator = 0.0;
    bool aborted = false;
    uint64_t index = 1;
    LoopResult result;

    for (;;) {
        // Both flags are read afresh on every pass: the command side may change them at any time.
        if (!stop.Running()) {
            break;
        }
        if (stop.FlagSet() && op.MayStopBefore(index)) {
            if (stop.WaitForStop(kStopWaitMs)) {
                aborted = true;
            } else {
                // Flag set but event not: a command is clearing a stale request. Test again.
                continue;
            }
        }
        if (aborted || blockCount == 0) {
            break;
        }
        if (!op.DoBlock(index)) {
            result.end = LoopEnd::EndedAtBlock;
            return result;
        }
        result.blocksDone = index;
        result.bytesDone += kBlockSize;
        accumulator += step;
        // Truncated sum of doubles: the last full block may say 99; the tail always says 100.
        op.OnBlockDone(result.bytesDone, static_cast<int>(accumulator * 100));
        ++index;
        if (index > blockCount) {
            break;
        }
        op.BetweenBlocks();
    }

    if (result.blocksDone < blockCount) {
        result.end = LoopEnd::Stopped;
    }
    // The tail step runs after a stop too, and with 0 bytes, so every run ends at 100 percent.
    op.DoTail(tailLength);
    result.bytesDone += tailLength;
    op.OnTailDone(result.bytesDone);
    return result;
}

void RunWorker(const CWorkerContext& context, WorkerMessage completion,
               const std::function<void()>& body,
               std::initializer_list<platform::CFile*> closeOnError, std::string* error)
{
    std::string text;
    bool failed = true;
    try {
        body();
        failed = false;
    } catch (const platform::CFileException& e) {
        text = e.Describe();
    } catch (const std::exception& e) {
        // An exception leaving a thread ends the whole program; report it like an I/O error.
        text = std::string("The operation failed: ") + e.what() + ".";
    }
    if (failed) {
        for (platform::CFile* file : closeOnError) {
            file->Close();
        }
        if (error != nullptr) {
            *error = text;
        }
        context.sink.PostText(WM_WORKER_ERROR, text);
    }
    context.sink.Post(completion, 0);
    // The last act: from here on the front end may launch the next worker into what it lent.
    context.running = 0;
}

void OpenOrThrow(platform::CFile& file, const std::string& path, unsigned flags)
{
    platform::CFileException error;
    if (!file.Open(path, flags, &error)) {
        throw error;
    }
}
