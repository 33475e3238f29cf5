/* fakeflash: a FUSE file system serving one file, "disk", that claims more bytes than it keeps,
 * the way counterfeit flash drives do. Attached to a loop device it becomes a block device the
 * tests can format and mount.
 *
 *   fakeflash --kind=wrap|drop|fail|good|flip --claimed=BYTES [--real=BYTES]
 *             [--flip-every=BYTES] [--keep-first=BYTES] [--cache=BYTES] [--ready-fd=FD]
 *             MOUNTPOINT [-f] [-s] [fuse options]
 *
 * The disk is --claimed bytes long but only --real bytes are kept, in memory:
 *   wrap  byte x lives at x mod real: late writes overwrite early data (the commonest fake);
 *   drop  writes at real and beyond vanish, reads there give zeros;
 *   fail  writes at real and beyond vanish, reads there fail with EIO (worn-out flash);
 *   good  keeps every byte (real = claimed);
 *   flip  keeps every byte (real = claimed) but one bit: the lowest bit of the last byte of
 *         every --flip-every bytes of the disk is stored flipped, each time it is written (a
 *         dying drive). The last byte of a stretch is where ext4 keeps file data, whose
 *         metadata sits at the start of its block groups.
 * --keep-first=K (wrap only, K < real): bytes below K map 1:1 and the rest wraps within
 * [K, real), as fakes do that keep their first megabytes (where the filesystem's tables are)
 * out of the wrap.
 * --cache=C: a write-back cache in the controller's RAM. The newest C bytes of writes, in the
 * order written, stay in it and reads are served from it where it holds the bytes; older writes
 * reach the flash (through the mapping above) as they leave it, oldest first. A flush or fsync
 * does not empty it: the drive lies. Reads at or past the real size of a fail drive fail even
 * where the cache holds the bytes.
 * Every open is direct_io, so the kernel caches nothing of the disk: each read of the loop
 * device reaches this process and shows what the "flash" and the cache really hold.
 *
 * Beside "disk" two control files:
 *   unplug  any write to it pulls the drive's power: the cache is thrown away and what it held
 *           never reaches the flash. Detach or unmount whatever uses the disk first.
 *   settle  any write to it writes the whole cache out to the flash, as a drive left idle
 *           long enough does: a stick comes formatted, its cache long since written out.
 *   stats   reads as "key value" lines: highest_end (one past the highest disk byte ever
 *           written), past_real (bytes written at or beyond the real size, rewrites counted
 *           again), cached (bytes the cache holds now), lost (bytes unplugs threw away),
 *           unplugs. Any write to it sets highest_end and past_real back to 0, so a caller can
 *           count from the end of its formatting.
 * --ready-fd names an inherited descriptor that gets one byte once the kernel has mounted the
 * file system, then is closed: the caller waits on it instead of polling for the mount.
 */
#define FUSE_USE_VERSION 314

#include <errno.h>
#include <fuse.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum Kind { KIND_WRAP, KIND_DROP, KIND_FAIL, KIND_GOOD, KIND_FLIP };

struct Options {
    char* kind;
    unsigned long claimed;
    unsigned long real;
    unsigned long flipEvery;
    unsigned long keepFirst;
    unsigned long cache;
    int readyFd;
};

static struct Options g_options = {.readyFd = -1};
static enum Kind g_kind;
static uint64_t g_claimed;   /* bytes the disk says it has */
static uint64_t g_real;      /* bytes it keeps */
static uint64_t g_flipEvery; /* flip: one bit flipped in every this many bytes */
static uint64_t g_keepFirst; /* wrap: bytes at the start kept out of the wrap */
static unsigned char*
    g_cells; /* the g_real kept bytes; calloc'd, so untouched pages cost nothing */

/* The write-back cache: a ring of g_cacheSize bytes holding the newest writes in write order,
 * g_cacheUsed of them from g_ringStart on, and the records saying where each write went. */
