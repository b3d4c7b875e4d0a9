/*
 * Builds the system's folder paths from environment variables with fixed fallbacks, creating data
 * folders with their parents on each call, and finds application kinds in the sorted table by
 * binary search.
 */
#include "platform/DataFolders.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iterator>

namespace Telvar::Platform {

namespace {

std::string EnvironmentOr(const char* name, const char* fallback) {
    std::string value = GetEnvironment(name);
    return value.empty() ? std::string(fallback) : value;
}

std::string Join(const std::string& folder, std::string_view sub) {
    // An empty sub keeps the folder as it is, so kind 0's empty subFolder yields the maker folder
    // without a trailing separator.
    if (sub.empty()) return folder;
    return folder + PathSeparator + std::string(sub);
}

std::string Created(const std::string& folder) {
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace

const ApplicationKind& LookupApplicationKind(int kind) {
    auto end = std::end(AppKindTable);
    // The search finds the first row whose id is not below kind: kind 3 lands on the row of id 7,
    // which does not match, so row 0 is returned.
    auto row = std::lower_bound(std::begin(AppKindTable), end, kind,
                                [](const ApplicationKind& a, int id) { return a.id < id; });
    return (row != end && row->id == kind) ? *row : AppKindTable[0];
}

std::string GetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string ProgramDataFolder() {
    return EnvironmentOr("ProgramData", "/var/lib");
}

std::string ProgramFilesFolder() {
    return EnvironmentOr("ProgramFiles", "/etc");
}

std::string RuntimeFolder() {
    return EnvironmentOr("TELVAR_RUNTIME_DIR", "/run");
}

std::string MakerDataFolder() {
    return Created(Join(ProgramDataFolder(), "Telvar"));
}

std::string DataFolder(int kind) {
    return Created(Join(MakerDataFolder(), LookupApplicationKind(kind).subFolder));
}

std::string ComputerName() {
    std::string name = GetEnvironment("COMPUTERNAME");
    if (!name.empty()) return name;
    char host[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is passed, so the zeroed last byte still ends the string if
    // the name is cut short.
    if (gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::string ExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

}  // namespace Telvar::Platform
