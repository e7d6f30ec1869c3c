#pragma once

// What the ZRTP call tests of the glue layer share: an account's ZRTP options, and the text of a
// record's string.

#include <memory>
#include <string>

#include "Rtp_NetworkZrtp.h"
#include "diriziv_call_media_test_support.h"

namespace Diriziv::test {

inline std::string textOf(const krel::string& s) {
    return Rtp::test::text(s.view());
}

// ZRTP in `mode` in both call directions, no SDES or DTLS; the account's ZRTP identity is `cache`.
inline AccountOptions zrtpOptions(const std::shared_ptr<Rtp::Bridge::Zrtp::ICache>& cache,
                                  Rtp::Settings::SecurityMode mode = Rtp::Settings::SecurityMode::Required) {
    AccountOptions options;
    options.media.zrtp = mode;
    options.zrtpCache = cache;
    return options;
}

} // namespace Diriziv::test
