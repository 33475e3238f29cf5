// Throughput of the capacity test's writer and verifier, and of the fill alone (rand() against
// the private random_r state). Prints MB/s (MB = 1,048,576 bytes).
//
//   captest_throughput [folder [megabytes [runs]]]     defaults: /dev/shm 1024 3
//
// On tmpfs the figures are the program's own cost (fill, MD5, copies): dropping cached pages
// does nothing there, the pages are the storage. On a real drive they include the device.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "captest/captest.h"

namespace {

class CCountingSink : public IWorkerSink {
public:
    void Post(WorkerMessage, int64_t) override {}
    void PostText(WorkerMessage message, const std::string& text) override {
        if (message == WM_WORKER_ERROR) {
            m_error = text;
        }
    }
    std::string m_error;
};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double MBps(uint64_t bytes, double seconds) {
    return static_cast<double>(bytes) / 1048576.0 / seconds;
}

double FillRate(bool privateState, uint32_t fills) {
    std::vector<uint8_t> buffer(kBlockSize);
    CTestRandom random;
    random.Seed(12345);
    std::srand(12345);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t f = 0; f < fills; ++f) {
        if (privateState) {
            random.FillRandomBlock(buffer.data());
        } else {
            for (uint8_t& b : buffer) {
                b = static_cast<uint8_t>(std::rand() % 256);
            }
        }
    }
    return MBps(static_cast<uint64_t>(fills) * kBlockSize, Seconds(start));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : "/dev/shm";
    const uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::string path = folder + "/TESTDATA.XXX";

    // Free space whose nine tenths are about the requested size.
    const uint64_t freeToCaller = megabytes * 1048576 * 10 / 9 + 256;
    auto state = std::make_unique<CWorkerState>();
    state->m_dstPath = path;
    state->m_srcPath = path;
    state->m_freeToCaller = freeToCaller;
    const uint32_t size = ComputeTestSize(freeToCaller);
    std::printf("test file %s, %u bytes (%.1f MB), %d runs\n", path.c_str(), size,
                size / 1048576.0, runs);

    const uint32_t fills = 64u << 20 >> 15;  // 64 MB of fill
    std::printf("fill, rand() %% 256:          %8.1f MB/s\n", FillRate(false, fills));
    std::printf("fill, random_r private state: %8.1f MB/s\n", FillRate(true, fills));

    CCountingSink sink;
    for (int run = 1; run <= runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        state->m_running = 1;
        TestWriteWorker(*state, sink);
        const double writeSeconds = Seconds(start);

        start = std::chrono::steady_clock::now();
        state->m_running = 1;
        TestVerifyWorker(*state, sink);
        const double verifySeconds = Seconds(start);

        if (!sink.m_error.empty()) {
            std::fprintf(stderr, "%s\n", sink.m_error.c_str());
            return 1;
        }
        std::printf("run %d: write %8.1f MB/s, verify %8.1f MB/s, %s\n", run,
                    MBps(size, writeSeconds), MBps(size, verifySeconds),
                    IsTestFileIntact(*state) ? FormatCompareOk(state->m_testFileSize).c_str()
                                             : "Contents different !");
    }
    std::remove(path.c_str());
    return 0;
}
