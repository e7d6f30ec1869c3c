// The system hosts file as a list of name-to-address entries, kept current at the cost of one
// look at the file's last-modified time per call: the file is read again only after it changed.
//
// Thread: its owner's; no locks. Never throws.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_network_address.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"
#include "krel_time_common.h"

namespace krel::network {

class hosts_file_reader {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum result : std::int32_t {
        loaded = 0,    // the list was rebuilt from the file (or emptied for an empty path)
        unchanged = 1, // the file's time equals the one remembered; nothing was read
        failed = 2,    // the file could not be opened or read; the list is as before
    };

    // The system's hosts file.
    static constexpr const char* system_path = "/etc/hosts";

    // Reloads `entries` from the file at `path` when it changed since the last successful open.
    // Each entry: one name of a line (case kept) with the line's IPv4 or IPv6 address, port 0; every
    // name of a line (the canonical name and its aliases) makes an entry, in line order and then
    // name order (duplicates kept).
    void reload(std::int32_t& out, array<address>& entries, array_const_ref<char> path);

    // The entries of a hosts file's text.
    static array<address> parse(array_const_ref<char> text);

    // Files of this many bytes or more are refused.
    static constexpr std::int64_t size_limit = 0xA00000;

private:
    string _path;
    time::timestamp _last_modified{};
};

} // namespace krel::network
