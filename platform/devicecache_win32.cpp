#include "platform/devicecache.h"

namespace platform {

// The verifier reads through FILE_FLAG_NO_BUFFERING, which the system serves from the device
// whatever driver runs the volume. (Wine serves it from Linux's page cache; its tests drop that
// cache themselves.)
DeviceCache DropDeviceCacheBeneath(const std::string& /*path*/)
{
    return DeviceCache::None;
}

}  // namespace platform
