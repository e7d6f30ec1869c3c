// libFuzzer target: the import of the history files of earlier versions. The input describes the
// rows of a call log or a message history (see legacyRowsInput in legacy_import_test_support.h); the
// target writes them into a file of the old layout with bound parameters and runs the import into
// the in-memory store. Properties: every call row, and every message row with at least one
// recipient row, becomes exactly one event, newest first, whose fields, remote users, attributes and
// stream equal what a plain reading of that row gives; nothing importable is left behind, so the
// file is gone afterwards. Seeds: the import tests' rows.
#include "shared/EventHistory/LegacyHistoryImport.h"

#include "fuzz_support.h"
#include "krel_message_pump.h"
#include "legacy_import_test_support.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using namespace Rurezizer::EventHistory;
using legacy_import_test::CapturingStorage;
using Field = std::optional<std::string>;
using Fields = std::vector<Field>;

// Caps the row lines one input can yield; parse drops further ones, and it stops reading at twice
// this many lines, rows and child rows together.
constexpr std::size_t maxRows = 300;

// The parsed form of one fuzz input, used twice: to fill the database, and by the check functions
// as the expected content. Positions in rows are the shared key: the row at position i gets
// database id i + 1, and a child names its owner by position.
struct Input {
    char kind = 0;
    std::vector<Fields> rows;
    // Child rows in input order, with their owner's position.
    std::vector<std::pair<std::size_t, Fields>> children;
};

std::string text(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// The first byte's lowest bit picks the kind; the rest is split into lines at newlines and into
// fields at tabs. A line whose first field is "@" is a child row, with the owner in its second
// field and its own values after that; any other line is a row.
Input parse(std::string_view bytes) {
    Input input;
    input.kind = bytes.empty() ? 0 : static_cast<char>(bytes[0] & 1);
    bytes.remove_prefix(bytes.empty() ? 0 : 1);
    std::vector<Fields> lines;
    // The second condition makes even an empty input give one line, and so one row with a single
    // empty field. A trailing newline adds no further line.
    while (!bytes.empty() || lines.empty()) {
        // Without a newline, find gives npos, and min turns that into the end of the input; the
        // clamp on the removal below keeps it within the remaining bytes too.
        const std::size_t end = std::min(bytes.find('\n'), bytes.size());
        std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
        Fields fields;
        while (true) {
            const std::size_t tab = line.find('\t');
            fields.emplace_back(std::string(line.substr(0, tab)));
            if (tab == std::string_view::npos)
                break;
            line.remove_prefix(tab + 1);
        }
        lines.push_back(std::move(fields));
        if (lines.size() >= 2 * maxRows)
            break;
    }
    // Child rows wait here because their owner is taken modulo the final number of rows, which is
    // known only once every line has been sorted.
    std::vector<std::pair<std::string, Fields>> pending;
    for (Fields& fields : lines) {
        if (fields[0] == std::string("@")) {
            const std::string owner = fields.size() > 1 ? *fields[1] : std::string();
            // The min keeps the start iterator inside the vector when the line is just "@", which
            // gives a child with no fields, owned by position 0.
            pending.emplace_back(owner, Fields(fields.begin() + std::min<std::size_t>(2, fields.size()), fields.end()));
        } else if (input.rows.size() < maxRows) {
            input.rows.push_back(std::move(fields));
        }
    }
    // With no rows there is nothing to own a child, and the modulo below would divide by zero.
    if (input.rows.empty())
        return input;
    for (auto& [owner, fields] : pending) {
        std::size_t position = 0;
        // Any text becomes a valid owner: six characters at most are read as decimal digits, and a
        // non-digit counts as 0. With 5 rows, "1a2" reads as 102 and so belongs to position 2.
        for (const char c : owner.substr(0, 6))
            position = position * 10 + (c >= '0' && c <= '9' ? static_cast<std::size_t>(c - '0') : 0);
        input.children.emplace_back(position % input.rows.size(), std::move(fields));
    }
    return input;
}

// The folder is made once per process, on first use, and its unique name keeps fuzzer processes
// running side by side from touching each other's database files. mkdtemp fills in the X
// characters in place, hence the writable string.
const std::string& folder() {
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string made = std::string(base && *base ? base : "/tmp") + "/legacy_rows_fuzz.XXXXXX";
        if (!::mkdtemp(made.data()))
            std::abort();
        return made;
    }();
    return path;
}

void exec(sqlite3* db, const char* sql) {
    FUZZ_CHECK(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK);
}

