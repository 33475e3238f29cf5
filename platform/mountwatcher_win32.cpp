#include "platform/mountwatcher.h"

#include <system_error>

namespace platform {

// No mount table here to watch: Windows tells a window of drives coming and going itself
// (WM_DEVICECHANGE). Refused as the Linux watcher refuses a table it cannot open.
CMountWatcher::CMountWatcher(std::string mountinfoPath, std::function<void()> /*onChange*/) {
    throw std::system_error(std::make_error_code(std::errc::not_supported),
                            "open " + mountinfoPath);
}

// Never reached: no watcher is ever made on Windows.
CMountWatcher::~CMountWatcher() = default;

}  // namespace platform
