// Worker posts reach the dialog's thread as queued events.
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include "dialog/dialogsink.h"
#include "tests/gui/guitest.h"

namespace {

struct Received {
    int id;
    int64_t number;
    wxString text;
};

TEST(DialogSink, PostsFromAWorkerThreadArriveInOrderOnTheGuiThread)
{
    wxEvtHandler target;
    std::vector<Received> received;
    const std::thread::id guiThread = std::this_thread::get_id();
    target.Bind(wxEVT_THREAD, [&](wxThreadEvent& event) {
        EXPECT_EQ(std::this_thread::get_id(), guiThread);
        received.push_back({event.GetId(), PostedNumber(event), event.GetString()});
    });

    CDialogSink sink(target);
    std::thread worker([&] {
        sink.Post(WM_TEST_PERCENT, 42);
        sink.Post(WM_BENCH_BYTES, 0xFFFFFFFFll);  // a full unsigned 32-bit count
        sink.PostText(WM_BENCH_DIFF, "Different at 4096");
        sink.Post(WM_TEST_WRITTEN, 0);
    });
    worker.join();

    ASSERT_TRUE(PumpUntil([&] { return received.size() == 4; }));
    EXPECT_EQ(received[0].id, WM_TEST_PERCENT);
    EXPECT_EQ(received[0].number, 42);
    EXPECT_EQ(received[1].id, WM_BENCH_BYTES);
    EXPECT_EQ(received[1].number, 0xFFFFFFFFll);
    EXPECT_EQ(received[2].id, WM_BENCH_DIFF);
    EXPECT_EQ(received[2].text, "Different at 4096");
    EXPECT_EQ(received[3].id, WM_TEST_WRITTEN);
    EXPECT_EQ(received[3].number, 0);
}

// A benchmark moves files of any size: its byte counts pass 2 GiB and 4 GiB, where a 32-bit
// number (a long on Windows) turns negative or wraps.
TEST(DialogSink, CountsOf2GiBAndMoreArriveWhole)
{
    const int64_t counts[] = {
        0x7FFFFFFFll,          // the last count a 32-bit long holds
        0x80000000ll,          // 2 GiB
        0x100000000ll,         // 4 GiB: 0 in 32 bits
        5368709120ll + 32768,  // 5 GiB and a block
        0x7FFFFFFFFFFFFFFFll, -1,
    };
    wxEvtHandler target;
    std::vector<int64_t> received;
    target.Bind(wxEVT_THREAD,
                [&](wxThreadEvent& event) { received.push_back(PostedNumber(event)); });
    CDialogSink sink(target);
    std::thread worker([&] {
        for (const int64_t count : counts) sink.Post(WM_BENCH_BYTES, count);
    });
    worker.join();
    ASSERT_TRUE(PumpUntil([&] { return received.size() == std::size(counts); }));
    EXPECT_EQ(received, std::vector<int64_t>(std::begin(counts), std::end(counts)));
}

}  // namespace
