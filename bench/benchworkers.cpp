#include "bench/benchworkers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "worker/blockloop.h"

namespace {

using platform::CFile;
using platform::CFileException;

// Read, Copy and Compare take only files and block devices, and never wait at an open: a FIFO
// named as either path would hold the worker there, beyond the reach of Stop.
constexpr unsigned kReadMode = CFile::modeRead | CFile::typeFileOrBlockDevice;
// Not truncated at the open: Copy empties its destination only once the source has been read
// and the destination is known to hold none of the source's data.
constexpr unsigned kCopyDestinationMode = CFile::modeCreate | CFile::modeWrite | CFile::typeBinary |
                                          CFile::typeFileOrBlockDevice | CFile::modeNoTruncate;
// Write creates its file, or writes to any device that takes bytes (/dev/null, /dev/full);
// a FIFO or a socket is refused, never waited for.
constexpr unsigned kWriteMode =
    CFile::modeCreate | CFile::modeWrite | CFile::typeBinary | CFile::typeNoPipe;

// Percent of total that bytesDone is, truncated; 100 for a run that moved the whole size (an
// empty one included).
int PercentDone(uint64_t bytesDone, uint64_t total)
{
    if (bytesDone >= total) {
        return 100;
    }
    return static_cast<int>(static_cast<double>(bytesDone) * 100.0 / static_cast<double>(total));
}

// Progress of the four operations. The byte count is what the reads and writes really moved,
// so a file that shrinks under a run is not reported as read in full blocks.
class CBenchOperation : public IBlockOperation {
public:
    CBenchOperation(CBenchmark& bench, IWorkerSink& sink) : m_bench(bench), m_sink(sink) {}

    void OnBlockDone(uint64_t /*loop's count*/, int percent) override
    {
        m_sink.Post(WM_BENCH_BYTES, m_bytesDone);
        m_sink.Post(WM_BENCH_PERCENT, percent);
    }
    // 100 only when the whole size was moved: a stopped run (or a file that shrank under it)
    // shows where it really ended.
    void OnTailDone(uint64_t /*loop's count*/) override
    {
        m_sink.Post(WM_BENCH_BYTES, m_bytesDone);
        m_sink.Post(WM_BENCH_PERCENT, PercentDone(m_bytesDone, m_bench.m_totalBytes));
    }

protected:
    uint8_t* FirstHalf() { return m_bench.m_buffer; }
    uint8_t* SecondHalf() { return m_bench.m_buffer + kBlockSize; }

    CBenchmark& m_bench;
    IWorkerSink& m_sink;
    uint64_t m_bytesDone = 0;
};

class CReadOperation : public CBenchOperation {
public:
    using CBenchOperation::CBenchOperation;
    bool DoBlock(uint64_t) override
    {
        Read(kBlockSize);
        return true;
    }
    void DoTail(uint32_t tailLength) override { Read(tailLength); }

private:
    void Read(uint32_t count) { m_bytesDone += m_bench.m_srcFile.Read(FirstHalf(), count); }
};

class CWriteOperation : public CBenchOperation {
public:
    using CBenchOperation::CBenchOperation;
    bool DoBlock(uint64_t) override
    {
        Write(kBlockSize);
        return true;
    }
    void DoTail(uint32_t tailLength) override { Write(tailLength); }

private:
    // The buffer is written as it is: the benchmark times the writing, not the data.
    void Write(uint32_t count)
    {
        m_bench.m_srcFile.Write(FirstHalf(), count);
        m_bytesDone += count;
    }
};

class CCopyOperation : public CBenchOperation {
public:
    using CBenchOperation::CBenchOperation;
    bool DoBlock(uint64_t) override
    {
        Copy(kBlockSize);
        return true;
    }
    void DoTail(uint32_t tailLength) override { Copy(tailLength); }

private:
    // Only the bytes read are written. The copier moves them inside the kernel; the first
    // half of the buffer serves where a file cannot splice.
    void Copy(uint32_t count)
    {
        m_bytesDone += m_copier.Copy(m_bench.m_srcFile, m_bench.m_dstFile, FirstHalf(), count);
    }

    platform::CFileCopier m_copier;
};

class CCompareOperation : public CBenchOperation {
public:
    CCompareOperation(CBenchmark& bench, IWorkerSink& sink, uint64_t blockCount)
        : CBenchOperation(bench, sink), m_blockCount(blockCount)
    {}

