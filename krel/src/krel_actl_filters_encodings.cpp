// Percent-encoding, Base64 and hexadecimal digests of a text's bytes.

#include "detail/krel_actl_builtin_filters.h"

#include "krel_actl_readers.h"
#include "krel_base64.h"
#include "krel_hash_md5.h"
#include "krel_hash_sha1.h"
#include "krel_hash_sha2.h"
#include "krel_hex.h"
#include "krel_url.h"

namespace krel::actl {

namespace {

using hidden::add_filters;
using hidden::builtin_filter;
using hidden::fail;
using hidden::string_value;

using object = json2::object;
using arguments_t = array<object>;

// Works on bytes, so a character of several bytes in UTF-8 is encoded byte by byte.
object url_encode(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    string out;
    url::append_encoded(out, read_string_ref(input));
    return string_value(std::move(out));
}

object url_decode(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    string out;
    url::append_decoded(out, read_string_ref(input));
    return string_value(std::move(out));
}

object base64_encode(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    string out;
    base64::append_encoded(out, read_string_ref(input), base64::alphabet::standard);
    return string_value(std::move(out));
}

// The return value of append_decoded is compared with the text's length to see whether the whole
// text was taken. Bad input is not a failure here: it gives the same empty string as decoding an
// empty text.
object base64_decode(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    const array_const_ref<char> text = read_string_ref(input);
    string out;
    // Text that is not Base64 throughout decodes to nothing rather than to the part before the fault.
    if (base64::append_decoded(out, text, base64::alphabet::standard) != text.size())
        out.clear();
    return string_value(std::move(out));
}

// One body serves every hash; the row in the table below picks the algorithm through the template
// argument.
template <class Computer> object digest(const object& input, const arguments_t& arguments) {
    expect_at_most_arguments(arguments, 0);
    const array_const_ref<char> text = read_string_ref(input);
    // The buffer takes its size from the algorithm, and the hexadecimal text has two digits per
    // byte: 16 bytes and 32 digits for MD5, 20 and 40 for SHA-1, 32 and 64 for SHA-256.
    unsigned char bytes[Computer::digest_size];
    {
        Computer computer;
        // The bytes are hashed as they stand, with no decoding, so text that is not valid UTF-8
        // has a digest too.
        computer.update(reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<std::size_t>(text.size()));
        computer.finish(bytes);
    }
    return object(hex::encoded_fixed(bytes, true).view());
}

} // namespace

void add_encoding_filters(filter_table& table) {
    static constexpr builtin_filter filters[] = {
        {"sha1", digest<hash::sha1::computer_optimized>},
        {"sha256", digest<hash::sha256::computer_optimized>},
        {"md5", digest<hash::md5::computer_optimized>},
        {"url_encode", url_encode},
        {"url_decode", url_decode},
        {"base64_encode", base64_encode},
        {"base64_decode", base64_decode},
    };
    add_filters(table, filters);
}

} // namespace krel::actl
