// Where the tests find the simulated panel of this build.
#pragma once

#include <unistd.h>

#include <string>

#include "support/TestEnv.h"

namespace Telvar::Test {

// The simulated panel of this build, or empty when the build did not make it (a build of the
// test programs alone); the tests that need it then skip.
inline std::string PanelSimPath() {
    const std::string path = BinaryPath("bin/panel-sim");
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

}  // namespace Telvar::Test
