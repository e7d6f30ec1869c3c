// The hostile texts of the event-history query tests: the values stored rows carry in every
// searchable column, the criteria searched for, and the sqlite3 shell script that stores them (its
// literals written as hex, so that no quoting of our own can go wrong). A python3 filter of the same
// rows (tests/data/event_history_filter.py) says what each criterion must find.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace event_history_test {

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A text literal the shell takes whatever the bytes.
inline std::string lit(const std::string& bytes) {
    return "CAST(X'" + hex(bytes) + "' AS TEXT)";
}

inline const std::string bigText = "'" + std::string(1 << 20, 'x');

// Texts that break hand-made SQL: quotes, LIKE wildcards, the escape character, an injection, a NUL,
// a text far beyond SQLite's LIKE pattern limit, letters in the other case.
inline const std::vector<std::string> needles = {
    "'",    "%",   "_", std::string("a\0b", 3), "'); DROP TABLE Events;--", bigText, "AB", "\\",
    "100%", "a_b", "x",
};

// The stored values: each becomes one event (id = its position + 1) carrying it in every searchable
// column.
inline const std::vector<std::string> storedValues = {
    "it's", "100%",  "1000", "a_b", "axb", "ab",   "Cab", "'); DROP TABLE Events;--",
    "a",    bigText, "%",    "_",   "\\",  "a\\b", "x",
};

// The script storing one event per stored value with its stream, attributes, attachment and remote
// user, and event 100 in stream "plain" without any sub-record (it satisfies every "without"
// criterion).
inline std::string hostileRowsScript() {
    std::string sql = "BEGIN;\n";
    for (std::size_t i = 0; i < storedValues.size(); ++i) {
        const std::string v = lit(storedValues[i]);
        const std::string id = std::to_string(i + 1);
        sql += "INSERT INTO Streams(streamKey) VALUES(" + v + ");\n";
        sql +=
            "INSERT INTO Events(eventId,streamKey,timestamp,eventType,direction,accountId,sender) VALUES(" +
            id + "," + v + "," + id + ",2,1," + v + ",'s');\n";
        sql += "INSERT INTO EventAttributes VALUES(" + id + ",'subject',0," + v + ");\n";
        sql += "INSERT INTO EventAttributes VALUES(" + id + "," + v + ",0,'k" + id + "');\n";
        sql += "INSERT INTO EventAttachments(eventAttachmentId,eventId) VALUES(" + id + "," + id + ");\n";
        sql += "INSERT INTO EventAttachmentAttributes VALUES(" + id + ",'name',0," + v + ");\n";
        sql += "INSERT INTO RemoteUsers(eventId,genericUri,transportUri,displayName,status) VALUES(" + id +
               ",'sip:u" + id + "@h','sip:u" + id + "@h'," + v + ",'0');\n";
    }
    sql +=
        "INSERT INTO Streams(streamKey) VALUES('plain');\n"
        "INSERT INTO Events(eventId,streamKey,timestamp,eventType,direction) VALUES(100,'plain',100,1,2);\n"
        "COMMIT;\n";
    return sql;
}

} // namespace event_history_test
