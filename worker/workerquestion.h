// A question a worker asks its front end in the middle of a run, and waits for: the front end
// shows it on its own thread and answers there. A stop answers No, so a worker whose front
// end is gone or closing never hangs on it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

class CWorkerQuestion {
public:
    // On the worker: `post` hands the question to the front end, then this waits for Answer.
    // `stopped` is looked at every few milliseconds: once it holds, the answer is No. True
    // only for a Yes.
    bool Ask(const std::function<void()>& post, const std::function<bool()>& stopped);
    // On the front end: the answer to the question asked now. One that comes after the worker
    // gave up on a stop answers nothing: the next question starts without it.
    void Answer(bool yes);

private:
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::optional<bool> m_answer;
};
