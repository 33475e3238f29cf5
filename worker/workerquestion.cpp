/*
 * Passes one answer between two threads under a mutex, polling for a stop meanwhile.
 */
#include "worker/workerquestion.h"

#include <chrono>

bool CWorkerQuestion::Ask(const std::function<void()>& post, const std::function<bool()>& stopped)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer.reset();  // an answer that came after an earlier question gave up
    }
    // Called unlocked, so a post that answers at once cannot deadlock.
    post();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_answer) {
        if (stopped()) break;
        m_answered.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Still empty after a stop, which gives false.
    return m_answer.value_or(false);
}

void CWorkerQuestion::Answer(bool yes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = yes;
    }
    m_answered.notify_all();
}
