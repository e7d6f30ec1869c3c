// The one presence-document builder that every SIP and XMPP agent of a collection shares; the
// collection holds it and hands it to each agent it creates.
//
// Thread: the main thread.
#pragma once

#include <memory>

#include "shared/Presence/Presence.h"

namespace Registrator {

class PresenceHolder {
public:
    PresenceHolder() : _presence(std::make_unique<Rurezizer::Presence>(krel::string("tarvento"))) {}
    PresenceHolder(const PresenceHolder&) = delete;
    PresenceHolder& operator=(const PresenceHolder&) = delete;
    virtual ~PresenceHolder() = default;

    Rurezizer::Presence* presence() const noexcept { return _presence.get(); }

private:
    std::unique_ptr<Rurezizer::Presence> _presence;
};

} // namespace Registrator
