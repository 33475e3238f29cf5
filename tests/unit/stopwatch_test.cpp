/*
 * Drives a stopwatch against scripted counter readings and checks the single signed state word
 * that holds its whole condition. The word is 0 when clear, the start reading while running, and
 * minus the measured ticks once stopped. The first construction measures the cost of a Start/Stop
 * pair and keeps it in process-wide values, so the fixture resets these around each test. A probe
 * subclass exposes the word and writes its lock calls into the same log as the counter reads,
 * which lets tests compare their order. Most tests preset the calibration, so that each scripted
 * reading belongs to the operation under test.
 */
#include "util/stopwatch.h"

#include "platform/counter.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

// The counter seam: each read takes the next scripted tick and is logged, so a test sees how
// many reads happened and in what order with Lock and Unlock. A read with no tick left is a
// read the stopwatch should not have made.
std::deque<int64_t> g_ticks;
int64_t g_frequency = 0;
// Shared by the counter and all probes, so one sequence shows how reads and locks of different
// stopwatches interleave.
std::vector<std::string> g_log;

int64_t ScriptedCounter()
{
    g_log.push_back("read");
    // The failure is recorded without stopping the test, so a value still has to be returned.
    if (g_ticks.empty()) {
        ADD_FAILURE() << "unexpected counter read";
        return 0;
    }
    const int64_t tick = g_ticks.front();
    g_ticks.pop_front();
    return tick;
}

int64_t ScriptedFrequency()
{
    return g_frequency;
}

// Shows the state word and logs its Lock and Unlock calls under its name.
class CProbeStopwatch : public CStopwatch {
public:
    // The base is built before m_name and before the overrides apply, so locking done while
    // calibrating or starting here reaches the base class's Lock and leaves no entry in g_log.
    CProbeStopwatch(std::string name, bool startNow) : CStopwatch(startNow), m_name(std::move(name))
    {}
    // The source is a complete object, so its overridden Lock and Unlock are called and logged
    // under its own name.
    CProbeStopwatch(std::string name, const CStopwatch& other)
        : CStopwatch(other), m_name(std::move(name))
    {}
    // Logs without taking a real lock; these tests run on one thread and check the order of calls.
    void Lock() const override { g_log.push_back(m_name + ".Lock"); }
    void Unlock() const override { g_log.push_back(m_name + ".Unlock"); }
    int64_t Ticks() const { return m_ticks; }

private:
    std::string m_name;
};

class StopwatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Uncalibrated, as at program start.
        g_perfFrequency = 0;
        g_stopwatchOverhead = 0;
        g_ticks.clear();
        g_log.clear();
        g_frequency = 1'000'000;
        platform::SetPerformanceCounterForTesting(ScriptedCounter, ScriptedFrequency);
    }

    void TearDown() override
    {
        platform::SetPerformanceCounterForTesting(nullptr, nullptr);
        // Catches the opposite of an unexpected read: a reading the test supplied but the
        // stopwatch did not take.
        EXPECT_TRUE(g_ticks.empty()) << g_ticks.size() << " scripted ticks were never read";
        // Left nonzero, the frequency would make the next stopwatch built in this process skip its
        // calibration.
        g_perfFrequency = 0;
        g_stopwatchOverhead = 0;
    }

    // As if calibrated: 1 tick is 1 microsecond, and a Start/Stop pair measured 3 ticks.
    static void Calibrated()
    {
        g_perfFrequency = 1'000'000;
        // Kept as start minus stop, hence negative: 1000 - 1003 = -3. Stop subtracts it from a
        // difference that is negative too, which shortens the interval.
        g_stopwatchOverhead = -3;
    }
};

