// What the parts of the panel route share (PanelRoute.cpp and its PanelRoute*.cpp siblings): the
// names of the panel's files, the command time-out, the size limit of a download, and the
// operator's event-log lines. Internal to the panel route; used on the router's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "codec/Message.h"
#include "panel/db/ConfigDB.h"
#include "panel/db/DSDB.h"
#include "platform/Random.h"
#include "util/EventLog.h"
#include "util/Stopwatch.h"

namespace PanelRouteParts {

inline constexpr const char* ConfigFile = "Telvar_cfg";
inline constexpr const char* DetailFile = "Telvar_ds_csv";
inline constexpr std::int64_t CommandTimeout = Telvar::Util::Seconds(10);
// Neither file is read past this size, so a panel cannot make the link hold more.
inline constexpr std::size_t MaxDownloadBytes = Telvar::PanelDB::ConfigLimits::kMaxFileBytes;
static_assert(MaxDownloadBytes == Telvar::PanelDB::DSDB::kMaxFileBytes);

// The version answer carries the model part of the serial (all but its last seven characters)
// when there is one; a serial of seven characters or fewer is sent whole.
inline std::string VersionSerialOf(const std::string& serial) {
    return serial.size() > 7 ? serial.substr(0, serial.size() - 7) : serial;
}

// A poll delay of 25 s to 250 s, so that many panels that failed together do not retry together.
inline std::int64_t RandomRetryDelay() {
    std::uint8_t r = 0;
    Telvar::Platform::RandomBytes(&r, 1);
    return Telvar::Util::Seconds(25 * (1 + r % 10));
}

// Operator lines name the panel by its route path; never the user code.
inline void LogEvent(const std::string& path, const std::string& text) {
    Telvar::Util::EventLog("panel " + path + ": " + text);
}

// Gives a union message the body of this type and returns it.
template <typename Body>
Body& SetBody(pcg::UnionMessage& message, std::uint16_t type) {
    bool ok = true;
    message.type = type;
    message.createBody(ok);
    return *message.bodyAs<Body>();
}

inline std::string Hex(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", code);
    return text;
}

}  // namespace PanelRouteParts