struct Record {
    uint64_t pos;  /* disk offset */
    uint64_t len;  /* bytes */
    uint64_t ring; /* where its first byte sits in the ring */
};
static uint64_t g_cacheSize;
static unsigned char* g_ring;
static uint64_t g_ringStart;
static uint64_t g_cacheUsed;
static struct Record* g_records; /* a circular array: g_recordCount from g_recordFirst on */
static size_t g_recordCapacity;
static size_t g_recordFirst;
static size_t g_recordCount;

/* The count a test reads from "stats". */
static uint64_t g_highestEnd;
static uint64_t g_pastReal;
static uint64_t g_lost;
static uint64_t g_unplugs;

static const char g_diskPath[] = "/disk";
static const char g_unplugPath[] = "/unplug";
static const char g_statsPath[] = "/stats";
static const char g_settlePath[] = "/settle";

#define OPTION(t, p)                      \
    {                                     \
        t, offsetof(struct Options, p), 1 \
    }
static const struct fuse_opt g_optionSpec[] = {
    OPTION("--kind=%s", kind),
    OPTION("--claimed=%lu", claimed),
    OPTION("--real=%lu", real),
    OPTION("--flip-every=%lu", flipEvery),
    OPTION("--keep-first=%lu", keepFirst),
    OPTION("--cache=%lu", cache),
    OPTION("--ready-fd=%d", readyFd),
    FUSE_OPT_END,
};

/* Where the disk offset pos is kept, and how many bytes from pos on are kept contiguously
 * there. *cell is NULL when the bytes are not kept at all (drop beyond the real size). */
static uint64_t MapRun(uint64_t pos, uint64_t count, unsigned char** cell)
{
    uint64_t at;
    uint64_t run;
    if (g_kind == KIND_WRAP && pos < g_keepFirst) {
        at = pos;
        run = g_keepFirst - pos;
    } else if (g_kind == KIND_WRAP) {
        at = g_keepFirst + (pos - g_keepFirst) % (g_real - g_keepFirst);
        run = g_real - at;
    } else if (pos < g_real) {
        at = pos;
        run = g_real - pos;
    } else {
        *cell = NULL;
        return count;
    }
    *cell = g_cells + at;
    return run < count ? run : count;
}

/* flip: the bit it loses in each --flip-every bytes, in what was just stored at [pos, pos+count).
 */
static void FlipStored(uint64_t pos, uint64_t count)
{
    uint64_t at = pos / g_flipEvery * g_flipEvery + g_flipEvery - 1;
    if (at < pos) at += g_flipEvery;
    for (; at < pos + count; at += g_flipEvery) g_cells[at] ^= 1;
}

/* Bytes of a transfer of size bytes at off that lie inside the claimed size. */
static size_t ClampToDisk(size_t size, off_t off)
{
    if (off < 0 || (uint64_t)off >= g_claimed) return 0;
    uint64_t left = g_claimed - (uint64_t)off;
    return left < size ? (size_t)left : size;
}

/* Stores count bytes at disk offset pos in the flash, through the mapping. */
static void StoreInFlash(uint64_t pos, const unsigned char* buf, uint64_t count)
{
    uint64_t done = 0;
    while (done < count) {
        unsigned char* cell;
        uint64_t run = MapRun(pos + done, count - done, &cell);
        if (cell) memcpy(cell, buf + done, run);
        done += run;
    }
    if (g_kind == KIND_FLIP) FlipStored(pos, count);
}

/* The flash's bytes at [pos, pos+count) into buf; false when a fail drive cannot read them. */
static int LoadFromFlash(uint64_t pos, unsigned char* buf, uint64_t count)
{
    uint64_t done = 0;
    while (done < count) {
        unsigned char* cell;
        uint64_t run = MapRun(pos + done, count - done, &cell);
        if (!cell && g_kind == KIND_FAIL) return 0;
        if (cell)
            memcpy(buf + done, cell, run);
        else
            memset(buf + done, 0, run);
        done += run;
    }
    return 1;
}

