// A worker's sink for tests: it records every message a worker posts, as the dialog would
// receive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "worker/messages.h"
#include "worker/workerthread.h"

namespace testsupport {

struct CPosted {
    WorkerMessage message;
    int64_t value;      // 0 for a message with text
    std::string text;   // empty for a message with a number
    int runningAtPost;  // the running flag when it was posted; -1 for a sink without one
};

class CRecordingSink : public IWorkerSink {
public:
    CRecordingSink() = default;
    // Each post also records `running` as it then was.
    explicit CRecordingSink(const std::atomic<int>* running) : m_running(running) {}
    // Copies take the posts, the hook and the flag, each with a lock of its own: `sink = {}`
    // starts a test's next run afresh.
    CRecordingSink(const CRecordingSink& other);
    CRecordingSink& operator=(const CRecordingSink& other);

    void Post(WorkerMessage message, int64_t lParam) override;
    void PostText(WorkerMessage message, const std::string& text) override;

    // What was posted so far; these lock, so a test may call them while the worker runs.
    std::vector<CPosted> Posts() const;
    bool Has(WorkerMessage message) const;
    std::vector<int64_t> Values(WorkerMessage message) const;
    std::vector<std::string> Texts(WorkerMessage message) const;

    // Every post in order. Read or clear it directly only while no worker runs (before it
    // starts, or after it has ended); meanwhile the functions above serve.
    std::vector<CPosted> m_posts;
    // Runs on the worker's thread inside Post, after the post is recorded: lets a test act
    // between two posts, as the user would (stop a run, alter its file at a chosen block).
    std::function<void(WorkerMessage, int64_t)> m_onPost;

private:
    void Record(CPosted posted);

    const std::atomic<int>* m_running = nullptr;
    mutable std::mutex m_mutex;  // guards m_posts while the worker posts
};

}  // namespace testsupport