// One row: the id, then the fields (as many as the table has, missing ones NULL).
void insert(sqlite3* db, const char* sql, std::int64_t id, const Fields& fields, std::size_t columns) {
    sqlite3_stmt* s = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK);
    sqlite3_bind_int64(s, 1, id);
    // SQLite numbers parameters from 1 and the id takes the first, so field i goes to i + 2. A
    // parameter left unbound is NULL, and fields beyond columns are ignored. The explicit length
    // keeps NUL bytes inside a text.
    for (std::size_t i = 0; i < columns; ++i)
        if (i < fields.size() && fields[i])
            sqlite3_bind_text(s, static_cast<int>(i + 2), fields[i]->data(), static_cast<int>(fields[i]->size()),
                              SQLITE_TRANSIENT);
    FUZZ_CHECK(sqlite3_step(s) == SQLITE_DONE);
    sqlite3_finalize(s);
}

// A missing field and an empty one both read as an empty string, so the checks expect the import
// to treat NULL as empty text.
std::string at(const Fields& fields, std::size_t i) {
    return i < fields.size() && fields[i] ? *fields[i] : std::string();
}

// SQLite's order of the sort column, descending, then the position descending: NULL sorts below
// every text, texts compare as bytes.
std::vector<std::size_t> newestFirst(const std::vector<Fields>& rows, std::size_t column) {
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Rows too short to have the sort column were stored with NULL there, so they share one empty
    // Field.
    auto key = [&](std::size_t i) -> const Field& {
        static const Field none;
        return column < rows[i].size() ? rows[i][column] : none;
    };
    // Dates compare as text, not as numbers: "9" comes before "10", and a row without the column
    // comes last. Equal keys fall back to the position, so no two rows tie and the order is fully
    // determined.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Field& x = key(a);
        const Field& y = key(b);
        if (x.has_value() != y.has_value())
            return x.has_value();
        if (x && *x != *y)
            return *x > *y;
        return a > b;
    });
    return order;
}

// Reduces a result bit mask to its lowest set bit among the first 12: 6 (binary 110) gives 2,
// while 0 and 4096 give 0.
std::int32_t lowestResultBit(std::int32_t result) {
    for (std::int32_t bit = 0; bit < 12; ++bit)
        if ((result & (1 << bit)) != 0)
            return 1 << bit;
    return 0;
}

// Walks the saved events and the expected order in step, so an event saved out of order fails just
// like one with a wrong field.
void checkCalls(const Input& input, const CapturingStorage& storage) {
    FUZZ_CHECK(storage.saved.size() == input.rows.size());
    const std::vector<std::size_t> order = newestFirst(input.rows, 2);
    for (std::size_t n = 0; n < order.size(); ++n) {
        const Fields& row = input.rows[order[n]];
        const Event& event = *storage.saved[n];
        FUZZ_CHECK(event.eventType == EventType::Call);
        const bool incoming = strictInt32(fuzz::chars(at(row, 3))) == 1;
        FUZZ_CHECK(event.direction == (incoming ? DirectionIncoming : DirectionOutgoing));
        FUZZ_CHECK(text(event.sender.view()) == (incoming ? at(row, 0) : std::string()));
        FUZZ_CHECK(event.timestamp == strictDouble(fuzz::chars(at(row, 2))));
        FUZZ_CHECK(text(event.streamKey.view()) == EventStream::legacyCallsKey);
        FUZZ_CHECK(event.remoteUsers.size() == 1);
        const RemoteUser& user = event.remoteUsers[0];
        FUZZ_CHECK(text(user.transportUri.view()) == at(row, 0));
        FUZZ_CHECK(text(user.displayName.view()) == at(row, 1));
        FUZZ_CHECK(text(user.contactId.view()) == at(row, 6));
        FUZZ_CHECK(user.contactSource.has_value() && *user.contactSource == Rurezizer::Contacts::ContactSourceType::ab());

        // The attributes: the row's two, then the attribute rows in their order.
        std::map<std::string, std::pair<std::string, std::uint32_t>> expected;
        // The row's own values go in first, so an attribute row with the same key replaces them;
        // among attribute rows the last one for a key wins.
        expected[CallEvent::callDurationKey] = {at(row, 4), AttributeText};
        expected[CallEvent::callResultKey] = {
            std::to_string(lowestResultBit(strictInt32(fuzz::chars(at(row, 5))))), AttributeText};
        std::string accountId;
        for (const auto& [owner, child] : input.children) {
            if (owner != order[n])
                continue;
            const std::string key = at(child, 0);
            const std::string value = at(child, 1);
            // The account id is expected in the event's own field and not among its attributes, so
            // it must stay out of the map, whose size is compared below.
            if (key == "accountId") {
                accountId = value;
            } else if (key == CallEvent::recordingKey) {
                // Only a plain file name may become a recording reference: "a.wav" gives
                // "%recording(a.wav)%", while "../a.wav" contains a slash and is refused. A
                // refused value also erases a recording accepted from an earlier row.
                const bool plain = !value.empty() && value != "." && value != ".." &&
                                   value.find('/') == std::string::npos && value.find('\0') == std::string::npos;
                if (plain)
                    expected[key] = {"%recording(" + value + ")%", AttributeFileReference | AttributeExpandablePath};
                else
                    expected.erase(key);
            } else {
                expected[key] = {value, AttributeText};
            }
        }
        FUZZ_CHECK(text(event.accountId.view()) == accountId);
        // Equal sizes together with finding each expected key prove that the event carries no
        // extra attribute.
        FUZZ_CHECK(static_cast<std::size_t>(event.attributes.size()) == expected.size());
        for (const auto& [key, value] : expected) {
            const Attribute* found = event.attributes.find(fuzz::chars(key));
            FUZZ_CHECK(found != nullptr);
            FUZZ_CHECK(text(found->value.view()) == value.first);
            FUZZ_CHECK(found->type == value.second);
        }
    }
}

