/*
 * Supplies SIP tests with input and with short ways through the parser and writer. Torture
 * messages are read from disk as raw bytes, parse_datagram() turns bytes into messages, and
 * write() turns a message tree back into text. The small converters between std::string and the
 * library's character views join these steps, and trusting() builds a store from a CA file.
 */
#pragma once

// Helpers of the SIP message tests: the RFC 4475 torture messages with their index, one-call parse
// and write, and a certificate store trusting a test CA.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_certificate_store.h"
#include "krel_shared_ptr.h"
#include "sip/sip_parser.h"
#include "sip/sip_writer.h"

namespace Sip::test {

inline std::filesystem::path torture_dir() {
    return std::filesystem::path(SIPLIB_SHARED_VECTORS_DIR) / "sip-torture";
}

// Binary mode keeps CRLF and other bytes as they are. A file that cannot be opened yields "".
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct torture_message {
    std::string file;
    std::string section;
    std::string category; // valid, invalid, transaction-layer-semantics, ...
    std::string bytes;
};

// Reads the tab-separated index, skipping empty lines, lines starting with '#' and those with
// fewer than four fields. The third field is not used. A missing index gives an empty list, not an
// error.
inline std::vector<torture_message> torture_messages() {
    std::vector<torture_message> out;
    std::ifstream index(torture_dir() / "index.tsv");
    std::string line;
    while (std::getline(index, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            // For the last field `tab` is npos; the huge length is cut by substr to the end of the
            // line.
            fields.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        if (fields.size() < 4)
            continue;
        out.push_back({fields[0], fields[1], fields[3], read_file(torture_dir() / fields[0])});
    }
    return out;
}

// A certificate store whose one trust anchor is the DER certificate in the file (a test CA).
inline krel::shared_ptr<krel::public_key_cryptography::guarded_certificate_store>
trusting(const std::filesystem::path& ca_der) {
    namespace pkc = krel::public_key_cryptography;
    auto s = krel::make_shared<pkc::guarded_certificate_store>();
    auto& list =
        s->store.get_or_add_list(pkc::certificate_store::kind_name(pkc::certificate_store::trusted_certificates));
    const std::string der = read_file(ca_der);
    // A certificate that is refused fails the test, but the store is still returned.
    EXPECT_TRUE(list.add_der(krel::der::cursor(reinterpret_cast<const unsigned char*>(der.data()),
                                               static_cast<std::int32_t>(der.size()))));
    return s;
}

// A view without a copy: the string must outlive it and stay unchanged.
inline krel::array_const_ref<char> bytes_of(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

inline std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// Parses one datagram; the queue's messages in order.
inline std::vector<parsed_message> parse_datagram(const std::string& bytes, bool* ok = nullptr) {
    // A new parser per call, so no state carries over from one datagram to the next.
    parser p(framing::datagram);
    parsed_message_queue q;
    const bool r = p.consume(q, bytes_of(bytes));
    if (ok)
        *ok = r;
    std::vector<parsed_message> out;
    while (!q.empty())
        out.push_back(q.pop());
    return out;
}

inline std::string write(const tree& message, bool keep_hash = false) {
    krel::string out;
    write_message(out, message, keep_hash);
    return str(out.view());
}

} // namespace Sip::test
