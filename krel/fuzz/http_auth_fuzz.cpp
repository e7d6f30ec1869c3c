// libFuzzer target: WWW-Authenticate and Authorization values.
//
// Input: a header value. Splitting keeps every challenge inside the value; reading the parameters of
// any value never fails; a Digest answer written for any user name reads back that user name (quoting
// escapes, so the name cannot add parameters).
#include "fuzz_support.h"
#include "krel_net_http_auth.h"

namespace auth = krel::network::http::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return -1;
    const krel::array_const_ref<char> value = fuzz::chars(data, size);

    krel::network::http::header_list entries;
    auth::split_challenges("WWW-Authenticate", value, entries);
    FUZZ_CHECK(entries.size() >= 1);
    std::int32_t total = 0;
    for (const auto& e : entries)
        total += e.second.size();
    FUZZ_CHECK(total <= value.size());

    auth::digest::header::authenticate_parts parts{auth::digest::header::authenticate_string(value)};
    auth::digest::authenticator digest(auth::credentials{{}, krel::string(value), "pw"});
    if (digest.challenge(parts.realm, parts.domain, parts.algorithm, parts.nonce, parts.opaque, parts.stale,
                         parts.qop)) {
        auth::digest::header::authorization_string answer;
        digest.authorize(answer, "GET", value, {});
        krel::string f[11];
        answer.get(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]);
        auth::unquote(f[0]);
        auth::unquote(f[4]);
        FUZZ_CHECK(f[0].view() == value);
        FUZZ_CHECK(f[4].view() == value);
    }
    krel::string quoted = auth::quote(value);
    auth::unquote(quoted);
    FUZZ_CHECK(quoted.view() == value);
    return 0;
}
