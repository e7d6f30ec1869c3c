#include "krel_net_zorta.h"

#include "krel_base64.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_location.h"
#include "krel_system_random.h"

#include <string>

namespace krel::network::zorta {

namespace {

array_const_ref<unsigned char> bytes_of(array_const_ref<char> text) noexcept {
    return array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

} // namespace

array_const_ref<char> response_phrase(std::int32_t code) noexcept {
    switch (code) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    default:
        return "Unknown";
    }
}

protocol::xml_stream::message make_response(std::int32_t code, array_const_ref<char> phrase,
                                            const protocol::xml_stream::message& request) {
    const std::string digits = std::to_string(code);
    if (digits.size() > 3)
        throw_capacity_too_large(KREL_LOCATION);
    protocol::xml_stream::message m;
    m.xml.name = "Response";
    m.xml.attributes.set("Code", array_const_ref<char>(digits));
    m.xml.attributes.set("Phrase", phrase);
    const stable_array<char>& id = request.xml.attributes.value_of("Id");
    if (!id.view().empty())
        m.xml.attributes.set("Id", id);
    return m;
}

request_id_generator::request_id_generator(array_const_ref<char> label, array_const_ref<unsigned char> secret)
    : _secret(secret), _label(bytes_of(label)) {
    random::platform::fill(_seed, sizeof _seed);
    protocol::tls::prf::make_prf(_prf, protocol::tls::prf_algorithm::sha256, _secret.view(), _label.view(),
                                 array_const_ref<unsigned char>(_seed, sizeof _seed));
}

request_id_generator::~request_id_generator() {
    _prf.reset();
    hidden::bytes::wipe(_seed, sizeof _seed);
}

string request_id_generator::next() {
    unsigned char five[5];
    _prf.get()->generate(array_ref<unsigned char>(five, 5));
    string id;
    base32::append_encoded(id, array_const_ref<unsigned char>(five, 5));
    hidden::bytes::wipe(five, sizeof five);
    for (char& c : id)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return id;
}

} // namespace krel::network::zorta
