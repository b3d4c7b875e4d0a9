#include "panel/db/DSDB.h"

#include <cctype>
#include <charconv>
#include <string_view>
#include <vector>

namespace Telvar::PanelDB {

namespace {

bool IsLineBreak(char c) {
    return c == '\r' || c == '\n';
}

// A signed decimal number after optional white space, as the C library reads one; false when
// there are no digits or the number does not fit.
bool ReadNumber(std::string_view& text, int& value) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    if (i < text.size() && text[i] == '+') start = ++i;
    auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (error != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// Column 0 holds "device:point"; each number is 0 when it is missing.
void ReadKey(std::string_view text, int& first, int& second) {
    first = second = 0;
    if (!ReadNumber(text, first)) {
        first = 0;
        return;
    }
    if (text.empty() || text.front() != ':') return;
    text.remove_prefix(1);
    if (!ReadNumber(text, second)) second = 0;
}

}  // namespace

const std::string& DSEntry::column(int n) const {
    static const std::string none;
    return n >= 0 && n < kColumns ? columns[static_cast<std::size_t>(n)] : none;
}

bool DSDB::parse() {
    rows.clear();
    refused.clear();
    if (text.size() > kMaxFileBytes) {
        refused = "more than " + std::to_string(kMaxFileBytes) + " bytes";
        return false;
    }
    std::size_t count = 0;
    std::string_view rest(text);
    // The header line, then any run of line breaks.
    std::size_t lineEnd = 0;
    while (lineEnd < rest.size() && !IsLineBreak(rest[lineEnd])) ++lineEnd;
    rest.remove_prefix(lineEnd);
    while (!rest.empty()) {
        while (!rest.empty() && IsLineBreak(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        if (++count > kMaxRows) {
            refused = "more than " + std::to_string(kMaxRows) + " rows";
            rows.clear();
            return false;
        }
        lineEnd = 0;
        while (lineEnd < rest.size() && !IsLineBreak(rest[lineEnd])) ++lineEnd;
        parseRow(rest.substr(0, lineEnd));
        rest.remove_prefix(lineEnd);
    }
    return true;
}

void DSDB::parseRow(std::string_view row) {
    // Only the first columns are read: a row of a million commas costs no more than a real one.
    std::vector<std::string_view> cells;
    for (std::size_t start = 0; cells.size() < std::size_t(DSEntry::kColumns);) {
        std::size_t comma = row.find(',', start);
        cells.push_back(
            row.substr(start, comma == std::string_view::npos ? row.npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    auto entry = std::make_shared<DSEntry>();
    if (cells.size() >= DSEntry::kColumns) {
        ReadKey(cells[0], entry->first, entry->second);
        for (int n = 1; n < DSEntry::kColumns - 1; ++n) {
            if (n != 2) entry->columns[static_cast<std::size_t>(n)] = std::string(cells[n]);
        }
    }
    rows[Key(entry->first, entry->second)] = std::move(entry);
}

std::shared_ptr<const DSEntry> DSDB::find(int first, int second) const {
    auto found = rows.find(Key(first, second));
    return found == rows.end() ? nullptr : found->second;
}

}  // namespace Telvar::PanelDB
