#include "platform/mountwatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {

CMountWatcher::CMountWatcher(std::string mountinfoPath, std::function<void()> onChange)
    : m_onChange(std::move(onChange))
{
    m_tableFd = ::open(mountinfoPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_tableFd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + mountinfoPath);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        const int error = errno;
        ::close(m_tableFd);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    m_thread = std::thread(&CMountWatcher::Run, this);
}

CMountWatcher::~CMountWatcher()
{
    const uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of a counter overflow, which one write never makes.
    (void)!::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    ::close(m_wakeFd);
    ::close(m_tableFd);
}

void CMountWatcher::Run()
{
    for (;;) {
        pollfd fds[2] = {{m_tableFd, POLLPRI, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;  // cannot happen with two valid descriptors; nothing left to watch with
        }
        if (fds[1].revents != 0) return;
        // The kernel clears the mark as it reports it, so the next poll waits again.
        if (fds[0].revents & (POLLPRI | POLLERR)) m_onChange();
    }
}

}  // namespace platform
