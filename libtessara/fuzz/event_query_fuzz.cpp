// libFuzzer target: event-history criteria against stored texts. The input is texts separated by
// byte 0x01: every text but the last is stored as one event (its stream key, display name, "subject"
// attribute and attachment "name"), the last is the searched text. Properties, for every criterion
// (equal stream key, equal attribute value, attribute absent with that value, attachment value
// prefix, remote-user prefix and text): the store finds exactly the events a plain C++ filter of the
// stored texts finds, and the history is never changed by a search.
// Bytes are folded into ASCII (so LIKE's characters are bytes) and texts end at their first NUL, as
// bound texts do. Seeds: the hostile-criteria test's needles over its stored values.
#include "shared/EventHistory/EventHistorySqlStorage.h"

#include "fuzz_support.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using namespace Rurezizer::EventHistory;

// The database is built on the first call and shared by every later input in the process, so
// LLVMFuzzerTestOneInput has to clear the tables itself before it stores new rows.
SqlStorage& store() {
    static SqlStorage* storage = [] {
        const char* base = std::getenv("TMPDIR");
        std::string folder = std::string(base && *base ? base : "/tmp") + "/event_query_fuzz.XXXXXX";
        // mkdtemp writes the real name over the six X characters, so it needs the string's own
        // writable buffer, and folder names the new directory afterwards.
        if (!::mkdtemp(folder.data()))
            std::abort();
        auto* s = new SqlStorage(krel::string(krel::string_ref(folder + "/eventHistory.db")), false);
        FUZZ_CHECK(s->database().openOutcome() == DatabaseOpenOutcome::opened);
        // Skips waiting for the disk at each commit; the scratch history need not survive a power
        // loss.
        FUZZ_CHECK(s->database().exec("PRAGMA synchronous=OFF"));
        return s;
    }();
    return *storage;
}