static struct Record* RecordAt(size_t i)
{
    return &g_records[(g_recordFirst + i) % g_recordCapacity];
}

/* Copies count bytes between the ring at ring and buf, across the ring's end. */
static void RingCopy(uint64_t ring, unsigned char* buf, uint64_t count, int toRing)
{
    while (count > 0) {
        uint64_t run = g_cacheSize - ring < count ? g_cacheSize - ring : count;
        if (toRing)
            memcpy(g_ring + ring, buf, run);
        else
            memcpy(buf, g_ring + ring, run);
        buf += run;
        count -= run;
        ring = (ring + run) % g_cacheSize;
    }
}

/* Moves the oldest count cached bytes to the flash. */
static void Evict(uint64_t count)
{
    unsigned char chunk[65536];
    while (count > 0 && g_recordCount > 0) {
        struct Record* oldest = RecordAt(0);
        uint64_t take = oldest->len < count ? oldest->len : count;
        for (uint64_t done = 0; done < take;) {
            uint64_t run = take - done < sizeof chunk ? take - done : sizeof chunk;
            RingCopy((oldest->ring + done) % g_cacheSize, chunk, run, 0);
            StoreInFlash(oldest->pos + done, chunk, run);
            done += run;
        }
        oldest->pos += take;
        oldest->len -= take;
        oldest->ring = (oldest->ring + take) % g_cacheSize;
        g_ringStart = (g_ringStart + take) % g_cacheSize;
        g_cacheUsed -= take;
        count -= take;
        if (oldest->len == 0) {
            g_recordFirst = (g_recordFirst + 1) % g_recordCapacity;
            --g_recordCount;
        }
    }
}

static int PushRecord(uint64_t pos, uint64_t len, uint64_t ring)
{
    if (g_recordCount == g_recordCapacity) {
        size_t capacity = g_recordCapacity ? 2 * g_recordCapacity : 1024;
        struct Record* grown = malloc(capacity * sizeof *grown);
        if (!grown) return 0;
        for (size_t i = 0; i < g_recordCount; ++i) grown[i] = *RecordAt(i);
        free(g_records);
        g_records = grown;
        g_recordCapacity = capacity;
        g_recordFirst = 0;
    }
    *RecordAt(g_recordCount) = (struct Record){pos, len, ring};
    ++g_recordCount;
    return 1;
}

/* A write through the cache: what does not fit among the newest g_cacheSize bytes goes on to
 * the flash, oldest first. */
static int CacheWrite(uint64_t pos, const unsigned char* buf, uint64_t count)
{
    if (count >= g_cacheSize) {
        Evict(g_cacheUsed);
        StoreInFlash(pos, buf, count - g_cacheSize);
        buf += count - g_cacheSize;
        pos += count - g_cacheSize;
        count = g_cacheSize;
    } else if (g_cacheUsed + count > g_cacheSize) {
        Evict(g_cacheUsed + count - g_cacheSize);
    }
    uint64_t ring = (g_ringStart + g_cacheUsed) % g_cacheSize;
    if (!PushRecord(pos, count, ring)) return 0;
    RingCopy(ring, (unsigned char*)buf, count, 1);
    g_cacheUsed += count;
    return 1;
}

/* Lays over buf, the disk's bytes at [pos, pos+count), what the cache holds there, oldest
 * first so the newest write wins. */
static void OverlayCache(uint64_t pos, unsigned char* buf, uint64_t count)
{
    for (size_t i = 0; i < g_recordCount; ++i) {
        const struct Record* record = RecordAt(i);
        uint64_t from = record->pos > pos ? record->pos : pos;
        uint64_t recordEnd = record->pos + record->len;
        uint64_t to = recordEnd < pos + count ? recordEnd : pos + count;
        if (from >= to) continue;
        RingCopy((record->ring + (from - record->pos)) % g_cacheSize, buf + (from - pos), to - from,
                 0);
    }
}

