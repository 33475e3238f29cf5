// Messages that workers post to the dialog, and the sink they post through. Workers never
// touch a window: the dialog's sink turns each post into a queued event on its own thread;
// tests use a sink that records.
#pragma once

#include <cstdint>
#include <string>

// <windows.h> defines WM_APP, with the same value, as a macro: a file that includes it before
// this header loses the macro here, and the enumerator takes its place.
#if defined(WM_APP)
#undef WM_APP
#endif

enum WorkerMessage : unsigned {
    WM_APP = 0x8000,
    WM_BENCH_BYTES = WM_APP + 101,    // bytes processed so far
    WM_BENCH_PERCENT = WM_APP + 102,  // percent done, 0 to 100
    WM_BENCH_DONE = WM_APP + 103,     // 0
    WM_BENCH_DIFF = WM_APP + 104,     // text "Different at %ld"
    WM_TEST_PERCENT = WM_APP + 105,   // percent done, 0 to 100
    WM_TEST_WRITTEN = WM_APP + 106,   // 0
    WM_TEST_VERIFIED = WM_APP + 107,  // 0
    // A worker met an error (failed open, read, write or sync); the text tells the user what
    // happened. Always followed by the worker's completion message with 0.
    WM_WORKER_ERROR = WM_APP + 108,
    WM_PROBE_PROGRESS = WM_APP + 109,  // percent of the block-level probe done, 0 to 100
    WM_PROBE_PHASE = WM_APP + 110,     // text: what the probe does now
    WM_PROBE_DONE = WM_APP + 111,      // 0
    WM_SHRINK_ASK = WM_APP + 112,      // text: the shrink's question, answered on the window's side
    WM_SHRINK_DONE = WM_APP + 113,     // 0
};

class IWorkerSink {
public:
    virtual ~IWorkerSink() = default;
    // A message with a number (bytes, percent, or 0 for a completion).
    virtual void Post(WorkerMessage message, int64_t lParam) = 0;
    // A message that carries text (WM_BENCH_DIFF, WM_WORKER_ERROR).
    virtual void PostText(WorkerMessage message, const std::string& text) = 0;
};
