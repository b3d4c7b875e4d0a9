/*
 * Returns the version numbers and text built in as macros; nothing is computed at run time.
 */
#include "platform/Version.h"

#include "platform/VersionInfo.h"

namespace Telvar::Platform {

FileVersionInfo FileVersion() {
    return {VL_VERSION_MAJOR, VL_VERSION_MINOR, VL_VERSION_PATCH, VL_VERSION_BUILD};
}

const char* VersionText() {
    return VL_VERSION_TEXT;
}

}  // namespace Telvar::Platform