static void Unplug(void)
{
    g_lost += g_cacheUsed;
    ++g_unplugs;
    g_cacheUsed = 0;
    g_recordCount = 0;
    g_recordFirst = 0;
}

static void Count(uint64_t pos, uint64_t count)
{
    if (pos + count > g_highestEnd) g_highestEnd = pos + count;
    if (pos + count > g_real) g_pastReal += pos + count - (pos > g_real ? pos : g_real);
}

static int FormatStats(char* text, size_t size)
{
    return snprintf(
        text, size, "highest_end %llu\npast_real %llu\ncached %llu\nlost %llu\nunplugs %llu\n",
        (unsigned long long)g_highestEnd, (unsigned long long)g_pastReal,
        (unsigned long long)g_cacheUsed, (unsigned long long)g_lost, (unsigned long long)g_unplugs);
}

static void* OnInit(struct fuse_conn_info* conn, struct fuse_config* cfg)
{
    (void)conn;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    if (g_options.readyFd >= 0) {
        const char ready = 'R';
        if (write(g_options.readyFd, &ready, 1) != 1) perror("fakeflash: ready-fd");
        close(g_options.readyFd);
    }
    return NULL;
}

static int OnGetattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, g_diskPath) == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = (off_t)g_claimed;
        st->st_blocks = (blkcnt_t)(g_claimed / 512);
        return 0;
    }
    if (strcmp(path, g_unplugPath) == 0 || strcmp(path, g_statsPath) == 0 ||
        strcmp(path, g_settlePath) == 0) {
        /* Size 0: direct_io passes reads and writes through whatever the size says. */
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

static int OnReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off,
                     struct fuse_file_info* fi, enum fuse_readdir_flags flags)
{
    (void)off;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    filler(buf, ".", NULL, 0, 0);
    filler(buf, "..", NULL, 0, 0);
    filler(buf, g_diskPath + 1, NULL, 0, 0);
    filler(buf, g_unplugPath + 1, NULL, 0, 0);
    filler(buf, g_statsPath + 1, NULL, 0, 0);
    filler(buf, g_settlePath + 1, NULL, 0, 0);
    return 0;
}

static int OnOpen(const char* path, struct fuse_file_info* fi)
{
    if (strcmp(path, g_diskPath) != 0 && strcmp(path, g_unplugPath) != 0 &&
        strcmp(path, g_statsPath) != 0 && strcmp(path, g_settlePath) != 0)
        return -ENOENT;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

static int OnRead(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
    (void)fi;
    if (strcmp(path, g_statsPath) == 0) {
        char text[256];
        int length = FormatStats(text, sizeof text);
        if (off < 0 || off >= length) return 0;
        size_t count = (size_t)(length - off) < size ? (size_t)(length - off) : size;
        memcpy(buf, text + off, count);
        return (int)count;
    }
    if (strcmp(path, g_diskPath) != 0) return 0;
    size_t total = ClampToDisk(size, off);
    if (total == 0) return 0;
    if (!LoadFromFlash((uint64_t)off, (unsigned char*)buf, total)) {
        /* The bytes up to the first unreadable one, or EIO. */
        size_t done = 0;
        while (done < total) {
            unsigned char* cell;
            uint64_t run = MapRun((uint64_t)off + done, total - done, &cell);
            if (!cell) break;
            done += run;
        }
        if (done == 0) return -EIO;
        total = done;
    }
    if (g_cacheUsed > 0) OverlayCache((uint64_t)off, (unsigned char*)buf, total);
    return (int)total;
}

static int OnWrite(const char* path, const char* buf, size_t size, off_t off,
                   struct fuse_file_info* fi)
{
    (void)fi;
    if (strcmp(path, g_unplugPath) == 0) {
        Unplug();
        return (int)size;
    }
    if (strcmp(path, g_settlePath) == 0) {
        Evict(g_cacheUsed);
        return (int)size;
    }
    if (strcmp(path, g_statsPath) == 0) {
        g_highestEnd = 0;
        g_pastReal = 0;
        return (int)size;
    }
    size_t total = ClampToDisk(size, off);
    if (total == 0 && size > 0) return -ENOSPC;
    Count((uint64_t)off, total);
    if (g_cacheSize == 0)
        StoreInFlash((uint64_t)off, (const unsigned char*)buf, total);
    else if (!CacheWrite((uint64_t)off, (const unsigned char*)buf, total))
        return -ENOMEM;
    return (int)total;
}

static int OnTruncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    (void)size;
    (void)fi;
    /* "echo 1 > unplug" opens with O_TRUNC; the disk keeps its size. */
    return strcmp(path, g_diskPath) == 0 ? -EPERM : 0;
}

