#include "krel_net_hosts_file_reader.h"

#include "krel_exception.h"
#include "krel_file.h"
#include "krel_incident.h"

namespace krel::network {

namespace {

bool is_c_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void log_failure(array_const_ref<char> path, const char* reason_key, array_const_ref<char> reason) {
    if (auto s = incident::log_error(KREL_LOCATION)) {
        s.message("krel::network::hosts_file_reader::reload\nCannot load hosts file.");
        s.add_field("File Path", path);
        s.add_field(reason_key, reason);
    }
}

} // namespace

array<address> hosts_file_reader::parse(array_const_ref<char> text) {
    array<address> out;
    std::int32_t i = 0;
    while (i < text.size()) {
        std::int32_t end = i;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n')
            ++end;
        array_const_ref<char> line = text.sub(i, end - i);
        // CR LF and LF CR are one line break.
        i = end;
        if (i < text.size()) {
            const char first = text[i++];
            if (i < text.size() && (text[i] == '\r' || text[i] == '\n') && text[i] != first)
                ++i;
        }
        for (std::int32_t k = 0; k < line.size(); ++k)
            if (line[k] == '#') {
                line = line.sub(0, k);
                break;
            }
        while (!line.empty() && is_c_space(line.front()))
            line = line.sub(1);
        while (!line.empty() && is_c_space(line.back()))
            line = line.sub(0, line.size() - 1);
        if (line.empty())
            continue;
        // Fields are parted by any white space, the same set the line's ends are trimmed of, so a
        // name never holds a byte that would end it at the end of a line.
        std::int32_t p = 0;
        while (p < line.size() && !is_c_space(line[p]))
            ++p;
        array_const_ref<char> address_field = line.sub(0, p);
        while (p < line.size() && is_c_space(line[p]))
            ++p;
        if (p >= line.size())
            continue;
        if (address_field.size() >= 2 && address_field.front() == '[' && address_field.back() == ']')
            address_field = address_field.sub(1, address_field.size() - 2);
        address entry;
        if (!address::parse_ipv4(entry.ipv4, address_field, true) && !address::parse_ipv6(entry.ipv6, address_field))
            continue;
        // hosts(5): the canonical name and then any aliases; each of them names the address.
        while (p < line.size()) {
            std::int32_t q = p;
            while (q < line.size() && !is_c_space(line[q]))
                ++q;
            entry.host = string(line.sub(p, q - p));
            out.push_back(entry);
            while (q < line.size() && is_c_space(line[q]))
                ++q;
            p = q;
        }
    }
    return out;
}

void hosts_file_reader::reload(std::int32_t& out, array<address>& entries, array_const_ref<char> path) {
    KREL_ASSERT_SEQUENCE(_sequence);
    try {
        if (_path.view() != path) {
            _path = string(path);
            _last_modified = {};
        }
        if (_path.empty()) {
            entries.clear();
            out = loaded;
            return;
        }
        filesystem2::file::open_result opened;
        filesystem2::file::file_handle f = filesystem2::file::open_if_modified(_path.view(), filesystem2::file::open_existing |
                                                                              filesystem2::file::access_read,
                                                            _last_modified, &opened);
        if (!f) {
            if (opened == filesystem2::file::open_result::success) {
                out = unchanged;
                return;
            }
            string reason;
            filesystem2::file::open_result::get_domain().code_text(reason, opened.code);
            log_failure(_path.view(), "Reason", reason.view());
            out = failed;
            return;
        }
        try {
            const std::int64_t size = filesystem2::file::size(f);
            if (size >= size_limit)
                throw general_exception("File too large.");
            array<char> data;
            data.reserve(static_cast<std::int32_t>(size));
            for (std::int64_t k = 0; k < size; ++k)
                data.push_back(0);
            if (filesystem2::file::read(f, data.mutable_view().data(), static_cast<std::int32_t>(size)) != size)
                throw general_exception("Unexpected file->read() result.");
            entries = parse(data.view());
        } catch (const exception& e) {
            log_failure(_path.view(), "Exception", e.to_string().view());
            out = failed;
            return;
        }
        if (auto s = incident::log_debug(KREL_LOCATION)) {
            s.message("krel::network::hosts_file_reader::reload\nLoaded hosts file.");
            s.add_field("File Path", _path.view());
            s.add_field("Loaded Entry Count", entries.size());
        }
        out = loaded;
    } catch (...) {
        out = failed;
    }
}

} // namespace krel::network