TEST_F(StopwatchTest, FirstConstructionCalibratesOnce)
{
    g_frequency = 2'000'000;
    g_ticks = {1000, 1003};  // the calibration's Start and Stop
    CProbeStopwatch first("first", false);
    EXPECT_EQ(g_perfFrequency, 2'000'000);
    EXPECT_EQ(g_stopwatchOverhead, -3);
    EXPECT_EQ(first.Ticks(), 0);  // cleared after calibrating

    // Neither another construction nor a copy reads the counter or changes the values.
    g_frequency = 5;
    // Both scripted ticks are used up, so another calibration would fail on the read and would
    // also store 5 as the frequency.
    CProbeStopwatch second("second", false);
    CProbeStopwatch copy("copy", first);
    EXPECT_EQ(g_perfFrequency, 2'000'000);
    EXPECT_EQ(g_stopwatchOverhead, -3);
    EXPECT_EQ(second.Ticks(), 0);
}

TEST_F(StopwatchTest, CalibrationPairOfZeroTicksLeavesNoOverhead)
{
    // Two equal readings, as a coarse counter can give, still count as a calibration.
    g_ticks = {1000, 1000};
    CStopwatch stopwatch(false);
    EXPECT_EQ(g_stopwatchOverhead, 0);
}

TEST_F(StopwatchTest, CopyDoesNotCalibrate)
{
    Calibrated();
    const CProbeStopwatch source("source", false);
    g_perfFrequency = 0;  // a calibration would set it again
    const CProbeStopwatch copy("copy", source);
    EXPECT_EQ(g_perfFrequency, 0);
    // Only the copy itself, no counter read. The target's own Lock is the base class's
    // while its base part is being built.
    EXPECT_EQ(g_log, (std::vector<std::string>{"source.Lock", "source.Unlock"}));
}

TEST_F(StopwatchTest, StartNowRunsFromTheNextReading)
{
    g_ticks = {1000, 1003, 5000};  // calibration, then the start
    // Calibration has to take its pair before the start does; in the other order the state would
    // be 1000.
    const CProbeStopwatch stopwatch("s", true);
    EXPECT_EQ(stopwatch.Ticks(), 5000);
}

