// The panel's device detail table ("Telvar_ds_csv"): one row per detector, keyed by device number
// and point number. Built once from the whole downloaded text and never changed; the owner (the
// panel route) guards it with its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Telvar::PanelDB {

struct DSEntry {
    static constexpr int kColumns = 29;

    int first = 0;   // device number
    int second = 0;  // point number
    // Columns 1 and 3 to 27 of the row; columns 0, 2 and 28 stay empty.
    std::array<std::string, kColumns> columns;

    const std::string& column(int n) const;
};

class DSDB {
public:
    // Real panels list a few thousand detectors; a row costs about a kilobyte once read.
    static constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxRows = 8'192;

    explicit DSDB(std::string text) : text(std::move(text)) {}

    // False when the text passes kMaxFileBytes or kMaxRows: no row is then kept, and refusal()
    // says which limit.
    bool parse();
    const std::string& refusal() const { return refused; }
    std::shared_ptr<const DSEntry> find(int first, int second) const;
    std::size_t size() const { return rows.size(); }
    const std::map<std::int64_t, std::shared_ptr<const DSEntry>>& entries() const { return rows; }

    static std::int64_t Key(int first, int second) { return std::int64_t{first} * 256 + second; }

private:
    void parseRow(std::string_view row);

    std::string text;
    std::string refused;
    std::map<std::int64_t, std::shared_ptr<const DSEntry>> rows;
};

}  // namespace Telvar::PanelDB
