// The program settings of the cloud link: the cloud service's queue, the broker, the MQTT account
// and the broker's trust anchors, read from <ProgramFiles>/Telvar/config.xml. One process-wide
// record, loaded on first use and thread-safe. Each cloud connector is handed a copy at
// construction: the service's cloud bridge hands it this record; tests hand the embedded
// server, the bridge or the connector a record of their own.
#pragma once

#include <string>

namespace Telvar::Cloud {

struct TelemetrySettings {
    // Deployment defaults. There is deliberately no default password: the broker account's
    // password is always a setting.
    static constexpr const char* DefaultQueue = "telemetry";
    static constexpr const char* DefaultHost = "localhost";
    static constexpr const char* DefaultUser = "gateway";
    static constexpr const char* DefaultCaFile = "/etc/ssl/certs/ca-certificates.crt";

    std::string telemetryQueue = DefaultQueue;
    std::string host = DefaultHost;  // "name" or "name:port"
    std::string user = DefaultUser;
    // The source the MQTT password is derived from: plain, or in the protected form that
    // `vigilonctl protect` prints (bound to this machine).
    std::string password;
    std::string caFile = DefaultCaFile;
    // Set by Load when the password is plain and the file is readable by group or others: the
    // operator is warned, the password still works.
    std::string passwordWarning;

    // The password source in plain text (unprotected when it is in the protected form); false
    // when a protected form does not open on this machine. The caller wipes `plain`.
    bool PlainPassword(std::string& plain) const;

    // Reads a settings file: every "config" child of the root, in order, attribute by attribute;
    // an absent or empty attribute keeps the value before it. Defaults when the file is missing
    // or is not XML.
    static TelemetrySettings Load(const std::string& path);
    // <ProgramFiles>/Telvar/config.xml.
    static std::string FilePath();
    // The process-wide record, loaded from FilePath() on the first call.
    static const TelemetrySettings& Current();
};

}  // namespace Telvar::Cloud