TEST_F(StopwatchTest, FrequencyAndPerTickValues)
{
    struct Case {
        int64_t reported;
        int64_t stored;
        bool highResolution;
        double seconds, milliseconds, microseconds;
    };
    const Case cases[] = {
        {0, 1, false, 1.0, 1000.0, 1'000'000.0},  // 0 would divide by zero
        {1, 1, false, 1.0, 1000.0, 1'000'000.0},
        {2, 2, true, 0.5, 500.0, 500'000.0},
        {1'000'000'000, 1'000'000'000, true, 1e-9, 1e-6, 1e-3},
    };
    for (const Case& c : cases) {
        // Zero marks the process as uncalibrated, so each case measures again and takes up its own
        // reported frequency.
        g_perfFrequency = 0;
        g_frequency = c.reported;
        g_ticks = {1000, 1003};
        const CStopwatch stopwatch(false);
        EXPECT_EQ(g_perfFrequency, c.stored) << "reported " << c.reported;
        EXPECT_EQ(CStopwatch::IsHighResolution(), c.highResolution) << "reported " << c.reported;
        EXPECT_DOUBLE_EQ(CStopwatch::SecondsPerTick(), c.seconds) << "reported " << c.reported;
        EXPECT_DOUBLE_EQ(CStopwatch::MillisecondsPerTick(), c.milliseconds)
            << "reported " << c.reported;
        EXPECT_DOUBLE_EQ(CStopwatch::MicrosecondsPerTick(), c.microseconds)
            << "reported " << c.reported;
    }
}

// Scenarios on a calibrated stopwatch with an overhead of 3 ticks (1 tick = 1 microsecond).
// Each step names an operation, the counter reading it takes (none where it must not read)
// and the state word after it; Elapsed also checks the microseconds it returns.
enum class Op { StartResume, StartRestart, Stop, Elapsed };

struct Step {
    Op op;
    // Empty means the operation must not read the counter; a read would then find no tick and
    // fail.
    std::optional<int64_t> reading;
    // Positive while running, negative when stopped with time on it, 0 when clear.
    int64_t ticksAfter;
    double elapsed = 0.0;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// Stop stores state - reading + 3, capped at 0: 1000 - 1100 + 3 = -97. Resuming adds the new
// reading to that, 2000 - 97 = 1903, so the next Stop at 2050 gives 1903 - 2050 + 3 = -144, which
// is 97 + 47. The cap keeps a result from turning positive, which would read as running: 1000 -
// 1001 + 3 = 2 becomes 0. A start reading of 0 looks like the clear state, so the Stop after it
// takes no reading.
const std::vector<Scenario> kScenarios = {
    {"never started reads 0", {{Op::Elapsed, {}, 0, 0.0}, {Op::Stop, {}, 0}}},
    {"start and stop keep minus the ticks less the overhead",
     {{Op::StartResume, 1000, 1000},
      {Op::Stop, 1100, -97},
      {Op::Stop, {}, -97},
      {Op::Elapsed, {}, -97, 97.0},
      {Op::Elapsed, {}, -97, 97.0}}},
    {"interval equal to the overhead reads exactly 0",
     {{Op::StartResume, 1000, 1000}, {Op::Stop, 1003, 0}, {Op::Elapsed, {}, 0, 0.0}}},
    {"interval shorter than the overhead reads exactly 0",
     {{Op::StartResume, 1000, 1000}, {Op::Stop, 1001, 0}, {Op::Elapsed, {}, 0, 0.0}}},
    {"interval one tick longer than the overhead",
     {{Op::StartResume, 1000, 1000}, {Op::Stop, 1004, -1}, {Op::Elapsed, {}, -1, 1.0}}},
    {"resume adds the new interval less the overhead once more",
     {{Op::StartResume, 1000, 1000},
      {Op::Stop, 1100, -97},
      {Op::StartResume, 2000, 1903},
      {Op::Stop, 2050, -144}}},
    {"resume whose sum is no more than the overhead reads 0",
     {{Op::StartResume, 1000, 1000},
      {Op::Stop, 1004, -1},
      {Op::StartResume, 2000, 1999},
      {Op::Stop, 2002, 0}}},
    {"resume from clear starts from now",
     {{Op::StartResume, 1000, 1000},
      {Op::Stop, 1002, 0},
      {Op::StartResume, 2000, 2000},
      {Op::Stop, 2010, -7}}},
    {"restart drops the earlier run",
     {{Op::StartResume, 1000, 1000},
      {Op::Stop, 1100, -97},
      {Op::StartRestart, 2000, 2000},
      {Op::Stop, 2010, -7}}},
    {"restart while running starts from now",
     {{Op::StartResume, 1000, 1000}, {Op::StartRestart, 1500, 1500}, {Op::Stop, 1600, -97}}},
    {"start without restart while running starts from now",
     {{Op::StartResume, 1000, 1000}, {Op::StartResume, 1500, 1500}, {Op::Stop, 1600, -97}}},
    {"reading a running stopwatch leaves it running from the same start",
     {{Op::StartResume, 1000, 1000},
      {Op::Elapsed, 1100, 1000, 97.0},
      {Op::Elapsed, 1200, 1000, 197.0},
      {Op::Stop, 1300, -297}}},
    {"a counter that reads 0 measures nothing",
     {{Op::StartResume, 0, 0}, {Op::Stop, {}, 0}, {Op::Elapsed, {}, 0, 0.0}}},
};

TEST_F(StopwatchTest, StateTransitions)
{
    for (const Scenario& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        Calibrated();
        // A new stopwatch for each scenario, so the first step begins from state 0.
        CProbeStopwatch stopwatch("s", false);
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // A reading left by a failed step must not feed the next one.
            g_ticks.clear();
            if (step.reading) {
                g_ticks.push_back(*step.reading);
            }
            switch (step.op) {
            case Op::StartResume:
                stopwatch.Start(false);
                break;
            case Op::StartRestart:
                stopwatch.Start(true);
                break;
            case Op::Stop:
                stopwatch.Stop();
                break;
            case Op::Elapsed:
                EXPECT_DOUBLE_EQ(stopwatch.ElapsedMicroseconds(), step.elapsed);
                break;
            }
            EXPECT_TRUE(g_ticks.empty()) << "the scripted reading was not taken";
            EXPECT_EQ(stopwatch.Ticks(), step.ticksAfter);
        }
    }
}

// Whether Stop reads at all depends on the state, which it examines under the lock; the stopped
// case shows the lock taken without a read. Start needs a reading in any state.
TEST_F(StopwatchTest, CounterIsReadBeforeLockInStartAndAfterLockInStop)
{
    Calibrated();
    CProbeStopwatch stopwatch("s", false);
    struct Case {
        const char* name;
        bool start;  // else Stop
        std::optional<int64_t> reading;
        std::vector<std::string> log;
    };
    // The order matters: the cases share one stopwatch, so the first leaves it running for the
    // second, which stops it for the third.
    const Case cases[] = {
        {"Start", true, 1000, {"read", "s.Lock", "s.Unlock"}},
        {"Stop running", false, 1100, {"s.Lock", "read", "s.Unlock"}},
        {"Stop stopped", false, {}, {"s.Lock", "s.Unlock"}},
    };
    for (const Case& c : cases) {
        g_log.clear();
        if (c.reading) {
            g_ticks = {*c.reading};
        }
        if (c.start) {
            stopwatch.Start(false);
        } else {
            stopwatch.Stop();
        }
        EXPECT_EQ(g_log, c.log) << c.name;
    }
}

TEST_F(StopwatchTest, CopyFromLocksSourceFirstAndUnlocksItLast)
{
    Calibrated();
    CProbeStopwatch source("source", false);
    CProbeStopwatch target("target", false);
    g_ticks = {1000};
    source.Start(false);

    // Drops the entries made by Start, leaving those of the copy.
    g_log.clear();
    target.CopyFrom(source);
    EXPECT_EQ(g_log, (std::vector<std::string>{"source.Lock", "target.Lock", "target.Unlock",
                                               "source.Unlock"}));
    EXPECT_EQ(target.Ticks(), 1000);

    g_log.clear();
    // Source and target are one object here, so the usual sequence would lock it twice.
    target.CopyFrom(target);
    EXPECT_TRUE(g_log.empty()) << "copying from itself took its lock";
}

TEST_F(StopwatchTest, CopyOfARunningStopwatchRunsFromTheSameStart)
{
    Calibrated();
    CProbeStopwatch original("original", false);
    g_ticks = {1000};
    original.Start(false);

    CProbeStopwatch copy("copy", original);
    EXPECT_EQ(copy.Ticks(), 1000);

    // Taken in call order: the copy stops at 1100 and gives 1000 - 1100 + 3 = -97, the original at
    // 1200 and gives -197.
    g_ticks = {1100, 1200};
    copy.Stop();
    original.Stop();
    EXPECT_EQ(copy.Ticks(), -97);
    EXPECT_EQ(original.Ticks(), -197);  // stopping the copy left the original running
}

TEST_F(StopwatchTest, ElapsedConvertsInFloatingPoint)
{
    // 9e15 ticks at 1 GHz (about 104 days): ticks x 1,000,000 would overflow 64-bit integers.
    struct Case {
        int64_t frequency;
        int64_t ticks;
        double microseconds;
    };
    // The last case has no whole result: 10 ticks at 3 Hz are 3,333,333.3 microseconds, so an
    // integer division would lose the fraction.
    const Case cases[] = {
        {1'000'000'000, 1500, 1.5},
        {1'000'000'000, 9'000'000'000'000'000, 9e12},
        {3, 10, 10.0 * 1e6 / 3.0},
    };
    for (const Case& c : cases) {
        g_perfFrequency = c.frequency;
        // Without overhead the stopped state is exactly minus the case's ticks, so the conversion
        // alone is tested.
        g_stopwatchOverhead = 0;
        CStopwatch stopwatch(false);
        // The start reading is above 0 because a start at 0 would leave the stopwatch clear and
        // Stop would measure nothing.
        g_ticks = {1'000'000, 1'000'000 + c.ticks};
        stopwatch.Start(false);
        stopwatch.Stop();
        EXPECT_DOUBLE_EQ(stopwatch.ElapsedMicroseconds(), c.microseconds) << c.ticks << " ticks";
    }
}

}  // namespace
