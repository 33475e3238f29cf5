/*
 * Turns the kernel's per-thread stat lines into CPU seconds by thread name. The constructor
 * records a baseline for the process and its live threads, then starts the sampling thread. The
 * kernel's counts are cumulative, so each sample simply overwrites a thread's entry in m_last.
 * Stop joins the sampler, subtracts the baselines and groups by name; it can run only once, since
 * a second join would throw.
 */
#include "benchmarks/threadcpu.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/threadname.h"

namespace {

constexpr auto kSamplePeriod = std::chrono::milliseconds(50);

struct StatLine {
    bool ok = false;
    std::string name;
    uint64_t ticks = 0;      // utime + stime
    uint64_t startTime = 0;  // since boot, in clock ticks
};

// /proc/.../stat: "pid (comm) state ..." where comm may hold spaces and parentheses, so the
// fields are counted from the last ')'. utime, stime and starttime are fields 14, 15 and 22.
StatLine ReadStat(const std::string& path)
{
    StatLine stat;
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) {
        return stat;  // the thread ended meanwhile
    }
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return stat;
    }
    stat.name = line.substr(open + 1, close - open - 1);
    // Skipping ") " makes the first token the state, field 3, where the count below starts.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    uint64_t utime = 0;
    uint64_t stime = 0;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (number == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
        if (number == 22) {
            stat.startTime = std::strtoull(field.c_str(), nullptr, 10);
            // Set only at field 22, so a line cut short stays not ok and callers skip it.
            stat.ok = true;
        }
    }
    stat.ticks = utime + stime;
    return stat;
}

std::vector<int> ThreadIds()
{
    std::vector<int> tids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return tids;
    }
    while (const dirent* entry = readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        // "." and ".." convert to 0 and drop out.
        if (tid > 0) tids.push_back(tid);
    }
    closedir(dir);
    return tids;
}

double Seconds(uint64_t ticks)
{
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

CThreadCpuSampler::CThreadCpuSampler()
{
    m_processBefore = ReadStat("/proc/self/stat").ticks;
    for (int tid : ThreadIds()) {
        const StatLine stat = ReadStat("/proc/self/task/" + std::to_string(tid) + "/stat");
        if (stat.ok) m_before[{tid, stat.startTime}] = stat.ticks;
    }
    // Started after the baseline, so the sampler's own CPU time is reported in full.
    m_thread = std::thread([this] { Run(); });
}

CThreadCpuSampler::~CThreadCpuSampler()
{
    if (m_thread.joinable()) {
        m_stop = true;
        m_thread.join();
    }
}

void CThreadCpuSampler::Sample()
{
    for (int tid : ThreadIds()) {
        const StatLine stat = ReadStat("/proc/self/task/" + std::to_string(tid) + "/stat");
        if (!stat.ok) continue;
        const std::lock_guard<std::mutex> lock(m_mutex);
        // A renamed thread keeps its key, so all its ticks go to its latest name.
        m_last[{tid, stat.startTime}] = {stat.name, stat.ticks};
    }
}

void CThreadCpuSampler::Run()
{
    platform::NameThisThread("cpu-sampler");
    // The flag is seen only after the sleep, so a join can wait a whole period.
    while (!m_stop) {
        Sample();
        std::this_thread::sleep_for(kSamplePeriod);
    }
}

CpuReport CThreadCpuSampler::Stop()
{
    m_stop = true;
    m_thread.join();
    Sample();
    // Read after the last sample, as the baseline was read before the threads', so the process's
    // stretch encloses theirs.
    const uint64_t processTicks = ReadStat("/proc/self/stat").ticks - m_processBefore;

    std::map<std::string, ThreadCpu> byName;
    uint64_t sampledTicks = 0;
    for (const auto& [key, seen] : m_last) {
        const auto before = m_before.find(key);
        // A thread with 120 ticks before and 170 now counts 50; one started since has no baseline
        // and counts whole.
        const uint64_t ticks = seen.ticks - (before == m_before.end() ? 0 : before->second);
        ThreadCpu& entry = byName[seen.name];
        entry.name = seen.name;
        entry.threads += 1;
        entry.seconds += Seconds(ticks);
        sampledTicks += ticks;
    }
    CpuReport report;
    for (const auto& [name, entry] : byName) report.byName.push_back(entry);
    std::sort(report.byName.begin(), report.byName.end(),
              [](const ThreadCpu& a, const ThreadCpu& b) { return a.seconds > b.seconds; });
    // The subtraction is unsigned: a sampled sum above the process's total would wrap to a huge
    // figure, so it gives 0.
    report.unsampled = processTicks > sampledTicks ? Seconds(processTicks - sampledTicks) : 0.0;
    return report;
}
