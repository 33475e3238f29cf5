#include "worker/blockloop.h"
#include "tests/unit/testsupport.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Polls until done() holds or the timeout passes; true when it held.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Whether thread `tid` of this process is asleep (blocked in a wait), from /proc. Linux only,
// and so are the two tests that use it: Windows shows no other thread's state that a test
// could read.
#if !defined(_WIN32)
bool ThreadIsAsleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t afterName = line.rfind(')');
    return afterName != std::string::npos && afterName + 2 < line.size() &&
           line[afterName + 2] == 'S';
}
#endif

// Records every call of the loop as one line, e.g. "block 3", "done 98304 30", "between",
// "tail 5", "final 65541". Hooks let a test act from inside a block, on the worker's thread.
class RecordingOperation : public IBlockOperation {
public:
    bool DoBlock(uint64_t index) override
    {
        Record("block " + std::to_string(index));
        m_blocksStarted = index;
        if (m_onBlock) {
            return m_onBlock(index);
        }
        return true;
    }
    void OnBlockDone(uint64_t bytesDone, int percent) override
    {
        Record("done " + std::to_string(bytesDone) + " " + std::to_string(percent));
        m_percents.push_back(percent);
    }
    void BetweenBlocks() override { Record("between"); }
    void DoTail(uint32_t tailLength) override { Record("tail " + std::to_string(tailLength)); }
    void OnTailDone(uint64_t bytesDone) override { Record("final " + std::to_string(bytesDone)); }

    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    std::function<bool(uint32_t)> m_onBlock;
    std::atomic<uint32_t> m_blocksStarted{0};
    std::vector<int> m_percents;  // worker's thread only; read after it ended

private:
    void Record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// The calls a run without a stop makes: every block with its progress, work between blocks
// only when another follows, then the tail and the final report.
std::vector<std::string> ExpectedCalls(uint32_t totalBytes, const std::vector<int>& percents)
{
    std::vector<std::string> calls;
    const uint32_t blocks = totalBytes >> 15;
    for (uint32_t i = 1; i <= blocks; ++i) {
        calls.push_back("block " + std::to_string(i));
        calls.push_back("done " + std::to_string(i * kBlockSize) + " " +
                        std::to_string(percents[i - 1]));
        if (i < blocks) {
            calls.push_back("between");
        }
    }
    calls.push_back("tail " + std::to_string(totalBytes & 0x7FFF));
    calls.push_back("final " + std::to_string(totalBytes));
    return calls;
}

class BlockLoopTest : public ::testing::Test {
protected:
    void SetUp() override { m_state.m_running = 1; }  // as Launch leaves it
    CWorkerThread m_state;
    RecordingOperation m_op;
};

TEST_F(BlockLoopTest, SizesGiveTheirBlocksPercentsAndTail)
{
    struct Case {
        uint32_t totalBytes;
        std::vector<int> percents;
    };
    const Case cases[] = {
        {0, {}},
        {32767, {}},
        {32768, {100}},
        {65541, {49, 99}},
        {327680, {10, 20, 30, 40, 50, 60, 70, 80, 89, 99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.totalBytes);
        RecordingOperation op;
        const LoopResult result = RunBlockLoop(m_state.Token(), c.totalBytes, op);
        EXPECT_EQ(op.Calls(), ExpectedCalls(c.totalBytes, c.percents));
        EXPECT_EQ(op.m_percents, c.percents);
        EXPECT_EQ(result.end, LoopEnd::Completed);
        EXPECT_EQ(result.blocksDone, c.totalBytes >> 15);
        EXPECT_EQ(result.bytesDone, c.totalBytes);
    }
}

TEST_F(BlockLoopTest, StopDuringBlockThreeFinishesThatBlockAndTheTail)
{
    const uint32_t total = 10 * kBlockSize + 1234;
    m_op.m_onBlock = [this](uint32_t index) {
        if (index == 3) {
            m_state.RequestStop();  // the Stop button pressed while block 3 is in progress
        }
        return true;
    };
    const LoopResult result = RunBlockLoop(m_state.Token(), total, m_op);
    // One line per pass of the loop.
    // clang-format off
    const std::vector<std::string> expected = {
        "block 1", "done 32768 9",  "between",
        "block 2", "done 65536 19", "between",
        "block 3", "done 98304 29", "between",  // the writer's refill has already run
        "tail 1234", "final 99538",
    };
    // clang-format on
    EXPECT_EQ(m_op.Calls(), expected);
    EXPECT_EQ(result.end, LoopEnd::Stopped);
    EXPECT_EQ(result.blocksDone, 3u);
    EXPECT_EQ(result.bytesDone, 3 * kBlockSize + 1234);
}

TEST_F(BlockLoopTest, StopDuringTheLastBlockStillCompletes)
{
    m_op.m_onBlock = [this](uint32_t index) {
        if (index == 2) {
            m_state.RequestStop();
        }
        return true;
    };
    const LoopResult result = RunBlockLoop(m_state.Token(), 65541, m_op);
    EXPECT_EQ(m_op.Calls(), ExpectedCalls(65541, {49, 99}));
    EXPECT_EQ(result.end, LoopEnd::Completed);
}

TEST_F(BlockLoopTest, PendingStopEndsTheLoopBeforeItsFirstBlock)
{
    // Stop pressed while idle: flag and event stay set until a command clears them.
    m_state.m_running = 0;
    m_state.RequestStop();
    EXPECT_EQ(m_state.m_stop.m_requested, 1);
    EXPECT_TRUE(m_state.m_stop.m_event.IsSet());

    m_state.m_running = 1;
    const LoopResult result = RunBlockLoop(m_state.Token(), 3 * kBlockSize + 7, m_op);
    EXPECT_EQ(m_op.Calls(), (std::vector<std::string>{"tail 7", "final 7"}));
    EXPECT_EQ(result.end, LoopEnd::Stopped);
    EXPECT_EQ(result.blocksDone, 0u);
}

TEST_F(BlockLoopTest, StopWhileIdleIsClearedByTheNextCommand)
{
    m_state.RequestStop();
    m_state.ClearStopRequest();
    EXPECT_EQ(m_state.m_stop.m_requested, 0);
    EXPECT_FALSE(m_state.m_stop.m_event.IsSet());

    const LoopResult result = RunBlockLoop(m_state.Token(), 65541, m_op);
    EXPECT_EQ(m_op.Calls(), ExpectedCalls(65541, {49, 99}));
    EXPECT_EQ(result.end, LoopEnd::Completed);
}

TEST_F(BlockLoopTest, NotRunningLeavesTheLoopButRunsTheTail)
{
    m_state.m_running = 0;
    const LoopResult result = RunBlockLoop(m_state.Token(), 2 * kBlockSize + 3, m_op);
    EXPECT_EQ(m_op.Calls(), (std::vector<std::string>{"tail 3", "final 3"}));
    EXPECT_EQ(result.end, LoopEnd::Stopped);
}

TEST_F(BlockLoopTest, BlockThatReturnsFalseEndsTheWorkerThere)
{
    m_op.m_onBlock = [](uint32_t index) { return index != 2; };
    const LoopResult result = RunBlockLoop(m_state.Token(), 5 * kBlockSize + 9, m_op);
    EXPECT_EQ(m_op.Calls(),
              (std::vector<std::string>{"block 1", "done 32768 19", "between", "block 2"}));
    EXPECT_EQ(result.end, LoopEnd::EndedAtBlock);
    EXPECT_EQ(result.blocksDone, 1u);
    EXPECT_EQ(result.bytesDone, kBlockSize);
}

// The flag is set but the event is not (a command is halfway through clearing a request): the
// worker waits in periods of 1,000 ms, and goes on with its blocks once the flag is cleared.
#if !defined(_WIN32)
TEST_F(BlockLoopTest, FlagWithoutEventWaitsUntilTheFlagIsCleared)
{
    std::atomic<pid_t> workerTid{0};
    m_op.m_onBlock = [&](uint32_t index) {
        if (index == 1) {
            m_state.m_stop.m_requested = 1;
            workerTid = gettid();
        }
        return true;
    };
    LoopResult result;
    std::thread worker([&] { result = RunBlockLoop(m_state.Token(), 4 * kBlockSize, m_op); });
    // Nothing after block 1 blocks but the stop wait, so a sleeping worker is waiting there.
    EXPECT_TRUE(PollUntil([&] { return workerTid != 0 && ThreadIsAsleep(workerTid); }));
    m_state.ClearStopRequest();
    worker.join();
    EXPECT_EQ(m_op.Calls(), ExpectedCalls(4 * kBlockSize, {25, 50, 75, 100}));
    EXPECT_EQ(result.end, LoopEnd::Completed);
}
#endif

// A command while a worker runs launches nothing but clears a stop that the worker has not
// yet seen: the worker goes on.
TEST_F(BlockLoopTest, CommandCancelsAStopNotYetSeen)
{
    std::atomic<bool> inBlock2{false};
    std::atomic<bool> release{false};
    m_op.m_onBlock = [&](uint32_t index) {
        if (index == 2) {
            inBlock2 = true;
            PollUntil([&] { return release.load(); });
        }
        return true;
    };
    LoopResult result;
    std::thread worker([&] { result = RunBlockLoop(m_state.Token(), 5 * kBlockSize, m_op); });
    EXPECT_TRUE(PollUntil([&] { return inBlock2.load(); }));
    m_state.RequestStop();
    m_state.ClearStopRequest();
    release = true;
    worker.join();
    EXPECT_EQ(result.end, LoopEnd::Completed);
    EXPECT_EQ(result.blocksDone, 5u);
}

TEST(RunWorkerTest, PostsErrorThenCompletionThenClearsRunning)
{
#if defined(_WIN32)
    const CTempFolder folder;
    const char* const kZeroDevice = "NUL";
#else
    const char* const kZeroDevice = "/dev/zero";
#endif
    struct Case {
        const char* name;
        std::function<void(CBenchmark&)> body;
        std::string errorText;  // empty: no error message expected
    };
    const Case cases[] = {
        {"clean run", [](CBenchmark&) {}, ""},
#if defined(_WIN32)
        // No device refuses writes here: a file open for reading does.
        {"write error",
         [&](CBenchmark& state) {
             platform::CFileException error;
             WriteAll(folder.File("read only"), {1, 2, 3});
             ASSERT_TRUE(
                 state.m_dstFile.Open(folder.File("read only"), platform::CFile::modeRead, &error));
             state.m_dstFile.Write(state.m_buffer, kBlockSize);
         },
         "Could not write " + folder.File("read only") + " at byte 0: Permission denied."},
#else
        {"write error",
         [](CBenchmark& state) {
             platform::CFileException error;
             ASSERT_TRUE(state.m_dstFile.Open(
                 "/dev/full", platform::CFile::modeCreate | platform::CFile::modeWrite, &error));
             state.m_dstFile.Write(state.m_buffer, kBlockSize);
         },
         "Could not write /dev/full at byte 0: No space left on device."},
#endif
        {"open failure as the workers raise it",
         [kZeroDevice](CBenchmark& state) {
             platform::CFileException error;
             ASSERT_TRUE(state.m_srcFile.Open(kZeroDevice, platform::CFile::modeRead, &error));
             if (!state.m_dstFile.Open("/nonexistent/TESTDATA.XXX", platform::CFile::modeRead,
                                       &error)) {
                 throw error;
             }
         },
         "Could not open /nonexistent/TESTDATA.XXX: No such file or directory."},
        {"other exception", [](CBenchmark&) { throw std::runtime_error("out of handles"); },
         "The operation failed: out of handles."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBenchmark state;
        CWorkerThread thread;
        thread.m_running = 1;
        CRecordingSink sink(&thread.m_running);
        RunWorker(thread.Context(sink), WM_TEST_WRITTEN, [&] { c.body(state); },
                  {&state.m_srcFile, &state.m_dstFile});

        const auto posted = sink.Posts();
        const size_t expectedCount = c.errorText.empty() ? 1 : 2;
        ASSERT_EQ(posted.size(), expectedCount);
        if (!c.errorText.empty()) {
            EXPECT_EQ(posted[0].message, WM_WORKER_ERROR);
            EXPECT_EQ(posted[0].text, c.errorText);
        }
        EXPECT_EQ(posted.back().message, WM_TEST_WRITTEN);
        EXPECT_EQ(posted.back().value, 0);
        for (const auto& p : posted) {
            EXPECT_EQ(p.runningAtPost, 1);  // the flag is cleared after the last post
        }
        EXPECT_EQ(thread.m_running, 0);
        EXPECT_FALSE(state.m_srcFile.IsOpen());
        EXPECT_FALSE(state.m_dstFile.IsOpen());
    }
}

// A whole worker on its own thread: the body a command would launch.
std::function<void()> LoopWorker(CWorkerThread& thread, IWorkerSink& sink, RecordingOperation& op,
                                 uint32_t total)
{
    return [&thread, &sink, &op, total] {
        RunWorker(thread.Context(sink), WM_BENCH_DONE,
                  [&] { RunBlockLoop(thread.Token(), total, op); });
    };
}

// The thread is the last member, so it is destroyed first and joins a worker that a failed
// assertion left running while the operation and the sink it uses still exist.
class LaunchWorkerTest : public ::testing::Test {
protected:
    LaunchWorkerTest() : m_sink(&m_state.m_running) {}
    RecordingOperation m_op;
    std::atomic<bool> m_release{false};
    std::atomic<pid_t> m_workerTid{0};
    CRecordingSink m_sink;
    CWorkerThread m_state;
};

TEST_F(LaunchWorkerTest, StopReachesALaunchedWorkerAndItIsJoined)
{
    m_op.m_onBlock = [&](uint32_t index) {
        if (index == 3) {
            PollUntil([&] { return m_release.load(); });
        }
        return true;
    };
    m_state.ClearStopRequest();
    m_state.Launch(LoopWorker(m_state, m_sink, m_op, 10 * kBlockSize + 100));
    EXPECT_EQ(m_state.m_running, 1);
    ASSERT_TRUE(PollUntil([&] { return m_op.m_blocksStarted == 3; }));
    m_state.RequestStop();
    m_release = true;
    m_state.StopAndJoin();

    EXPECT_EQ(m_state.m_running, 0);
    const std::vector<std::string> expected = {
        "block 1", "done 32768 9",  "between", "block 2",  "done 65536 19", "between",
        "block 3", "done 98304 29", "between", "tail 100", "final 98404",
    };
    EXPECT_EQ(m_op.Calls(), expected);
    ASSERT_EQ(m_sink.Posts().size(), 1u);
    EXPECT_EQ(m_sink.Posts()[0].message, WM_BENCH_DONE);

    // The next command launches again on the same thread; the finished thread is joined first.
    RecordingOperation second;
    m_state.ClearStopRequest();
    m_state.Launch(LoopWorker(m_state, m_sink, second, 2 * kBlockSize));
    ASSERT_TRUE(PollUntil([&] { return m_sink.Posts().size() == 2; }));
    m_state.Join();  // as a completion handler does: the flag is surely 0 after it
    EXPECT_EQ(m_state.m_running, 0);
    EXPECT_EQ(second.Calls(), ExpectedCalls(2 * kBlockSize, {50, 100}));
}

#if !defined(_WIN32)
TEST_F(LaunchWorkerTest, StopAndJoinWakesAWorkerInItsStopWait)
{
    // Flag without event: the worker sits in its 1,000 ms waits until something happens.
    m_state.m_stop.m_requested = 1;
    const auto body = LoopWorker(m_state, m_sink, m_op, 4 * kBlockSize);
    m_state.Launch([&, body] {
        m_workerTid = gettid();
        body();
    });
    ASSERT_TRUE(PollUntil([&] { return m_workerTid != 0 && ThreadIsAsleep(m_workerTid); }));
    m_state.StopAndJoin();
    EXPECT_EQ(m_op.Calls(), (std::vector<std::string>{"tail 0", "final 0"}));
    EXPECT_EQ(m_state.m_running, 0);
    EXPECT_TRUE(m_sink.Has(WM_BENCH_DONE));
}
#endif

// The dialog going away while its worker runs: the destructor stops the worker at its next
// block boundary and waits for it, so the worker never outlives the members it uses.
TEST(WorkerThreadTest, DestructorStopsAndJoinsARunningWorker)
{
    CRecordingSink sink;
    RecordingOperation op;
    auto state = std::make_unique<CWorkerThread>();
    const uint32_t total = 0xFFFFFFFFu;  // 131,071 blocks: far more than run before the stop
    state->Launch(LoopWorker(*state, sink, op, total));
    ASSERT_TRUE(PollUntil([&] { return op.m_blocksStarted >= 2; }));
    state.reset();

    ASSERT_TRUE(sink.Has(WM_BENCH_DONE));
    const auto calls = op.Calls();
    EXPECT_EQ(calls[calls.size() - 2], "tail 32767");
    EXPECT_LT(op.m_percents.size(), total >> 15);
}

}  // namespace
