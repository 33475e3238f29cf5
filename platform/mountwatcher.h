// Wakes when the mount table changes: a drive was mounted or unmounted. The kernel marks a
// mount table file (/proc/self/mountinfo) with POLLPRI | POLLERR after each change; a thread
// of ours polls it and calls onChange, on that thread, once per wake-up (several changes that
// land together may give one call). Whoever needs the change on another thread posts it on.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

class CMountWatcher {
public:
    // Starts watching. Throws std::system_error when the table cannot be opened.
    explicit CMountWatcher(std::string mountinfoPath, std::function<void()> onChange);
    CMountWatcher(const CMountWatcher&) = delete;
    CMountWatcher& operator=(const CMountWatcher&) = delete;
    // Stops the thread and joins it; onChange is not running and will not run afterwards.
    ~CMountWatcher();

private:
    void Run();

    std::function<void()> m_onChange;
    int m_tableFd = -1;
    int m_wakeFd = -1;  // eventfd: written by the destructor to end the poll
    std::thread m_thread;
};

}  // namespace platform
