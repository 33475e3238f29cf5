/*
 * Collects a worker's posts in order under a mutex. Both post functions go through Record; the
 * queries filter the snapshot that Posts copies, so they hold the lock only while copying.
 */
#include "tests/support/recordingsink.h"

#include <utility>

namespace testsupport {

CRecordingSink::CRecordingSink(const CRecordingSink& other)
{
    *this = other;
}

CRecordingSink& CRecordingSink::operator=(const CRecordingSink& other)
{
    // Without this, self-assignment would lock the same mutex twice.
    if (this == &other) return *this;
    // Takes both locks without deadlock, even if another thread copies the opposite way.
    std::scoped_lock lock(m_mutex, other.m_mutex);
    m_posts = other.m_posts;
    m_onPost = other.m_onPost;
    m_running = other.m_running;
    return *this;
}

void CRecordingSink::Post(WorkerMessage message, int64_t lParam)
{
    Record({message, lParam, {}, 0});
    // Outside the lock: the hook may look at what was posted.
    if (m_onPost) m_onPost(message, lParam);
}

void CRecordingSink::PostText(WorkerMessage message, const std::string& text)
{
    Record({message, 0, text, 0});
}

void CRecordingSink::Record(CPosted posted)
{
    // Read before waiting for the lock, to stay close to the moment of posting.
    posted.runningAtPost = m_running != nullptr ? m_running->load() : -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_posts.push_back(std::move(posted));
}

std::vector<CPosted> CRecordingSink::Posts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_posts;
}

bool CRecordingSink::Has(WorkerMessage message) const
{
    // Values gives a 0 for each text post, so this finds both kinds.
    return !Values(message).empty();
}

std::vector<int64_t> CRecordingSink::Values(WorkerMessage message) const
{
    std::vector<int64_t> values;
    for (const CPosted& p : Posts()) {
        if (p.message == message) values.push_back(p.value);
    }
    return values;
}

std::vector<std::string> CRecordingSink::Texts(WorkerMessage message) const
{
    std::vector<std::string> texts;
    for (const CPosted& p : Posts()) {
        if (p.message == message) texts.push_back(p.text);
    }
    return texts;
}

}  // namespace testsupport