// Index 0 only pads the table so that the old codes 1 to 5 index it directly: 3 gives
// DeliverySent, while 0, 6 or a negative code gives DeliveryNone.
std::uint32_t deliveryStatus(std::int32_t legacy) {
    static const std::uint32_t statuses[] = {DeliveryNone,      DeliverySending,   DeliveryFailed,
                                             DeliverySent,      DeliveryDelivered, DeliveryDisplayed};
    return legacy >= 1 && legacy <= 5 ? statuses[legacy] : DeliveryNone;
}

void checkMessages(const Input& input, const CapturingStorage& storage) {
    // Rows without a recipient are left out, as they must produce no event. The break below counts
    // a row once however many recipients it has.
    std::vector<std::size_t> order;
    for (const std::size_t i : newestFirst(input.rows, 0))
        for (const auto& child : input.children)
            if (child.first == i) {
                order.push_back(i);
                break;
            }
    FUZZ_CHECK(storage.saved.size() == order.size());
    for (std::size_t n = 0; n < order.size(); ++n) {
        const Fields& row = input.rows[order[n]];
        const Event& event = *storage.saved[n];
        FUZZ_CHECK(event.eventType == EventType::Message);
        FUZZ_CHECK(event.timestamp == strictDouble(fuzz::chars(at(row, 0))));
        const bool incoming = strictInt32(fuzz::chars(at(row, 1))) == 1;
        FUZZ_CHECK(event.direction == (incoming ? DirectionIncoming : DirectionOutgoing));
        FUZZ_CHECK(text(event.attribute(MessageEvent::bodyKey).value.view()) == at(row, 3));
        FUZZ_CHECK(text(event.accountId.view()) == at(row, 5));

        std::vector<const Fields*> recipients;
        for (const auto& [owner, child] : input.children)
            if (owner == order[n])
                recipients.push_back(&child);
        FUZZ_CHECK(static_cast<std::size_t>(event.remoteUsers.size()) == recipients.size());
        bool reachedAll = true;
        for (std::size_t r = 0; r < recipients.size(); ++r) {
            const Fields& child = *recipients[r];
            const RemoteUser& user = event.remoteUsers[static_cast<std::int32_t>(r)];
            FUZZ_CHECK(text(user.transportUri.view()) == at(child, 0));
            FUZZ_CHECK(text(user.displayName.view()) == at(child, 1));
            // Only a recipient id that reads as a non-zero integer marks a contact; for others
            // just the absence of a source is checked.
            const bool contact = strictInt32(fuzz::chars(at(child, 2))) != 0;
            FUZZ_CHECK(user.contactSource.has_value() == contact);
            if (contact)
                FUZZ_CHECK(text(user.contactId.view()) == at(child, 2));
            FUZZ_CHECK(user.status == deliveryStatus(strictInt32(fuzz::chars(at(child, 3)))));
            FUZZ_CHECK(text(user.externalId.view()) == at(child, 4));
            FUZZ_CHECK(user.timeSent == strictDouble(fuzz::chars(at(child, 5))));
            FUZZ_CHECK(user.timeDelivered == strictDouble(fuzz::chars(at(child, 6))));
            FUZZ_CHECK(user.timeRead == strictDouble(fuzz::chars(at(child, 7))));
            reachedAll = reachedAll && user.isSentTo();
        }
        // Taking the first recipient is valid because order holds only rows that have at least
        // one.
        FUZZ_CHECK(text(event.sender.view()) == (incoming ? at(*recipients[0], 0) : std::string()));
        // A single recipient's stream key is derived from the address, after matching it against
        // the account id; several recipients share a key built from the row's recipients column.
        if (recipients.size() == 1) {
            StreamParty party = StreamParty::fromRemoteUser(event.remoteUsers[0]);
            StreamParty::matchAddress(party, event.accountId.view());
            FUZZ_CHECK(text(event.streamKey.view()) == EventStream::singlePrefix + text(party.genericUri.view()));
        } else {
            FUZZ_CHECK(text(event.streamKey.view()) == EventStream::textPrefix + at(row, 4));
        }
        // Only outgoing messages carry a result, and it comes from the recipients, not from the
        // row's status column: one recipient for whom isSentTo is false is enough for
        // resultFailed.
        const std::string result = text(event.attribute(MessageEvent::messageResultKey).value.view());
        if (incoming)
            FUZZ_CHECK(result.empty());
        else
            FUZZ_CHECK(result == std::to_string(reachedAll ? MessageEvent::resultReachedAll : MessageEvent::resultFailed));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    static krel::message_pump pump;
    const Input input = parse(std::string_view(reinterpret_cast<const char*>(data), size));
    const bool calls = input.kind == legacy_import_test::callRows;
    // The import is given only the folder, so the file's name has to be the one it looks for.
    const std::string file = folder() + (calls ? "/callhistory.db" : "/smshistory.db");
    // A leftover file would already contain the tables, and CREATE TABLE would then fail.
    std::filesystem::remove(file);
    {
        sqlite3* db = nullptr;
        FUZZ_CHECK(sqlite3_open(file.c_str(), &db) == SQLITE_OK);
        exec(db, "PRAGMA synchronous=OFF; BEGIN");
        // Untyped columns keep every value as the text it was given; the ids are integers, as the
        // joins of the old layout need.
        if (calls) {
            exec(db, "CREATE TABLE CallRecords (recordId INTEGER, callee, title, callDate, direction, duration, "
                     "result, contactId); CREATE TABLE CallRecordAttributes (recordId INTEGER, key, value)");
            // Ids rise with the position, so newestFirst can break ties by position where the
            // database has only ids.
            for (std::size_t i = 0; i < input.rows.size(); ++i)
                insert(db, "INSERT INTO CallRecords VALUES (?, ?, ?, ?, ?, ?, ?, ?)", static_cast<std::int64_t>(i + 1),
                       input.rows[i], 7);
            for (const auto& [owner, child] : input.children)
                insert(db, "INSERT INTO CallRecordAttributes VALUES (?, ?, ?)", static_cast<std::int64_t>(owner + 1),
                       child, 2);
        } else {
            exec(db, "CREATE TABLE SMSHistory2 (messageId INTEGER, sentDate, direction, status, body, recipients, "
                     "accountId, unread); CREATE TABLE SMSRecipients2 (messageId INTEGER, recipient, recipientName, "
                     "recipientId, status, externalMessageId, sentDate, deliveredDate, readDate)");
            for (std::size_t i = 0; i < input.rows.size(); ++i)
                insert(db, "INSERT INTO SMSHistory2 VALUES (?, ?, ?, ?, ?, ?, ?, ?)", static_cast<std::int64_t>(i + 1),
                       input.rows[i], 7);
            for (const auto& [owner, child] : input.children)
                insert(db, "INSERT INTO SMSRecipients2 VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       static_cast<std::int64_t>(owner + 1), child, 8);
        }
        exec(db, "COMMIT");
        // sqlite3_close fails while a statement is still open, so this also checks that every
        // insert was finalized. The file must be committed and closed before the import opens it.
        FUZZ_CHECK(sqlite3_close(db) == SQLITE_OK);
    }
    {
        // The inner scope destroys the storage and whatever it still holds before the live events
        // are counted.
        CapturingStorage storage;
        ScopedStorage scoped(storage);
        importLegacyHistory(storage, krel::filesystem2::path(fuzz::chars(folder())), "sql");
        if (calls)
            checkCalls(input, storage);
        else
            checkMessages(input, storage);
        FUZZ_CHECK(!std::filesystem::exists(file));
        // Drops the events the storage holds, then lets the pump finish the work still queued, so
        // that neither keeps an event alive at the count below.
        storage.saved.clear();
        storage.keptStreams.clear();
        pump.run_until_idle();
    }
    // An event still alive here would be a leak from this run, and it would also upset the count
    // in later runs of the same process.
    FUZZ_CHECK(Event::liveCount() == 0);
    return 0;
}
