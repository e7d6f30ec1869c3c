// The built-in defaults of the security preferences: which algorithms of a protocol layer's table a
// fresh settings file enables and disables by name, and the TLS version a preference text names.
//
// Thread: any (plain values).
#pragma once

#include "krel_array.h"
#include "krel_net_tls_options.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_string.h"

#include "Rtp_Settings.h"

namespace Rurezizer::Security {

// Which entries of a table a list names.
enum class AlgorithmSelection { EnabledByDefault, NotEnabledByDefault };

// One entry of a protocol layer's algorithm table, as far as the lists look at it.
struct AlgorithmEntry {
    krel::string_ref name;
    bool enabledByDefault = false;
};

// The names of the selected entries in table order, joined with "," (no spaces, no trailing ","),
// leaving out every name of `excluded`, a comma-separated text whose names are compared byte for
// byte after white space around each is dropped. No entry gives the empty text.
krel::string defaultAlgorithmList(krel::array_const_ref<AlgorithmEntry> table, AlgorithmSelection selection,
                                  krel::string_ref excluded = {});
// The same over the TLS layer's tables (an entry's built-in state) and the RTP settings' lists.
krel::string defaultAlgorithmList(krel::array_const_ref<krel::network::tls_options::entry> table,
                                  AlgorithmSelection selection, krel::string_ref excluded = {});
krel::string defaultAlgorithmList(const Rtp::Settings::AlgorithmList& table, AlgorithmSelection selection,
                                  krel::string_ref excluded = {});

// "1.0", "1.1", "1.2" and "1.3" (exactly these three bytes) give TLS 1.0 to 1.3, {3,1} to {3,4};
// any other text gives the fallback.
krel::protocol::tls::protocol_version tlsVersionFromText(krel::string_ref text,
                                                         krel::protocol::tls::protocol_version fallback) noexcept;

// The fallbacks for texts that name no version. The floor is TLS 1.2, not 1.0: a mistyped or empty
// minimum must not open a connection to TLS 1.0; an explicit "1.0" still does.
inline constexpr krel::protocol::tls::protocol_version contextMinTlsVersionFallback = krel::protocol::tls::tls_1_2;
inline constexpr krel::protocol::tls::protocol_version contextMaxTlsVersionFallback = krel::protocol::tls::tls_1_3;
inline constexpr krel::protocol::tls::protocol_version accountMinTlsVersionFallback = krel::protocol::tls::tls_1_2;
inline constexpr krel::protocol::tls::protocol_version accountMaxTlsVersionFallback = krel::protocol::tls::tls_1_2;

} // namespace Rurezizer::Security
