/*
 * Parses comma-separated device detail tables with DSDB and checks how each row is keyed by its
 * first column, read as two numbers "first:second", and which other columns are kept. The cases
 * cover rows that are too short or repeated, mixed line breaks, odd key forms, empty and
 * header-only tables, a round trip through the writer's CSV, and the row and byte limits that
 * refuse a table whole. Row builds rows of a chosen width, and Parse builds and parses a table in
 * one step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/db/ConfigDBWriter.h"
#include "panel/db/DSDB.h"

namespace Telvar::PanelDB {
namespace {

// A row of 29 columns: column 0 as given, column n holds "c<n>".
std::string Row(const std::string& key, int columns = DSEntry::kColumns) {
    std::string row = key;
    for (int n = 1; n < columns; ++n) row += ",c" + std::to_string(n);
    return row;
}

// Returns the parsed table by value and ignores the answer of parse.
DSDB Parse(const std::string& text) {
    DSDB db(text);
    db.parse();
    return db;
}

TEST(DSDB, RowsAreKeyedAndColumnsStored) {
    // The first line is a header and yields no entry; rows may end in CRLF or LF.
    DSDB db = Parse("header,a,b\r\n" + Row("3:7") + "\r\n" + Row("4:1") + "\n");
    ASSERT_EQ(db.size(), 2u);
    auto entry = db.find(3, 7);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->first, 3);
    EXPECT_EQ(entry->second, 7);
    for (int n = 1; n <= 27; ++n) {
        // Column 2 reads empty even though the row holds "c2" there; columns 0, 28 and 29 also
        // read empty.
        EXPECT_EQ(entry->column(n), n == 2 ? "" : "c" + std::to_string(n)) << n;
    }
    EXPECT_EQ(entry->column(0), "");
    EXPECT_EQ(entry->column(28), "");
    EXPECT_EQ(entry->column(29), "");
    EXPECT_EQ(db.find(7, 3), nullptr);
    EXPECT_NE(db.find(4, 1), nullptr);
}

TEST(DSDB, ShortRowsGiveAnEmptyEntryUnderKeyZero) {
    // A row of 28 columns, one short, is stored as an entry with empty columns under key 0:0, not
    // under its own key.
    DSDB db = Parse("h\n" + Row("5:5", 28) + "\n");
    auto entry = db.find(0, 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->column(1), "");
    EXPECT_EQ(db.find(5, 5), nullptr);
}

TEST(DSDB, LaterRowReplacesEarlierAndLineBreaksVary) {
    // replace(4, 2, "new") swaps "c1" for "new" in "1:2,c1,...", so the later row with the same
    // key replaces the earlier one; blank lines and a stray CR add no rows.
    DSDB db = Parse("h\r\n\r\n\n" + Row("1:2") + "\r\r\n" + Row("1:2").replace(4, 2, "new") +
                    "\n\n" + Row("2:0"));
    EXPECT_EQ(db.size(), 2u);
    EXPECT_EQ(db.find(1, 2)->column(1), "new");
    EXPECT_NE(db.find(2, 0), nullptr);  // last row without a line break
}

TEST(DSDB, KeyForms) {
    struct Case {
        std::string key;
        int first, second;
    };
    // A missing or non-numeric second part gives 0, a non-numeric or overflowing first part makes
    // the key 0:0, spaces and a minus sign are accepted, and every row is still stored.
    const std::vector<Case> cases{
        {"12:3", 12, 3}, {"12", 12, 0},   {"x:3", 0, 0},           {"5:y", 5, 0},
        {" 6: 7", 6, 7}, {"-1:2", -1, 2}, {"99999999999:1", 0, 0}, {"", 0, 0},
    };
    for (const Case& c : cases) {
        DSDB db = Parse("h\n" + Row(c.key));
        ASSERT_EQ(db.size(), 1u) << c.key;
        auto entry = db.find(c.first, c.second);
        ASSERT_NE(entry, nullptr) << c.key;
        EXPECT_EQ(entry->first, c.first) << c.key;
        EXPECT_EQ(entry->second, c.second) << c.key;
        EXPECT_EQ(entry->column(27), "c27") << c.key;
    }
}

// An empty text, a header alone, or a header with blank lines all give no rows.
TEST(DSDB, HeaderOnlyEmptyAndWrittenFiles) {
    EXPECT_EQ(Parse("").size(), 0u);
    EXPECT_EQ(Parse("only a header").size(), 0u);
    EXPECT_EQ(Parse("header\r\n\r\n").size(), 0u);
    PanelSpec panel = SamplePanel("P", 1);
    const std::vector<DSRowSpec> rows = SampleDeviceDetails(panel);
    // Round trip: the rows written by WriteDeviceCsv are read back one entry per row.
    DSDB db = Parse(WriteDeviceCsv(rows));
    ASSERT_EQ(db.size(), rows.size());
    auto entry = db.find(1, 3);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->column(1), "Kitchen Heat");
    EXPECT_EQ(entry->column(26), "Installed 2024");
}

// Past its row limit a table is refused whole; a row of endless commas costs one row.
TEST(DSDB, TablesPastTheRowLimitAreRefused) {
    std::string text = "header\n";
    // Exactly kMaxRows rows, each with a different key, so none replaces another.
    for (std::size_t i = 0; i < DSDB::kMaxRows; ++i) text += Row("1:" + std::to_string(i)) + "\n";
    DSDB atLimit(text);
    EXPECT_TRUE(atLimit.parse());
    EXPECT_EQ(atLimit.size(), DSDB::kMaxRows);
    DSDB over(text + Row("2:1") + "\n");
    EXPECT_FALSE(over.parse());
    // A refused table keeps none of the rows read before the limit.
    EXPECT_EQ(over.size(), 0u);
    EXPECT_NE(over.refusal().find("rows"), std::string::npos);

    // 100000 commas after a complete row do not change column 27.
    DSDB commas("header\n" + Row("3:4") + std::string(100000, ',') + "\n");
    EXPECT_TRUE(commas.parse());
    ASSERT_NE(commas.find(3, 4), nullptr);
    EXPECT_EQ(commas.find(3, 4)->column(27), "c27");

    // One byte past kMaxFileBytes, all line breaks, is refused.
    DSDB huge(std::string(DSDB::kMaxFileBytes + 1, '\n'));
    EXPECT_FALSE(huge.parse());
}

}  // namespace
}  // namespace Telvar::PanelDB
