// The four file benchmark operations. Each runs on the worker thread its front end launches,
// reads its job paths from the benchmark it is lent, posts WM_BENCH_BYTES and WM_BENCH_PERCENT
// after every block and once more after the tail, and ends through RunWorker: a file error is
// posted as WM_WORKER_ERROR, then WM_BENCH_DONE with 0 follows and the running flag is cleared.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/file.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

// Bytes a Write produces: 100 MB, 3,200 full blocks and no tail. StartWrite puts it in
// m_writeSize before each launch.
constexpr uint32_t kBenchWriteSize = 104857600;

// What a benchmark run works on: its job paths and files, and the buffer its blocks pass
// through. The front end owns one, fills the paths before a launch and lends it to the worker,
// which alone touches it until it ends.
class CBenchmark {
public:
    CBenchmark() = default;
    CBenchmark(const CBenchmark&) = delete;
    CBenchmark& operator=(const CBenchmark&) = delete;

    void CloseFiles()
    {
        m_srcFile.Close();
        m_dstFile.Close();
    }

    uint8_t m_buffer[kBufferSize] = {};
    platform::CFile m_srcFile;
    platform::CFile m_dstFile;
    std::string m_srcPath;  // first job path
    std::string m_dstPath;  // second job path
    // Bytes of the run, set by the worker once its source is open.
    std::atomic<uint64_t> m_totalBytes{0};
    uint32_t m_writeSize = 0;
};

// Reads the file of m_srcPath.
void ReadWorker(CBenchmark& bench, const CWorkerContext& context);
// Creates (or truncates) the file of m_srcPath and writes m_writeSize bytes of whatever the
// first half of m_buffer holds.
void WriteWorker(CBenchmark& bench, const CWorkerContext& context);
// Copies m_srcPath to m_dstPath, which it creates or truncates.
void CopyWorker(CBenchmark& bench, const CWorkerContext& context);
// Compares m_dstPath with m_srcPath; at the first difference posts WM_BENCH_BYTES with the
// bytes read so far, that block included, then WM_BENCH_DIFF with "Different at <offset>",
// and ends without a further percent. A destination that ends early differs at its length,
// one that goes on past the source differs at the source's length.
void CompareWorker(CBenchmark& bench, const CWorkerContext& context);

// True when the count bytes of first and second are equal, leaving index untouched (also for
// count 0); otherwise false with index set to the position of the first byte that differs.
bool FindFirstDifference(const uint8_t* first, const uint8_t* second, uint32_t count,
                         uint32_t& index);
