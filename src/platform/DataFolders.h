// Where the system keeps its files: the maker's data folder below ProgramData, the folders of the
// application kinds, the runtime folder for sockets and locks, and the machine's name.
// Everything is read from the environment on each call, so tests can point the folders at
// temporary places. Re-entrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Telvar::Platform {

// The one separator of file paths built from patterns.
inline constexpr char PathSeparator = '/';

struct ApplicationKind {
    std::int32_t id;
    const char* name;
    const char* subFolder;  // below the maker's data folder; empty for the folder itself
};

// Kinds this system knows, in ascending id order. Rows for other applications of the maker are
// not needed here and are left out; an unknown id yields the "Unknown" row.
inline constexpr ApplicationKind AppKindTable[] = {
    {0, "Unknown", ""},
    {1, "Client", "TelvarNet/Client"},
    {7, "VigilonLink", "Vigilon/Link"},
};

inline constexpr int KindClient = 1;
inline constexpr int KindVigilonLink = 7;

// Row of an id (binary search); row 0 when the id is not in the table.
const ApplicationKind& LookupApplicationKind(int kind);

// Value of an environment variable; empty when unset.
std::string GetEnvironment(const char* name);

// ProgramData (or /var/lib), ProgramFiles (or /etc), TELVAR_RUNTIME_DIR (or /run).
std::string ProgramDataFolder();
std::string ProgramFilesFolder();
std::string RuntimeFolder();

// <ProgramData>/Telvar, created with its parents when computed. Throws
// std::filesystem::filesystem_error when it cannot be created.
std::string MakerDataFolder();

// Folder of an application kind, created with its parents on every call (an existing folder is
// not an error). Throws std::filesystem::filesystem_error when it cannot be created.
std::string DataFolder(int kind);

// COMPUTERNAME when set, else the host name.
std::string ComputerName();

// Path of the running executable; empty when it cannot be read.
std::string ExecutablePath();

}  // namespace Telvar::Platform
