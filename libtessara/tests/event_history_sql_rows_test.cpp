// The SQL store's sub-record reading: every row reaches the entry its first column names, whatever
// order the rows come in, and rows naming no entry of the page, or too short, reach none. A page's
// entries here are plain records, so that a wrong owner shows as a row in the wrong place.

#include "shared/EventHistory/EventHistorySqlStorage_Rows.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::SqlRow;
namespace sqlRows = Rurezizer::EventHistory::sqlRows;

struct Owner {
    std::string key;
    std::vector<std::string> rows; // the second column of every row read into it
};

struct Page {
    struct Entry {
        std::unique_ptr<Owner> owner;
    };
    krel::array<Entry> entries;
};

struct PageOwners {
    using List = Page;
    static std::string key(const char* text) { return text ? text : "(null)"; }
    static Owner* owned(const Page::Entry& entry, const std::string& key) {
        return entry.owner->key == key ? entry.owner.get() : nullptr;
    }
};

void readValue(Owner& owner, const SqlRow& row) {
    owner.rows.emplace_back(row[1] ? row[1] : "NULL");
}

struct Row {
    const char* owner;
    const char* value;
    std::int32_t columns; // what the statement reports
};

struct Case {
    const char* name;
    std::vector<Row> rows;
    // The rows each of the entries "a", "b" and "c" ends with, joined by ",".
    std::string a, b, c;
};

std::string joined(const std::vector<std::string>& rows) {
    std::string out;
    for (const std::string& row : rows)
        out += (out.empty() ? "" : ",") + row;
    return out;
}

TEST(EventHistorySqlRows, EachSubRecordRowReachesTheEntryItNames) {
    const std::vector<Case> cases = {
        {"grouped by owner", {{"a", "1", 2}, {"a", "2", 2}, {"b", "3", 2}, {"c", "4", 2}}, "1,2", "3", "4"},
        {"owners interleaved and back to the first",
         {{"c", "1", 2}, {"a", "2", 2}, {"c", "3", 2}, {"b", "4", 2}, {"a", "5", 2}},
         "2,5",
         "4",
         "1,3"},
        {"a row of no entry between rows of one",
         {{"b", "1", 2}, {"x", "2", 2}, {"b", "3", 2}},
         "",
         "1,3",
         ""},
        {"a NULL owner belongs to none", {{nullptr, "1", 2}, {"a", "2", 2}}, "2", "", ""},
        {"short rows are passed over", {{"a", "1", 1}, {"a", "2", 2}, {"c", "3", 1}}, "2", "", ""},
        {"a NULL value still reaches its owner", {{"b", nullptr, 2}}, "", "NULL", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        for (const char* key : {"a", "b", "c"})
            page.entries.push_back({std::make_unique<Owner>(Owner{key, {}})});
        sqlRows::SubRecordRows<PageOwners> rows(page);
        auto read = rows.reader(sqlRows::SubRecordReader<Owner>{2, readValue});
        for (const Row& row : c.rows) {
            const char* texts[2] = {row.owner, row.value};
            read(SqlRow(row.columns, texts));
        }
        EXPECT_EQ(joined(page.entries[0].owner->rows), c.a);
        EXPECT_EQ(joined(page.entries[1].owner->rows), c.b);
        EXPECT_EQ(joined(page.entries[2].owner->rows), c.c);
    }
}

} // namespace