    bool DoBlock(uint64_t index) override
    {
        if (!CompareNext(kBlockSize, kBlockSize)) {
            return false;
        }
        m_blocksDone = index;
        return true;
    }
    void DoTail(uint32_t tailLength) override
    {
        // One destination byte more than the source's last ones tells a longer destination;
        // tailLength + 1 still fits the 32,768-byte half. Not after a stop: that tail lies
        // in the middle of both files.
        const bool atSourceEnd = m_blocksDone == m_blockCount;
        m_differenceFound = !CompareNext(tailLength, atSourceEnd ? tailLength + 1 : tailLength);
    }
    // A difference in the tail ends the run like one in a block: no final progress.
    void OnTailDone(uint64_t bytesDone) override
    {
        if (!m_differenceFound) {
            CBenchOperation::OnTailDone(bytesDone);
        }
    }

private:
    // Reads up to srcCount source bytes into the first half and up to dstCount destination
    // bytes into the second. False, with WM_BENCH_BYTES and WM_BENCH_DIFF posted, when they
    // differ.
    bool CompareNext(uint32_t srcCount, uint32_t dstCount)
    {
        const uint32_t fromSrc = m_bench.m_srcFile.Read(FirstHalf(), srcCount);
        const uint32_t fromDst = m_bench.m_dstFile.Read(SecondHalf(), dstCount);
        // Only bytes that both reads delivered are compared: beyond them a half still holds
        // an earlier block. When those agree but one file ended first, the files differ
        // where the shorter one ends, which is where index stays.
        const uint32_t common = std::min(fromSrc, fromDst);
        uint32_t index = common;
        const bool equal =
            FindFirstDifference(FirstHalf(), SecondHalf(), common, index) && fromSrc == fromDst;
        const uint64_t offset = m_bytesDone + index;
        m_bytesDone += fromSrc;
        if (equal) {
            return true;
        }
        // The block was read: its bytes count, though no percent follows the difference.
        m_sink.Post(WM_BENCH_BYTES, static_cast<int64_t>(m_bytesDone));
        char text[48];
        std::snprintf(text, sizeof text, "Different at %llu",
                      static_cast<unsigned long long>(offset));
        m_sink.PostText(WM_BENCH_DIFF, text);
        return false;
    }

    const uint64_t m_blockCount;
    uint64_t m_blocksDone = 0;
    bool m_differenceFound = false;
};

// The part every operation shares once its files are open and m_totalBytes is set.
void RunFromStart(CBenchmark& bench, const CStopToken& stop, IBlockOperation& op)
{
    bench.m_srcFile.SeekTo(0);
    RunBlockLoop(stop, bench.m_totalBytes, op);
    bench.CloseFiles();
}

// Every operation ends through RunWorker, with the benchmark's files closed on an error.
void RunBenchWorker(CBenchmark& bench, const CWorkerContext& context,
                    const std::function<void()>& body)
{
    RunWorker(context, WM_BENCH_DONE, body, {&bench.m_srcFile, &bench.m_dstFile});
}

}  // namespace

void ReadWorker(CBenchmark& bench, const CWorkerContext& context)
{
    RunBenchWorker(bench, context, [&] {
        OpenOrThrow(bench.m_srcFile, bench.m_srcPath, kReadMode);
        bench.m_totalBytes = bench.m_srcFile.GetLength();
        CReadOperation op(bench, context.sink);
        RunFromStart(bench, context.stop, op);
    });
}

void WriteWorker(CBenchmark& bench, const CWorkerContext& context)
{
    RunBenchWorker(bench, context, [&] {
        OpenOrThrow(bench.m_srcFile, bench.m_srcPath, kWriteMode);
        bench.m_totalBytes = bench.m_writeSize;
        CWriteOperation op(bench, context.sink);
        RunFromStart(bench, context.stop, op);
    });
}

void CopyWorker(CBenchmark& bench, const CWorkerContext& context)
{
    RunBenchWorker(bench, context, [&] {
        // Source first: with the source held, creating the same file fails its exclusive
        // open instead of truncating the source.
        OpenOrThrow(bench.m_srcFile, bench.m_srcPath, kReadMode);
        bench.m_totalBytes = bench.m_srcFile.GetLength();
        // The source must prove readable before the destination is touched: a device that
        // fails its first read ends the run with the destination as it was.
        bench.m_srcFile.Read(bench.m_buffer, static_cast<uint32_t>(std::min<uint64_t>(
                                                 kBlockSize, bench.m_totalBytes)));
        OpenOrThrow(bench.m_dstFile, bench.m_dstPath, kCopyDestinationMode);
        // Another name of the source, or a loop device and its backing file: emptying or
        // writing the destination would destroy the source's data.
        const std::string shared = platform::SharedStorageReason(bench.m_srcFile, bench.m_dstFile);
        if (!shared.empty()) {
            CFileException error;
            error.m_path = bench.m_dstPath;
            error.m_operation = "open";
            error.m_reason = shared;
            throw error;
        }
        bench.m_dstFile.TruncateFile();
        CCopyOperation op(bench, context.sink);
        RunFromStart(bench, context.stop, op);
    });
}

void CompareWorker(CBenchmark& bench, const CWorkerContext& context)
{
    RunBenchWorker(bench, context, [&] {
        OpenOrThrow(bench.m_srcFile, bench.m_srcPath, kReadMode);
        OpenOrThrow(bench.m_dstFile, bench.m_dstPath, kReadMode);
        bench.m_totalBytes = bench.m_srcFile.GetLength();
        CCompareOperation op(bench, context.sink, bench.m_totalBytes >> 15);
        RunFromStart(bench, context.stop, op);
    });
}

bool FindFirstDifference(const uint8_t* first, const uint8_t* second, uint32_t count,
                         uint32_t& index)
{
    // memcmp compares many bytes at a time; a byte loop that may stop early is not
    // vectorised (about 3 GB/s here against 40) and took as long as the Compare's two reads.
    // Only a block that differs is walked byte by byte for the position.
    if (std::memcmp(first, second, count) == 0) {
        return true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (first[i] != second[i]) {
            index = i;
            return false;
        }
    }
    return true;
}
