#include "shrink/shrinksession.h"

// Windows formats through its own Format and partitions through its own disk service: not
// written yet. The command says so and touches nothing.
CShrinkResult RunShrink(const CShrinkJob& /*job*/, IProbeObserver* /*observer*/,
                        const std::atomic<bool>& /*stop*/)
{
    CShrinkResult result;
    result.status = CShrinkResult::Status::Refused;
    result.message = "Shrinking a drive is not available on Windows yet. Nothing was written.";
    return result;
}

CShrinkMount MountShrunk(const CShrinkResult& shrunk)
{
    CShrinkMount mount;
    mount.error = "Not available on Windows yet: " + shrunk.partition;
    return mount;
}

std::string ReleaseShrinkMount(const CShrinkMount& /*mount*/)
{
    return {};
}
