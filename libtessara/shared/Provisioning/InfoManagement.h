// The managers of provisioning information that arrives in SIP INFO requests and in provisioning
// links. Editions with a portal supply managers of their own; the SDK's defaults keep nothing.
#pragma once

namespace SipinfoManagement {
class Interface {
public:
    virtual ~Interface() = default;
};
class Default final : public Interface {};
} // namespace SipinfoManagement

namespace ProvlinkManagement {
class Interface {
public:
    virtual ~Interface() = default;
};
// Its only member, the link it is working on, is none for the SDK.
class Default final : public Interface {
public:
    const void* pendingLink() const noexcept { return _pendingLink; }

private:
    const void* _pendingLink = nullptr;
};
} // namespace ProvlinkManagement
