// Runs one worker once, through the code path the dialog uses (on a worker thread of its own,
// named "tv-worker"), with a sink that drops the progress, so that benchmarks/run can time it
// beside the command-line tool doing the same job.
//
//   worker_run [--cpu OUT] verify FILE
//                                    capacity-test verifier (TestVerifyWorker) over the set of
//                                    test files, TESTDATA.XXX at FILE and the numbered beside it
//   worker_run [--cpu OUT] capwrite FILE BYTES [EXTRAS]
//                                    capacity-test writer (TestWriteWorker) with the plan the
//                                    program makes (PlanTestFiles) for free space whose nine
//                                    tenths are BYTES: TESTDATA.XXX and, past 4 GiB - 1, the
//                                    numbered files. EXTRAS: full (the program's: prints and
//                                    samples), prints (no samples) or bare (neither), for
//                                    benchmarks/writer
//   worker_run read FILE             benchmark panel workers (bench/)
//   worker_run write FILE BYTES
//   worker_run copy SRC DST
//   worker_run compare SRC DST
//   worker_run cpubound BYTES        the capacity test's own limits, in memory, over BYTES each:
//                                    prints the MB/s of the fill alone, of MD5 on one core and
//                                    on two (two threads, each digesting its own buffer at once:
//                                    the sum), and of fill + MD5 on one core (the writer's work
//                                    before it had threads of its own for them)
//   worker_run fill BYTES            the fill alone over BYTES, its MB/s: small enough to run
//                                    under valgrind --tool=callgrind, which counts its
//                                    instructions whatever else the machine runs
//
// --cpu OUT: writes to OUT the CPU time each thread of this process spent during the run, by
// thread name ("thread NAME COUNT SECONDS", most first), what ended threads spent after their
// last sample ("unsampled SECONDS") and the run's wall time ("wall SECONDS").
//
// Prints nothing on success except capwrite, which prints the bytes of the whole set. A worker
// error, a write that its samples stopped early, a verify that does not find the files intact,
// or a compare that finds a difference exits with 1: a figure for a run that went wrong would
// be meaningless.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/benchworkers.h"
#include "benchmarks/threadcpu.h"
#include "captest/runfindings.h"
#include "captest/testplan.h"
#include "captest/testrandom.h"
#include "captest/testverdict.h"
#include "captest/testverifier.h"
#include "captest/testwriter.h"
#include "platform/threadname.h"
#include "util/md5.h"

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

// MD5 over `bytes` of its own buffer, as one verifier thread digests one file.
double Md5Rate(uint64_t bytes)
{
    auto buffer = std::make_unique<uint8_t[]>(kBlockSize);
    CTestRandom random;
    random.Seed(2);
    random.FillRandomBlock(buffer.get());
    CMD5Digest md5;
    md5.Init();
    return Rate(bytes, [&] { md5.Update(buffer.get(), kBlockSize); });
}

int CpuBound(uint64_t bytes)
{
    auto buffer = std::make_unique<uint8_t[]>(kBlockSize);
    CTestRandom random;
    random.Seed(1);
    const double fill = Rate(bytes, [&] { random.FillRandomBlock(buffer.get()); });
    CMD5Digest md5;
    md5.Init();
    const double fillMd5 = Rate(bytes, [&] {
        random.FillRandomBlock(buffer.get());
        md5.Update(buffer.get(), kBlockSize);
    });
    const double md5One = Md5Rate(bytes);
    // Two at once, started together; each figure is its own thread's, so the sum is what two
    // cores digest while both are busy.
    double md5Two[2] = {};
    std::atomic<int> ready{0};
    std::thread second([&] {
        ready += 1;
        while (ready < 2) {}
        md5Two[1] = Md5Rate(bytes);
    });
    ready += 1;
    while (ready < 2) {}
    md5Two[0] = Md5Rate(bytes);
    second.join();
    std::printf("fill %.1f\nfill_md5 %.1f\nmd5 %.1f\nmd5_two_cores %.1f\n", fill, fillMd5, md5One,
                md5Two[0] + md5Two[1]);
    return 0;
}

int FillOnly(uint64_t bytes)
{
    auto buffer = std::make_unique<uint8_t[]>(kBlockSize);
    CTestRandom random;
    random.Seed(1);
    std::printf("fill %.1f\n", Rate(bytes, [&] { random.FillRandomBlock(buffer.get()); }));
    return 0;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: worker_run [--cpu OUT] verify FILE |\n"
                 "                  [--cpu OUT] capwrite FILE BYTES [full|prints|bare] |\n"
                 "                  read FILE |\n"
                 "                  write FILE BYTES | copy SRC DST | compare SRC DST |\n"
                 "                  cpubound BYTES | fill BYTES\n");
    return 2;
}

