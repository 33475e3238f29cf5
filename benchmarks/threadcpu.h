// Where a benchmark's CPU goes: the CPU time of each thread of this process over a stretch of
// its run, read from /proc/self/task/TID/stat (Linux). A sampler thread reads them every 50 ms
// and keeps each thread's last figure, so the threads a pass starts and joins are counted too;
// what a thread spent after its last sample is not, and is given apart as the difference to
// the process's own total, which counts ended threads whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ThreadCpu {
    std::string name;      // the thread's name (comm); threads of one name are summed
    unsigned threads = 0;  // how many threads had it
    double seconds = 0;    // their user and system CPU time over the stretch
};

struct CpuReport {
    std::vector<ThreadCpu> byName;  // most CPU first
    double unsampled = 0;           // process total minus the threads' sum: after last samples
};

class CThreadCpuSampler {
public:
    // Starts sampling: what the threads alive now spent before counts for nothing.
    CThreadCpuSampler();
    CThreadCpuSampler(const CThreadCpuSampler&) = delete;
    CThreadCpuSampler& operator=(const CThreadCpuSampler&) = delete;
    ~CThreadCpuSampler();  // stops and joins the sampler if Stop was not called

    // Stops, takes a last sample and sums by name.
    CpuReport Stop();

private:
    // A thread is its tid and its start time: the kernel may give an ended thread's tid to a
    // new one.
    using Key = std::pair<int, uint64_t>;
    struct Seen {
        std::string name;
        uint64_t ticks;  // utime + stime, in clock ticks
    };
    void Sample();
    void Run();

    std::mutex m_mutex;  // m_last, written by the sampler and by Stop
    std::map<Key, Seen> m_last;
    std::map<Key, uint64_t> m_before;  // threads alive at the start: their ticks then
    uint64_t m_processBefore = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
