// What the stretch prints cost on one core, beside what the writer already spends per byte:
// the fill of the pseudo-random data and its MD5. Each row runs over 1 GiB in the writer's
// 32,768-byte pieces, in turns with the others, and gives the median of the turns in ms per
// GiB and MB/s. Then the memory the prints take for runs of a few sizes.
//
//   bench_prints [TURNS]     TURNS: default 5
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "captest/testplan.h"
#include "captest/testrandom.h"
#include "captest/stretchprints.h"
#include "util/md5.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint32_t kPiece = 32768;
// The data fed: 64 MiB of the writer's fill, gone through 16 times (the cost of the prints
// does not depend on the values, and this keeps the run off the memory's limits).
constexpr uint32_t kDataBytes = 64u << 20;

double Seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The bytes of one GiB of the run, piece by piece, with the file offset of each piece.
void ForEachPiece(const std::vector<uint8_t>& data, const std::function<void(const uint8_t*)>& f)
{
    for (uint64_t done = 0; done < kGiB; done += kPiece) {
        f(data.data() + done % kDataBytes);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<uint8_t> data(kDataBytes);
    CTestRandom random;
    random.Seed(12345);
    for (uint32_t at = 0; at < kDataBytes; at += kBlockSize) {
        random.FillRandomBlock(data.data() + at);
    }
    const uint8_t header[kTestHeaderSize] = {1, 2, 3};

    // One file of 1 GiB printed, for the checker's rows.
    CStretchPrinter reference(kGiB);
    reference.BeginFile(0);
    ForEachPiece(data, [&](const uint8_t* p) { reference.Feed(p, kPiece); });
    reference.EndFile(header);
    // The same GiB with one byte changed in every stretch: each is looked for elsewhere.
    std::vector<uint8_t> changed(data);
    for (uint32_t at = 1000; at < kDataBytes; at += kStretchBytes) {
        changed[at] ^= 1;
    }

    struct Row {
        const char* what;
        std::function<void()> body;
        std::vector<double> seconds;
    };
    std::vector<Row> rows = {
        {"fill (the writer's data)",
         [&] {
             std::vector<uint8_t> block(kBlockSize);
             for (uint64_t done = 0; done < kGiB; done += kBlockSize) {
                 random.FillRandomBlock(block.data());
             }
         },
         {}},
        {"MD5 (the writer's digest)",
         [&] {
             CMD5Digest md5;
             md5.Init();
             ForEachPiece(data, [&](const uint8_t* p) { md5.Update(p, kPiece); });
             md5.Final();
         },
         {}},
        {"prints, writing",
         [&] {
             CStretchPrinter printer(kGiB);
             printer.BeginFile(0);
             ForEachPiece(data, [&](const uint8_t* p) { printer.Feed(p, kPiece); });
             printer.EndFile(header);
         },
         {}},
        {"check, intact read-back",
         [&] {
             CStretchChecker checker(reference.Prints());
             checker.BeginFile(0);
             ForEachPiece(data, [&](const uint8_t* p) { checker.Feed(p, kPiece); });
             checker.EndFile();
         },
         {}},
        {"check, every stretch changed",
         [&] {
             CStretchChecker checker(reference.Prints());
             checker.BeginFile(0);
             ForEachPiece(changed, [&](const uint8_t* p) { checker.Feed(p, kPiece); });
             checker.EndFile();
         },
         {}},
    };
    for (Row& row : rows) {
        row.body();  // warm-up
    }
    for (int turn = 0; turn < turns; ++turn) {
        for (Row& row : rows) {
            row.seconds.push_back(Seconds(row.body));
        }
    }

    std::printf("Per GiB on one core, median of %d turns:\n", turns);
    std::vector<double> medians;
    for (const Row& row : rows) {
        const double s = Median(row.seconds);
        medians.push_back(s);
        std::printf("  %-30s %8.1f ms/GiB %9.0f MB/s\n", row.what, s * 1000, 1024 / s);
    }
    std::printf("  prints as a share of fill + MD5: %.1f%%\n",
                100 * medians[2] / (medians[0] + medians[1]));
    std::printf("  check as a share of MD5 (the verifier's digest): %.1f%%\n",
                100 * medians[3] / medians[1]);

    std::printf("Memory of the prints (%zu bytes per stretch while writing, 4 more at Compare):\n",
                sizeof(CStretchPrint));
    struct Run {
        const char* what;
        uint64_t bytes;
        uint64_t files;
    };
    const Run runs[] = {
        {"32 GB drive (29 GB run)", 30842733035u, 26},
        {"2 TB drive (1.8 TB run)", 1800000000000u, 999},
        {"largest run (1,000 files of 4 GiB - 1)", 1000 * uint64_t{4294967295u}, 1000},
    };
    for (const Run& run : runs) {
        const uint32_t stretch = StretchBytesFor(run.bytes);
        const uint64_t stretches = (run.bytes + stretch - 1) / stretch + run.files;
        std::printf(
            "  %-40s stretch %u MiB, %8llu stretches, %5.1f MiB writing, %5.1f MiB at "
            "Compare\n",
            run.what, stretch >> 20, static_cast<unsigned long long>(stretches),
            stretches * sizeof(CStretchPrint) / 1048576.0,
            stretches * (sizeof(CStretchPrint) + 4) / 1048576.0);
    }
    return 0;
}
