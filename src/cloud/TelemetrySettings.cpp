/*
 * Loads the cloud link settings from an XML file into a TelemetrySettings record, keeping the
 * defaults for anything absent. It flags a plain-text password in a file that group or others can
 * read. A table of attribute names and member pointers drives the copy, so a new setting needs
 * only a new row. PlainPassword turns the stored form back into plain text, and Current caches one
 * record loaded from the fixed path.
 */
#include "cloud/TelemetrySettings.h"

#include <sys/stat.h>

#include "net/SecretText.h"
#include "net/TextFile.h"
#include "platform/DataFolders.h"
#include "util/DataProtection.h"
#include "util/Text.h"
#include "util/XmlDocument.h"

namespace Telvar::Cloud {

namespace {

// The settings file is small; anything much larger is not ours and is not read.
constexpr std::size_t MaxFileSize = 1u << 20;

// Maps an XML attribute name to the string member of TelemetrySettings that it fills.
struct Row {
    const char* attribute;
    std::string TelemetrySettings::*value;
};

constexpr Row Rows[] = {
    {"telemetryQueue", &TelemetrySettings::telemetryQueue},
    {"host", &TelemetrySettings::host},
    {"user", &TelemetrySettings::user},
    {"password", &TelemetrySettings::password},
    {"caFile", &TelemetrySettings::caFile},
};

}  // namespace

TelemetrySettings TelemetrySettings::Load(const std::string& path) {
    TelemetrySettings settings;
    std::string text;
    Util::XmlDocument document;
    // A failed read or a parse failure returns a record holding every default.
    if (!Network::TextFile::ReadJoinedLines(path, text, MaxFileSize) || !document.Parse(text)) {
        return settings;
    }
    for (const Util::XmlElement element : document.Root()) {
        if (element.Name() != "config") continue;
        for (const Row& row : Rows) {
            std::string value = element.Attribute(row.attribute);
            if (!value.empty()) settings.*row.value = std::move(value);
        }
    }
    struct stat info {};
    // The warning needs all four conditions: a password, not in the protected form, a successful
    // stat, and a group- or other-read bit; a failed stat gives no warning.
    if (!settings.password.empty() && !Util::DataProtection::LooksProtected(settings.password) &&
        ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        settings.passwordWarning =
            "The broker password in " + path +
            " is plain text that other users can read: protect it with "
            "vigilonctl protect, or make the file readable by its owner only";
    }
    return settings;
}

bool TelemetrySettings::PlainPassword(std::string& plain) const {
    if (!Util::DataProtection::LooksProtected(password)) {
        plain = password;
        return true;
    }
    return Network::SecretText::Unprotect(password, plain);
}

std::string TelemetrySettings::FilePath() {
    return Util::JoinPath(Util::JoinPath(Platform::ProgramFilesFolder(), "Telvar"), "config.xml");
}

const TelemetrySettings& TelemetrySettings::Current() {
    // A function-local static is initialised once, and thread-safely, on first use.
    static const TelemetrySettings settings = Load(FilePath());
    return settings;
}

}  // namespace Telvar::Cloud
