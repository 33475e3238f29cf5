// What the writer and the verifier share as each walks its set of test files: the progress
// over the whole set, the stop test between files, the size of the ring between a file's
// worker and its I/O stage, and the end of a file's digest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "captest/testjob.h"
#include "util/md5.h"
#include "worker/messages.h"
#include "worker/workerthread.h"

// The writer flushes to the device and drops the cached pages at least this often, so the
// progress shown is the device's and dirty memory never piles up behind a slow stick; the
// sampler's rounds follow the same ranges.
constexpr uint32_t kSyncIntervalBytes = 64u << 20;

// Percent over the whole set of files. With one file it is the block loop's own percent (its
// truncated sum of steps), so a single file's percent is the block loop's; with more, the
// share of the set's bytes done. Also keeps the progress's bytes done for the speed shown.
// Files read at the same time report through lanes of their own (one file at a time each);
// posts are made under a lock, so they reach the sink one at a time, and since what each lane
// has done only grows, the percent never goes back.
class CSetProgress {
public:
    static constexpr unsigned kLanes = 2;

    CSetProgress(CTestProgress& shown, IWorkerSink& sink, uint64_t setBytes, bool single)
        : m_shown(shown), m_sink(sink), m_setBytes(setBytes), m_single(single)
    {
        m_shown.setBytes = setBytes;
        m_shown.bytesDone = 0;
    }

    void Block(uint64_t fileBytesDone, int loopPercent, unsigned lane = 0)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_laneBytes[lane] = fileBytesDone;
        Post(loopPercent);
    }
    // After a file's tail, stopped or not: its bytes count as done from here on. A single
    // file walked to its end ends at 100, as its tail step does; one cut short by a
    // stop (`whole` false) ends at the share of the set's bytes really done, never 100.
    void FileDone(uint64_t fileBytes, unsigned lane = 0, bool whole = true)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_bytesBefore += fileBytes;
        m_laneBytes[lane] = 0;
        const uint64_t done = m_bytesBefore;
        const int stoppedAt =
            m_setBytes == 0 || done >= m_setBytes ? 99 : static_cast<int>(done * 100 / m_setBytes);
        Post(whole ? 100 : stoppedAt);
    }

private:
    void Post(int loopPercent)
    {
        uint64_t done = m_bytesBefore;
        for (uint64_t bytes : m_laneBytes) {
            done += bytes;
        }
        m_shown.bytesDone = done;
        int percent = loopPercent;
        if (!m_single) {
            percent = m_setBytes == 0
                          ? 100
                          : static_cast<int>(std::min<uint64_t>(done * 100 / m_setBytes, 100));
        }
        m_sink.Post(WM_TEST_PERCENT, percent);
    }

    CTestProgress& m_shown;
    IWorkerSink& m_sink;
    const uint64_t m_setBytes;
    const bool m_single;
    std::mutex m_mutex;
    uint64_t m_bytesBefore = 0;         // of the files done
    uint64_t m_laneBytes[kLanes] = {};  // of each lane's file so far
};

// Whether the run was asked to stop: read between files, where no block loop looks.
bool StopRequested(const CStopToken& stop);

// Between the worker and the I/O stage: 8 slots of 1 MiB, so a stage runs at most 8 MiB ahead
// of the other, and the device sees 1 MiB requests rather than 32 KiB ones.
constexpr uint32_t kRingSlots = 8;
constexpr uint32_t kSlotBytes = 1 << 20;

// The digest of the file just walked: its text (upper case) and its 16 bytes.
void FinishDigest(CMD5Digest& md5, std::string& text, uint8_t digest[16]);
