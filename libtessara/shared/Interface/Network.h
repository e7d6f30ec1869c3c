// The facade's network area: the network type and measured conditions, the announcement that the
// network may have changed, and (Certificates) the server-certificate verification switch and the
// user's per-host certificate exceptions.
//
// Every operation looks its service up at the call; with the service gone (the SDK stopped) it
// changes nothing and answers the neutral value (None, nothing, false, empty).
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"
#include "shared/Net/CertificateVerifierService.h"
#include "shared/NetworkMeter/NetworkConditions.h"
#include "shared/NetworkType.h"

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_optional.h"
#include "krel_string.h"

#include <memory>

namespace Rurezizer {

class Instance::Network {
public:
    class Certificates;

    virtual ~Network();

    // The network status service's current type; None without the service.
    virtual Rurezizer::Network::Type networkType() = 0;
    // The network meter's last measurement; empty without a meter or before its first one.
    virtual krel::optional<NetworkConditions> networkConditions() = 0;
    // The interfaces are read again and a change is dispatched to whoever follows them.
    virtual void networkParametersChanged() = 0;

    std::unique_ptr<Certificates> certificates;
};

// A chain is the certificates as the server sent them (DER), leaf first; a certificate of the
// exception operations is the fingerprint the verifier reported for a refused chain.
class Instance::Network::Certificates {
public:
    using Chain = Net::CertificateVerifierService::Chain;
    using Exceptions = krel::array_map<krel::string, krel::array<krel::string>>;

    virtual ~Certificates();

    // Writes the shared preference "verifyCerts" as "1" or "0".
    virtual void setVerifyCertificates(bool verify) = 0;
    // Whether "verifyCerts" reads "1" or "on" (any case).
    virtual bool verifyCertificates() = 0;

    // The host texts are taken over (the caller's copy is left empty).
    virtual void addExceptionForChain(krel::string& host, Chain chain) = 0;
    virtual void addException(krel::string& host, krel::string_ref certificate) = 0;
    virtual void removeExceptionForChain(krel::string& host, Chain chain) = 0;
    virtual void removeException(krel::string& host, krel::string_ref certificate) = 0;
    virtual void removeAllExceptions(krel::string& host) = 0;
    virtual bool hasExceptionForChain(krel::string& host, Chain chain) = 0;
    virtual bool hasException(krel::string& host, krel::string_ref certificate) = 0;
    // Hosts in byte order, each with its fingerprints.
    virtual Exceptions exceptions() = 0;
    // Whether the chain the host presented is trusted, as the SDK's network service judges it: the
    // verifier's answer while verification is on (the default); with it switched off every chain is,
    // and the network service warns of it.
    virtual bool isTrusted(krel::string_ref host, Chain chain) = 0;
};

} // namespace Rurezizer
