// The panel's device detail table ("Telvar_ds_csv"): one row per detector, keyed by device number
// and point number. Built once from the whole downloaded text and never changed; the owner (the
// panel route) guards it with its own lock.
//
// A link keeps one table per panel for as long as it runs, so a row is held compactly: the
// texts of its stored columns back to back in one string, with where each ends. The downloaded
// text itself is let go once parsed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Telvar::PanelDB {

class DSEntry {
public:
    static constexpr int kColumns = 29;

    int first = 0;   // device number
    int second = 0;  // point number

    // Columns 1 and 3 to 27 of the row; columns 0, 2 and 28 (and any other number) are empty.
    // The text lives as long as the entry.
    std::string_view column(int n) const;

private:
    friend class DSDB;
    std::string texts;                           // the stored columns back to back
    std::array<std::uint32_t, kColumns> ends{};  // where column n ends in texts
};

class DSDB {
public:
    // Real panels list a few thousand detectors; a row costs a few hundred bytes once read.
    static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxRows = 8'192;

    explicit DSDB(std::string text) : text(std::move(text)) {}

    // Reads the text given at construction and lets it go: a second call finds nothing to read.
    // False when the text passes kMaxFileBytes or kMaxRows: no row is then kept, and refusal()
    // says which limit.
    bool parse();
    const std::string& refusal() const { return refused; }
    // The row of this key; valid as long as the table. Null when there is none.
    const DSEntry* find(int first, int second) const;
    std::size_t size() const { return rows.size(); }
    // Every row, in key order.
    const std::vector<DSEntry>& entries() const { return rows; }

    static std::int64_t Key(int first, int second) { return std::int64_t{first} * 256 + second; }

private:
    static DSEntry ParseRow(std::string_view row);

    std::string text;
    std::string refused;
    std::vector<DSEntry> rows;  // sorted by Key, one row per key
};

}  // namespace Telvar::PanelDB
