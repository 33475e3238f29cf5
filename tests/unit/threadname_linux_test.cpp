// Thread names as the system's tools show them (/proc/self/task/TID/comm, which top -H and
// ps -L read): the I/O stage's thread carries its own, so its share of the CPU can be told
// apart from the worker's.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

#include "platform/threadname.h"
#include "worker/blockring.h"
#include "worker/iostage.h"

namespace {

std::string ThisThreadsName()
{
    char name[64] = {};
    EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    return name;
}

struct NameCase {
    const char* given;
    const char* shown;
};

// A name over the kernel's 15 bytes keeps its first 15 rather than leaving the thread with the
// process's name.
TEST(ThreadName, TheThreadShowsTheNameGivenCutTo15Bytes)
{
    const NameCase cases[] = {
        {"tv-io", "tv-io"},
        {"fifteen-bytes-x", "fifteen-bytes-x"},
        {"sixteen-bytes-xy", "sixteen-bytes-x"},
        {"a-much-longer-thread-name", "a-much-longer-t"},
    };
    for (const NameCase& c : cases) {
        std::string shown;
        std::thread thread([&] {
            platform::NameThisThread(c.given);
            shown = ThisThreadsName();
        });
        thread.join();
        EXPECT_EQ(shown, c.shown) << c.given;
    }
}

TEST(ThreadName, TheIoStageRunsOnAThreadNamedTvIo)
{
    CBlockRing ring(2, 8);
    std::string shown;
    CIoStage stage(ring, [&] { shown = ThisThreadsName(); });
    stage.Finish();
    EXPECT_EQ(shown, "tv-io");
}

}  // namespace
