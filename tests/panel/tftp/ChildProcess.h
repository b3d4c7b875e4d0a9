// The child-process helper now lives in the shared test support.
#pragma once

#include "support/ChildProcess.h"
