#include "panel/db/DSDB.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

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

std::string_view DSEntry::column(int n) const {
    if (n <= 0 || n >= kColumns) return {};
    const std::size_t begin = ends[static_cast<std::size_t>(n - 1)];
    const std::size_t end = ends[static_cast<std::size_t>(n)];
    return std::string_view(texts).substr(begin, end - begin);
}

bool DSDB::parse() {
    rows.clear();
    refused.clear();
    const std::string input = std::move(text);
    text = std::string();
    if (input.size() > kMaxFileBytes) {
        refused = "more than " + std::to_string(kMaxFileBytes) + " bytes";
        return false;
    }
    std::string_view rest(input);
    // The header line, then any run of line breaks.
    std::size_t lineEnd = 0;
    while (lineEnd < rest.size() && !IsLineBreak(rest[lineEnd])) ++lineEnd;
    rest.remove_prefix(lineEnd);
    while (!rest.empty()) {
        while (!rest.empty() && IsLineBreak(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        if (rows.size() >= kMaxRows) {
            refused = "more than " + std::to_string(kMaxRows) + " rows";
            rows = std::vector<DSEntry>();
            return false;
        }
        lineEnd = 0;
        while (lineEnd < rest.size() && !IsLineBreak(rest[lineEnd])) ++lineEnd;
        rows.push_back(ParseRow(rest.substr(0, lineEnd)));
        rest.remove_prefix(lineEnd);
    }
    // A later row with the same key replaces the earlier one: after a stable sort the last of
    // each run of equal keys is the one that stays.
    auto key = [](const DSEntry& e) { return Key(e.first, e.second); };
    std::stable_sort(rows.begin(), rows.end(),
                     [&key](const DSEntry& a, const DSEntry& b) { return key(a) < key(b); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i + 1 < rows.size() && key(rows[i + 1]) == key(rows[i])) continue;
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
    }
    rows.resize(kept);
    rows.shrink_to_fit();
    return true;
}

DSEntry DSDB::ParseRow(std::string_view row) {
    // Only the first columns are read: a row of a million commas costs no more than a real one.
    std::array<std::string_view, DSEntry::kColumns> cells;
    std::size_t found = 0;
    for (std::size_t start = 0; found < cells.size();) {
        std::size_t comma = row.find(',', start);
        cells[found++] =
            row.substr(start, comma == std::string_view::npos ? row.npos : comma - start);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    DSEntry entry;
    if (found < cells.size()) return entry;
    ReadKey(cells[0], entry.first, entry.second);
    // Column 0 is held as the two numbers; columns 2 and 28 are not kept.
    auto stored = [](int n) { return n != 0 && n != 2 && n != DSEntry::kColumns - 1; };
    std::size_t length = 0;
    for (int n = 0; n < DSEntry::kColumns; ++n) {
        if (stored(n)) length += cells[static_cast<std::size_t>(n)].size();
    }
    entry.texts.reserve(length);
    for (int n = 0; n < DSEntry::kColumns; ++n) {
        if (stored(n)) entry.texts += cells[static_cast<std::size_t>(n)];
        entry.ends[static_cast<std::size_t>(n)] = static_cast<std::uint32_t>(entry.texts.size());
    }
    return entry;
}

const DSEntry* DSDB::find(int first, int second) const {
    const std::int64_t wanted = Key(first, second);
    auto at = std::lower_bound(
        rows.begin(), rows.end(), wanted,
        [](const DSEntry& e, std::int64_t k) { return Key(e.first, e.second) < k; });
    return at != rows.end() && Key(at->first, at->second) == wanted ? &*at : nullptr;
}

}  // namespace Telvar::PanelDB
