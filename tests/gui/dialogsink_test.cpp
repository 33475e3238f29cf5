// Worker posts reach the dialog's thread as queued events.
#include <thread>
#include <vector>

#include "dialog/dialogsink.h"
#include "tests/gui/guitest.h"

namespace {

struct Received {
    int id;
    long number;
    wxString text;
};

TEST(DialogSink, PostsFromAWorkerThreadArriveInOrderOnTheGuiThread)
{
    wxEvtHandler target;
    std::vector<Received> received;
    const std::thread::id guiThread = std::this_thread::get_id();
    target.Bind(wxEVT_THREAD, [&](wxThreadEvent& event) {
        EXPECT_EQ(std::this_thread::get_id(), guiThread);
        received.push_back({event.GetId(), event.GetExtraLong(), event.GetString()});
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
    EXPECT_EQ(received[1].number, 0xFFFFFFFFl);
    EXPECT_EQ(received[2].id, WM_BENCH_DIFF);
    EXPECT_EQ(received[2].text, "Different at 4096");
    EXPECT_EQ(received[3].id, WM_TEST_WRITTEN);
    EXPECT_EQ(received[3].number, 0);
}

}  // namespace