// The run's CPU by thread into `path`, for benchmarks/device.
bool WriteCpuReport(const std::string& path, const CpuReport& report, double wallSeconds)
{
    std::ofstream out(path);
    for (const ThreadCpu& thread : report.byName) {
        out << "thread " << thread.name << ' ' << thread.threads << ' ' << thread.seconds << '\n';
    }
    out << "unsampled " << report.unsampled << "\nwall " << wallSeconds << '\n';
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv)
{
    std::string cpuReport;
    if (argc > 2 && std::strcmp(argv[1], "--cpu") == 0) {
        cpuReport = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        return Usage();
    }
    const std::string operation = argv[1];
    if (operation == "cpubound" && argc == 3 && cpuReport.empty()) {
        return CpuBound(std::strtoull(argv[2], nullptr, 10));
    }
    if (operation == "fill" && argc == 3 && cpuReport.empty()) {
        return FillOnly(std::strtoull(argv[2], nullptr, 10));
    }
    const bool capwrite = operation == "capwrite" && (argc == 4 || argc == 5);
    const std::string extras = capwrite && argc == 5 ? argv[4] : "full";
    const bool known =
        (operation == "verify" && argc == 3) ||
        (capwrite && (extras == "full" || extras == "prints" || extras == "bare")) ||
        (operation == "read" && argc == 3) ||
        ((operation == "write" || operation == "copy" || operation == "compare") && argc == 4);
    if (!known || (!cpuReport.empty() && operation != "verify" && !capwrite)) {
        return Usage();
    }
    // The benchmark is 64 KB of buffer and more: it lives on the heap, as the dialog does.
    auto bench = std::make_unique<CBenchmark>();
    bench->m_srcPath = argv[2];
    bench->m_dstPath = argc > 3 ? argv[3] : "";
    CWriteJob writeJob;
    CWriteOutcome written;
    CCheckJob checkJob;
    CCheckOutcome checked;
    CTestProgress progress;
    CWorkerThread thread;
    CQuietSink sink;
    const CWorkerContext context = thread.Context(sink);
    uint64_t setBytes = 0;
    std::function<void()> work;
    if (operation == "verify") {
        checkJob.path = argv[2];
        work = [&] {
            TestVerifyWorker(checkJob, checked, progress, context);
            if (sink.m_failure.empty() && !IsTestFileIntact(checked)) {
                sink.m_failure = "Contents different !";
            }
        };
    } else if (capwrite) {
        writeJob.path = argv[2];
        writeJob.plan = PlanTestFiles(FreeSpaceFor(std::strtoull(argv[3], nullptr, 10)));
        for (uint32_t size : writeJob.plan) {
            setBytes += size;
        }
        writeJob.extras = extras == "full"     ? WriterExtras::PrintsAndSamples
                          : extras == "prints" ? WriterExtras::PrintsOnly
                                               : WriterExtras::None;
        work = [&] {
            TestWriteWorker(writeJob, written, progress, context);
            // A write the samples stopped early wrote less than the set: no figure for it.
            if (sink.m_failure.empty() && written.findings.stoppedEarly) {
                sink.m_failure = "stopped early: " + written.findings.earlyLine;
            }
        };
    } else if (operation == "read") {
        work = [&] { ReadWorker(*bench, context); };
    } else if (operation == "write") {
        bench->m_writeSize = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
        work = [&] { WriteWorker(*bench, context); };
    } else if (operation == "copy") {
        work = [&] { CopyWorker(*bench, context); };
    } else {
        work = [&] { CompareWorker(*bench, context); };
    }

    std::optional<CThreadCpuSampler> sampler;
    if (!cpuReport.empty()) {
        sampler.emplace();
    }
    const auto start = std::chrono::steady_clock::now();
    thread.Launch([&work] {
        platform::NameThisThread("tv-worker");
        work();
    });
    thread.Join();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

    if (!sink.m_failure.empty()) {
        std::fprintf(stderr, "worker_run %s: %s\n", operation.c_str(), sink.m_failure.c_str());
        return 1;
    }
    if (sampler && !WriteCpuReport(cpuReport, sampler->Stop(), wall.count())) {
        std::fprintf(stderr, "worker_run: could not write %s\n", cpuReport.c_str());
        return 1;
    }
    if (capwrite) {
        std::printf("%llu\n", static_cast<unsigned long long>(setBytes));
    }
    return 0;
}
