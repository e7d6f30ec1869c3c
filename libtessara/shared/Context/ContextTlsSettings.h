// The TLS preferences of the shared key set turned into the network layer's TLS record: key-size
// minimums, the three algorithm tables and the version bounds.
//
// Table rule (enabled text E, disabled text D, comma-separated, white space around names dropped):
// every entry named in D is switched off and every other entry takes its built-in state; then each
// name of E that names an entry switches it on and moves it to the front of the table in E's
// order, the rest keeping their order behind. Names that name no entry are ignored; a name in both
// texts ends enabled.
//
// Texts that name no version ("1.0" to "1.3") or no size give the record's built-in value (TLS 1.2
// to 1.3, 2048-bit RSA and DH) rather than the weakest setting: a typing mistake must not open the
// door to TLS 1.0 or unlimited key sizes. Lower values stay possible when written out.
//
// Thread: any (plain values).
#pragma once

#include "krel_net_tls_options.h"
#include "krel_string.h"

namespace Rurezizer {

struct TlsPreferenceTexts {
    krel::string enabledCipherSuites;
    krel::string disabledCipherSuites;
    krel::string enabledNamedGroups;
    krel::string disabledNamedGroups;
    krel::string enabledSignatureSchemes;
    krel::string disabledSignatureSchemes;
    krel::string minRsaKeySize;
    krel::string minDhKeySize;
    krel::string minTlsVersion;
    krel::string maxTlsVersion;
};

// Applies the texts to `options` (whose tables give the entries and their built-in states).
void applyTlsPreferences(krel::network::tls_options& options, const TlsPreferenceTexts& texts);

} // namespace Rurezizer
