// CMD5Digest::Update against OpenSSL's MD5 on the same 32,768-byte pieces of the same data, in
// one run, so the ratio holds even on a noisy machine. Prints both throughputs (medians of the
// repetitions) and CMD5Digest's throughput as a fraction of OpenSSL's.
//
// Extra arguments are Google Benchmark flags and override the defaults below.

#include "util/md5.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kPieceSize = 32768;  // the program's block size
constexpr uint32_t kPieces = 32;        // 1 MB of data: cycles through L2, not one hot piece

const std::vector<uint8_t>& Data()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kPieceSize * kPieces);
        std::mt19937 generator(12345);
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(generator());
        }
        return bytes;
    }();
    return data;
}

struct EvpContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using EvpContext = std::unique_ptr<EVP_MD_CTX, EvpContextDeleter>;

std::string OpenSslDigestText(const uint8_t* data, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr);
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    return text;
}

void BM_CMD5Digest(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Data();
    CMD5Digest md5;
    uint32_t piece = 0;
    for (auto _ : state) {
        md5.Update(&data[piece * kPieceSize], kPieceSize);
        piece = (piece + 1) % kPieces;
    }
    benchmark::DoNotOptimize(md5.Final());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPieceSize);
}

void BM_OpenSSL_MD5(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Data();
    EvpContext context(EVP_MD_CTX_new());
    EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
    uint32_t piece = 0;
    for (auto _ : state) {
        EVP_DigestUpdate(context.get(), &data[piece * kPieceSize], kPieceSize);
        piece = (piece + 1) % kPieces;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPieceSize);
}

BENCHMARK(BM_CMD5Digest);
BENCHMARK(BM_OpenSSL_MD5);

// Keeps the median throughput of each benchmark (or its single run without repetitions).
class ThroughputReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const auto rate = run.counters.find("bytes_per_second");
            if ((median || single) && rate != run.counters.end()) {
                m_bytesPerSecond[run.run_name.function_name] = rate->second.value;
            }
        }
    }

    double BytesPerSecond(const std::string& name) const
    {
        const auto found = m_bytesPerSecond.find(name);
        return found == m_bytesPerSecond.end() ? 0.0 : found->second;
    }

private:
    std::map<std::string, double> m_bytesPerSecond;
};

}  // namespace

int main(int argc, char** argv)
{
    // Both must agree on the data before their speeds mean anything.
    CMD5Digest md5;
    md5.Update(Data().data(), static_cast<uint32_t>(Data().size()));
    const std::string ours = md5.Final();
    const std::string theirs = OpenSslDigestText(Data().data(), Data().size());
    if (ours != theirs) {
        std::fprintf(stderr, "bench_md5: digests differ: CMD5Digest %s, OpenSSL %s\n", ours.c_str(),
                     theirs.c_str());
        return 1;
    }

    // Interleaved repetitions, so a slow patch of the machine hits both sides alike.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {
        "--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
        "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"};
    for (std::string& flag : defaults) {
        args.push_back(flag.data());
    }
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 2;
    }

    ThroughputReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double mine = reporter.BytesPerSecond("BM_CMD5Digest");
    const double openssl = reporter.BytesPerSecond("BM_OpenSSL_MD5");
    if (mine <= 0.0 || openssl <= 0.0) {
        std::fprintf(stderr, "bench_md5: a benchmark did not run (filtered out?)\n");
        return 1;
    }
    constexpr double kMB = 1048576.0;
    std::printf("\nMD5 on %u-byte pieces (median throughput):\n", kPieceSize);
    std::printf("  CMD5Digest::Update  %8.1f MB/s\n", mine / kMB);
    std::printf("  OpenSSL MD5         %8.1f MB/s\n", openssl / kMB);
    std::printf("  ratio               %8.3f (target: at least 0.900)\n", mine / openssl);
    return 0;
}
