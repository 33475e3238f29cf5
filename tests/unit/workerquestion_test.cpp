// A worker's question to its front end: the front end's answer reaches the worker, a stop
// answers No without one, and an answer that comes after the worker gave up is not kept for
// its next question.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "worker/workerquestion.h"

namespace {

struct AnswerCase {
    const char* name;
    bool answer;
};

class WorkerQuestionAnswer : public testing::TestWithParam<AnswerCase> {};

// The front end answers on its own thread, after the question was posted to it.
TEST_P(WorkerQuestionAnswer, ReachesTheWaitingWorker)
{
    CWorkerQuestion question;
    std::atomic<bool> posted{false};
    bool asked = !GetParam().answer;
    std::thread worker([&] {
        asked = question.Ask([&] { posted = true; }, [] { return false; });
    });
    while (!posted) std::this_thread::yield();
    question.Answer(GetParam().answer);
    worker.join();
    EXPECT_EQ(asked, GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Answers, WorkerQuestionAnswer,
                         testing::Values(AnswerCase{"yes", true}, AnswerCase{"no", false}),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                             return std::string(info.param.name);
                         });

// No answer comes (the window is closing): the stop answers No, and a Yes given after that is
// dropped rather than answering the next question.
TEST(WorkerQuestion, AStopAnswersNoAndALateAnswerIsDropped)
{
    CWorkerQuestion question;
    std::atomic<bool> stop{false};
    std::atomic<bool> posted{false};
    bool asked = true;
    std::thread worker([&] {
        asked = question.Ask([&] { posted = true; }, [&] { return stop.load(); });
    });
    while (!posted) std::this_thread::yield();
    stop = true;
    worker.join();
    EXPECT_FALSE(asked);

    question.Answer(true);
    stop = true;
    EXPECT_FALSE(question.Ask([] {}, [&] { return stop.load(); }));
}

}  // namespace
