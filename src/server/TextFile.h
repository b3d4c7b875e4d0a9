// Kept here for the server code that reads and writes its own files; the class lives in net/ so
// that the cloud link can keep its store the same way.
#pragma once

#include "net/TextFile.h"