// Folds ASCII letters only and ignores the locale, as SQLite's built-in LIKE does by default.
std::string fold(std::string_view text) {
    std::string out;
    for (const char c : text)
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

// Ignores ASCII case and takes every other character literally: "AB" is a prefix of "abc", while
// "%" is a prefix only of texts that start with a percent sign.
bool startsWith(std::string_view text, std::string_view prefix) {
    return fold(text).compare(0, prefix.size(), fold(prefix)) == 0 && text.size() >= prefix.size();
}

bool contains(std::string_view text, std::string_view part) {
    return fold(text).find(fold(part)) != std::string::npos;
}

// Runs one statement that must return no row, since a row or a constraint error makes the step
// differ from SQLITE_DONE. SQLITE_STATIC leaves the bytes with the caller, so texts must live
// until the statement is finalized; a braced list in the call does.
void run(sqlite3* db, const char* sql, const std::vector<std::string>& texts = {}) {
    sqlite3_stmt* s = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK);
    for (std::size_t i = 0; i < texts.size(); ++i)
        sqlite3_bind_text(s, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_STATIC);
    FUZZ_CHECK(sqlite3_step(s) == SQLITE_DONE);
    sqlite3_finalize(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    std::vector<std::string> texts(1);
    for (std::size_t i = 0; i < size; ++i) {
        // The separator is tested before the mask below, so byte 0x81 does not split: it becomes a
        // 0x01 inside the text.
        if (data[i] == 0x01) {
            texts.emplace_back();
            continue;
        }
        // Byte 0x80 becomes NUL here, and the loop below then cuts the text at that point.
        texts.back() += static_cast<char>(data[i] & 0x7f);
    }
    for (std::string& t : texts)
        t = t.substr(0, t.find('\0'));
    std::string needle = texts.back();
    texts.pop_back();
    // An empty needle would be a prefix and a part of every text.
    if (texts.size() > 16 || needle.empty())
        return 0;

    SqlStorage& storage = store();
    sqlite3* db = storage.database().handle();
    // Rows go before the rows they refer to, attachment attributes first and streams last. The
    // transaction opened here stays open until the COMMIT after the inserts.
    FUZZ_CHECK(
        storage.database().exec("BEGIN; DELETE FROM EventAttachmentAttributes; DELETE FROM EventAttachments;"
                                "DELETE FROM EventAttributes; DELETE FROM RemoteUsers; DELETE FROM Events;"
                                "DELETE FROM Streams;"));
    // The id also serves as the timestamp, so both rise with the index.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        // The numbered prefix keeps keys distinct when texts repeat: "a" and "a" become "k1:a" and
        // "k2:a".
        const std::string key = "k" + id + ":" + texts[i];
        run(db, "INSERT INTO Streams(streamKey) VALUES(?)", {key});
        run(db,
            ("INSERT INTO Events(eventId,streamKey,timestamp,eventType,direction) VALUES(" + id + ",?," + id +
             ",2,1)")
                .c_str(),
            {key});
        run(db, ("INSERT INTO EventAttributes VALUES(" + id + ",'subject',0,?)").c_str(), {texts[i]});
        run(db, ("INSERT INTO EventAttachments(eventAttachmentId,eventId) VALUES(" + id + "," + id + ")")
                    .c_str());
        run(db, ("INSERT INTO EventAttachmentAttributes VALUES(" + id + ",'name',0,?)").c_str(), {texts[i]});
        // Both URIs are the same for every event, so a needle such as "sip" matches all events
        // whatever their display names.
        run(db,
            ("INSERT INTO RemoteUsers(eventId,genericUri,transportUri,displayName,status) VALUES(" + id +
             ",'sip:u@h','sip:u@h',?,'0')")
                .c_str(),
            {texts[i]});
    }
    FUZZ_CHECK(storage.database().exec("COMMIT"));

    const krel::string n{krel::string_ref(needle)};
    using Texts = krel::array<krel::string>;
    // Only the first event can carry this key, and only if its text equals the needle.
    const std::string streamNeedle = "k1:" + needle;
    struct Case {
        Storage::Query query;
        bool (*expected)(const std::string& stored, std::size_t index, const std::string& needle);
    };
    std::vector<Case> cases(6);
    cases[0].query.streamKey = krel::string(krel::string_ref(streamNeedle));
    cases[0].expected = [](const std::string& t, std::size_t i, const std::string& x) {
        return i == 0 && t == x;
    };
    cases[1].query.withAttributes.set(krel::string(krel::string_ref("subject")), Texts{n});
    cases[1].expected = [](const std::string& t, std::size_t, const std::string& x) { return t == x; };
    // Every event has a subject, so this is the exact complement of the case before: for stored
    // "a", "b", "a" and needle "a", that one wants events 1 and 3, this one event 2.
    cases[2].query.withoutAttributes.set(krel::string(krel::string_ref("subject")), Texts{n});
    cases[2].expected = [](const std::string& t, std::size_t, const std::string& x) { return t != x; };
    cases[3].query.withAttachmentAttributePrefixes.set(krel::string(krel::string_ref("name")), Texts{n});
    cases[3].expected = [](const std::string& t, std::size_t, const std::string& x) {
        return startsWith(t, x);
    };
    // Either the display name or the fixed URI may match, so the filter tests both.
    cases[4].query.remoteUserPrefix = n;
    cases[4].expected = [](const std::string& t, std::size_t, const std::string& x) {
        return startsWith(t, x) || startsWith("sip:u@h", x);
    };
    cases[5].query.remoteUserText = n;
    cases[5].expected = [](const std::string& t, std::size_t, const std::string& x) {
        return contains(t, x) || contains("sip:u@h", x);
    };
    Storage::QueryPage page;
    page.order = Storage::QueryPage::Ascending;
    for (const Case& c : cases) {
        EventList list;
        FUZZ_CHECK(storage.getEvents(list, c.query, page));
        std::vector<std::uint32_t> found;
        for (const auto& entry : list.entries)
            found.push_back(entry.event->eventId);
        std::vector<std::uint32_t> wanted;
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (c.expected(texts[i], i, needle))
                wanted.push_back(static_cast<std::uint32_t>(i + 1));
        // Compares order as well as content: wanted rises by id, so an event returned twice or out
        // of order fails too.
        FUZZ_CHECK(found == wanted);
    }
    FUZZ_CHECK(storage.countEvents({}) == static_cast<std::int32_t>(texts.size()));
    return 0;
}
