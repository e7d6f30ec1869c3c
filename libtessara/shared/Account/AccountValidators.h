// Checks of account keys that account definitions attach with "validator" elements: a port, a bind
// port, an RTP port range and a host written without a port. Any other validator type is built by
// the merged settings trees' own family (Mergeable::Validator::create).
//
// Ports are whole decimal numbers: one optional leading "+", then digits only.
//
// Validators do not change once built: any thread.
#pragma once

#include "krel_shared_ptr.h"
#include "krel_xml_tree.h"
#include "shared/Mergeable/Validators.h"

namespace Rurezizer::Account::Validator {

namespace Codes {
inline constexpr char invalidPort[] = "invalidPort";
inline constexpr char invalidBindPort[] = "invalidBindPort";
inline constexpr char wrongRtpRange[] = "wrongRtpRange";
inline constexpr char wrongValue[] = "wrongValue";
} // namespace Codes

// 1 to 65535; an empty value too when the definition's "allowEmpty" is exactly "1".
class Port final : public Mergeable::Validator::Cloneable<Port> {
public:
    explicit Port(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent,
                  Mergeable::Validator::Error& error) const override;

private:
    bool _allowEmpty;
    LocalizableText _message;
};

// 0 (an empty value counts as 0) or 1025 to 65535: ports up to 1024 need privileges to bind.
class BindPort final : public Mergeable::Validator::Cloneable<BindPort> {
public:
    explicit BindPort(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent,
                  Mergeable::Validator::Error& error) const override;

private:
    LocalizableText _message;
};

// "rtpPortRangeEnd" at least 2 above "rtpPortRangeStart" (each 0 when missing or not a port);
// the checked key's own value is not read.
class RtpRange final : public Mergeable::Validator::Cloneable<RtpRange> {
public:
    explicit RtpRange(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent,
                  Mergeable::Validator::Error& error) const override;

private:
    LocalizableText _message;
};

// A host key without ":" anywhere (a written port, or an IPv6 literal, is refused).
class PortNotAllowed final : public Mergeable::Validator::Cloneable<PortNotAllowed> {
public:
    explicit PortNotAllowed(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent,
                  Mergeable::Validator::Error& error) const override;

private:
    LocalizableText _message;
};

// The validator a "validator" element describes: "port", "bindport", "rtpRange" and
// "portNotAllowed" (compared exactly) here, any other type from the generic family; empty when no
// family knows the type.
krel::shared_ptr<Mergeable::Validator::Base> createValidator(const krel::xml::tree& definition);

} // namespace Rurezizer::Account::Validator
