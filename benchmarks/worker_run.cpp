// Runs one worker once, through the code path the dialog uses, with a sink that drops the
// progress, so that benchmarks/run can time it beside the command-line tool doing the same job.
//
//   worker_run verify FILE           capacity-test verifier (TestVerifyWorker)
//   worker_run capwrite FILE BYTES [EXTRAS]
//                                    capacity-test writer (TestWriteWorker); free space is given
//                                    so that the test size is the smallest one >= BYTES. EXTRAS:
//                                    full (the program's: prints and samples), prints (no
//                                    samples) or bare (neither), for benchmarks/writer
//   worker_run read FILE             benchmark panel workers (bench/)
//   worker_run write FILE BYTES
//   worker_run copy SRC DST
//   worker_run compare SRC DST
//   worker_run cpubound BYTES        the capacity test's own limits, in memory: prints the MB/s
//                                    of fill + MD5 (the writer's work) and of MD5 alone (the
//                                    verifier's) over BYTES
//
// Prints nothing on success except capwrite, which prints the test size in bytes. A worker
// error, a verify that does not find the file intact, or a compare that finds a difference
// exits with 1: a figure for a run that went wrong would be meaningless.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/benchworkers.h"
#include "captest/testplan.h"
#include "captest/testrandom.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"

namespace {

// Progress goes nowhere (a window would only draw it); an error or a difference is kept.
class CQuietSink : public IWorkerSink {
public:
    void Post(WorkerMessage, int64_t) override {}
    void PostText(WorkerMessage message, const std::string& text) override
    {
        m_failure = message == WM_BENCH_DIFF ? "files differ: " + text : text;
    }
    std::string m_failure;
};

// Free space whose nine tenths, after rounding down to 256 bytes, are at least `bytes`.
uint64_t FreeSpaceFor(uint64_t bytes)
{
    const uint64_t free = (bytes * 10 + 8) / 9;
    return (free + 255) / 256 * 256;
}

// MB/s of `work` over `bytes`, in 32,768-byte blocks.
template <class Work>
double Rate(uint64_t bytes, Work work)
{
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < bytes; done += kBlockSize) {
        work();
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    return static_cast<double>(bytes) / 1048576.0 / seconds.count();
}

int CpuBound(uint64_t bytes)
{
    auto buffer = std::make_unique<uint8_t[]>(kBlockSize);
    CTestRandom random;
    random.Seed(1);
    CMD5Digest md5;
    md5.Init();
    const double writer = Rate(bytes, [&] {
        random.FillRandomBlock(buffer.get());
        md5.Update(buffer.get(), kBlockSize);
    });
    const double verifier = Rate(bytes, [&] { md5.Update(buffer.get(), kBlockSize); });
    std::printf("fill_md5 %.1f\nmd5 %.1f\n", writer, verifier);
    return 0;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: worker_run verify FILE | capwrite FILE BYTES [full|prints|bare] |\n"
                 "                  read FILE |\n"
                 "                  write FILE BYTES | copy SRC DST | compare SRC DST |\n"
                 "                  cpubound BYTES\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return Usage();
    }
    const std::string operation = argv[1];
    if (operation == "cpubound" && argc == 3) {
        return CpuBound(std::strtoull(argv[2], nullptr, 10));
    }
    // The state is 64 KB of buffer and more: it lives on the heap, as the dialog does.
    auto state = std::make_unique<CWorkerState>();
    state->m_srcPath = argv[2];
    state->m_dstPath = argc > 3 ? argv[3] : "";
    CQuietSink sink;
    state->m_running = 1;

    if (operation == "verify" && argc == 3) {
        TestVerifyWorker(*state, sink);
        if (sink.m_failure.empty() && !IsTestFileIntact(*state)) {
            sink.m_failure = "Contents different !";
        }
    } else if (operation == "capwrite" && (argc == 4 || argc == 5)) {
        const std::string extras = argc == 5 ? argv[4] : "full";
        if (extras != "full" && extras != "prints" && extras != "bare") {
            return Usage();
        }
        state->m_dstPath = argv[2];
        state->m_capacityTest.m_testPlan =
            PlanTestFiles(FreeSpaceFor(std::strtoull(argv[3], nullptr, 10)));
        TestWriteWorkerWith(*state, sink,
                            extras == "full"     ? WriterExtras::PrintsAndSamples
                            : extras == "prints" ? WriterExtras::PrintsOnly
                                                 : WriterExtras::None);
        if (sink.m_failure.empty()) {
            std::printf("%llu\n", static_cast<unsigned long long>(state->m_totalBytes.load()));
        }
    } else if (operation == "read" && argc == 3) {
        ReadWorker(*state, sink);
    } else if (operation == "write" && argc == 4) {
        state->m_writeSize = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
        WriteWorker(*state, sink);
    } else if (operation == "copy" && argc == 4) {
        CopyWorker(*state, sink);
    } else if (operation == "compare" && argc == 4) {
        CompareWorker(*state, sink);
    } else {
        return Usage();
    }

    if (!sink.m_failure.empty()) {
        std::fprintf(stderr, "worker_run %s: %s\n", operation.c_str(), sink.m_failure.c_str());
        return 1;
    }
    return 0;
}
