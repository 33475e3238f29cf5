/* fakeflash: a FUSE file system serving one file, "disk", that claims more bytes than it keeps,
 * the way counterfeit flash drives do. Attached to a loop device it becomes a block device the
 * tests can format and mount.
 *
 *   fakeflash --kind=wrap|drop|fail|good|flip --claimed=BYTES [--real=BYTES]
 *             [--flip-every=BYTES] [--ready-fd=FD] MOUNTPOINT [-f] [-s] [fuse options]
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
 * Every open is direct_io, so the kernel caches nothing of the disk: each read of the loop
 * device reaches this process and shows what the "flash" really holds.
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
    int readyFd;
};

static struct Options g_options = {.readyFd = -1};
static enum Kind g_kind;
static uint64_t g_claimed;   /* bytes the disk says it has */
static uint64_t g_real;      /* bytes it keeps */
static uint64_t g_flipEvery; /* flip: one bit flipped in every this many bytes */
static unsigned char*
    g_cells; /* the g_real kept bytes; calloc'd, so untouched pages cost nothing */

static const char g_diskPath[] = "/disk";

#define OPTION(t, p)                      \
    {                                     \
        t, offsetof(struct Options, p), 1 \
    }
static const struct fuse_opt g_optionSpec[] = {
    OPTION("--kind=%s", kind),        OPTION("--claimed=%lu", claimed),
    OPTION("--real=%lu", real),       OPTION("--flip-every=%lu", flipEvery),
    OPTION("--ready-fd=%d", readyFd), FUSE_OPT_END,
};

/* Where the disk offset pos is kept, and how many bytes from pos on are kept contiguously
 * there. *cell is NULL when the bytes are not kept at all (drop beyond the real size). */
static uint64_t MapRun(uint64_t pos, uint64_t count, unsigned char** cell)
{
    uint64_t at;
    uint64_t run;
    if (g_kind == KIND_WRAP) {
        at = pos % g_real;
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
    return 0;
}

static int OnOpen(const char* path, struct fuse_file_info* fi)
{
    if (strcmp(path, g_diskPath) != 0) return -ENOENT;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

static int OnRead(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
    (void)path;
    (void)fi;
    size_t total = ClampToDisk(size, off);
    uint64_t pos = (uint64_t)off;
    size_t done = 0;
    while (done < total) {
        unsigned char* cell;
        uint64_t run = MapRun(pos, total - done, &cell);
        if (!cell && g_kind == KIND_FAIL) return done > 0 ? (int)done : -EIO;
        if (cell)
            memcpy(buf + done, cell, run);
        else
            memset(buf + done, 0, run);
        done += run;
        pos += run;
    }
    return (int)total;
}

static int OnWrite(const char* path, const char* buf, size_t size, off_t off,
                   struct fuse_file_info* fi)
{
    (void)path;
    (void)fi;
    size_t total = ClampToDisk(size, off);
    if (total == 0 && size > 0) return -ENOSPC;
    uint64_t pos = (uint64_t)off;
    size_t done = 0;
    while (done < total) {
        unsigned char* cell;
        uint64_t run = MapRun(pos, total - done, &cell);
        if (cell) memcpy(cell, buf + done, run);
        done += run;
        pos += run;
    }
    if (g_kind == KIND_FLIP) FlipStored((uint64_t)off, total);
    return (int)total;
}

/* Nothing is buffered here: a flush or sync has nothing to do, and must not fail. */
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
    .fsync = OnFsync,
};

static int Usage(const char* why)
{
    fprintf(stderr,
            "fakeflash: %s\n"
            "usage: fakeflash --kind=wrap|drop|fail|good|flip --claimed=BYTES [--real=BYTES]"
            " [--flip-every=BYTES] [--ready-fd=FD] MOUNTPOINT [-f] [-s] [fuse options]\n",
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
    g_cells = calloc(1, g_real);
    if (!g_cells) {
        perror("fakeflash: storage");
        return 1;
    }

    int status = fuse_main(args.argc, args.argv, &g_operations, NULL);
    fuse_opt_free_args(&args);
    free(g_cells);
    free(g_options.kind);
    return status;
}
