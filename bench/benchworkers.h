// The four file benchmark operations. Each runs on the worker thread that LaunchWorker starts,
// reads its job paths from the state, posts WM_BENCH_BYTES and WM_BENCH_PERCENT after every
// block and once more after the tail, and ends through RunWorker: a file error is posted as
// WM_WORKER_ERROR, then WM_BENCH_DONE with 0 follows and m_running is cleared.
#pragma once

#include <cstdint>

#include "worker/messages.h"
#include "worker/workerstate.h"

// Bytes a Write produces: 100 MB, 3,200 full blocks and no tail. StartWrite puts it in
// m_writeSize before each launch.
constexpr uint32_t kBenchWriteSize = 104857600;

// Reads the file of m_srcPath.
void ReadWorker(CWorkerState& state, IWorkerSink& sink);
// Creates (or truncates) the file of m_srcPath and writes m_writeSize bytes of whatever the
// first half of m_buffer holds.
void WriteWorker(CWorkerState& state, IWorkerSink& sink);
// Copies m_srcPath to m_dstPath, which it creates or truncates.
void CopyWorker(CWorkerState& state, IWorkerSink& sink);
// Compares m_dstPath with m_srcPath; at the first difference posts WM_BENCH_BYTES with the
// bytes read so far, that block included, then WM_BENCH_DIFF with "Different at <offset>",
// and ends without a further percent. A destination that ends early differs at its length,
// one that goes on past the source differs at the source's length.
void CompareWorker(CWorkerState& state, IWorkerSink& sink);

// True when the count bytes of first and second are equal, leaving index untouched (also for
// count 0); otherwise false with index set to the position of the first byte that differs.
bool FindFirstDifference(const uint8_t* first, const uint8_t* second, uint32_t count,
                         uint32_t& index);
