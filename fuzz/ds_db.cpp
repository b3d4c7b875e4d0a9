// Parses arbitrary text as a panel's device detail table: the rows are held in key order, one
// per key, each found under its own numbers, and the table never holds more rows than the text
// has lines.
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
    const auto& rows = db.entries();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto key = Telvar::PanelDB::DSDB::Key(rows[i].first, rows[i].second);
        if (i > 0 && Telvar::PanelDB::DSDB::Key(rows[i - 1].first, rows[i - 1].second) >= key) {
            abort();
        }
        if (db.find(rows[i].first, rows[i].second) != &rows[i]) abort();
    }
    return 0;
}
