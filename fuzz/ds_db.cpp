// Parses arbitrary text as a panel's device detail table: no row may be stored under a key other
// than its own numbers, and the table never holds more rows than the text has lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "panel/db/DSDB.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n') +
                                                       std::count(text.begin(), text.end(), '\r'));
    Telvar::PanelDB::DSDB db(text);
    db.parse();
    if (db.size() > lines + 1) abort();
    for (const auto& [key, entry] : db.entries()) {
        if (!entry || Telvar::PanelDB::DSDB::Key(entry->first, entry->second) != key) abort();
        if (db.find(entry->first, entry->second) != entry) abort();
    }
    return 0;
}