/* A flush or sync must not fail, and does not empty the cache: the drive says it is done. */
static int OnFsync(const char* path, int datasync, struct fuse_file_info* fi)
{
    (void)path;
    (void)datasync;
    (void)fi;
    return 0;
}

static const struct fuse_operations g_operations = {
    .init = OnInit,
    .getattr = OnGetattr,
    .readdir = OnReaddir,
    .open = OnOpen,
    .read = OnRead,
    .write = OnWrite,
    .truncate = OnTruncate,
    .fsync = OnFsync,
};

static int Usage(const char* why)
{
    fprintf(stderr,
            "fakeflash: %s\n"
            "usage: fakeflash --kind=wrap|drop|fail|good|flip --claimed=BYTES [--real=BYTES]"
            " [--flip-every=BYTES] [--keep-first=BYTES] [--cache=BYTES] [--ready-fd=FD]"
            " MOUNTPOINT [-f] [-s] [fuse options]\n",
            why);
    return 2;
}

int main(int argc, char* argv[])
{
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &g_options, g_optionSpec, NULL) != 0) return Usage("bad options");
    if (!g_options.kind) return Usage("--kind is missing");
    if (strcmp(g_options.kind, "wrap") == 0)
        g_kind = KIND_WRAP;
    else if (strcmp(g_options.kind, "drop") == 0)
        g_kind = KIND_DROP;
    else if (strcmp(g_options.kind, "fail") == 0)
        g_kind = KIND_FAIL;
    else if (strcmp(g_options.kind, "good") == 0)
        g_kind = KIND_GOOD;
    else if (strcmp(g_options.kind, "flip") == 0)
        g_kind = KIND_FLIP;
    else
        return Usage("--kind must be wrap, drop, fail, good or flip");
    if ((g_kind == KIND_FLIP) != (g_options.flipEvery != 0))
        return Usage("--flip-every > 0 goes with --kind=flip, and only there");

    g_claimed = g_options.claimed;
    g_flipEvery = g_options.flipEvery;
    g_real = g_kind == KIND_GOOD || g_kind == KIND_FLIP ? g_claimed : g_options.real;
    if (g_claimed == 0 || g_real == 0 || g_real > g_claimed)
        return Usage("need 0 < --real <= --claimed");
    g_keepFirst = g_options.keepFirst;
    if (g_keepFirst != 0 && (g_kind != KIND_WRAP || g_keepFirst >= g_real))
        return Usage("--keep-first goes with --kind=wrap and is less than --real");
    g_cacheSize = g_options.cache;
    g_cells = calloc(1, g_real);
    g_ring = g_cacheSize ? malloc(g_cacheSize) : NULL;
    if (!g_cells || (g_cacheSize && !g_ring)) {
        perror("fakeflash: storage");
        return 1;
    }

    int status = fuse_main(args.argc, args.argv, &g_operations, NULL);
    fuse_opt_free_args(&args);
    free(g_cells);
    free(g_ring);
    free(g_records);
    free(g_options.kind);
    return status;
}
