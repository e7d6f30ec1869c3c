// The presence-document builder the agents of one collection share, and the contact-list storage
// that backs an account's presence subscriptions.
//
// This is the least of both that the registration agents need until the presence stack joins: the
// builder keeps its namespace prefix, and the storage keeps the configuration it was built with and
// the builder it is attached to. Neither sends or stores anything yet.
//
// Thread: the main thread.
#pragma once

#include <memory>

#include "Sip_Presence.h"
#include "krel_string.h"
#include "shared/Presence/PresenceStorageSettings.h"

namespace Rurezizer {

// The SIP layer's presence document, so that the agents can link it to their user agents; its name
// is the namespace prefix.
class Presence : public ::Presence {
public:
    explicit Presence(krel::string namespacePrefix) : ::Presence(std::move(namespacePrefix)) {}

    const krel::string& namespacePrefix() const noexcept { return name(); }
};

} // namespace Rurezizer

namespace ResourceLists {

// What the SDK context lends every storage (its stores and network); opaque here.
class StorageSupport;

class Storage {
public:
    // `support` is not owned and may be null (no SDK context).
    Storage(StorageSupport* support, std::unique_ptr<Rurezizer::PresenceStorageSettings> settings,
            krel::string text)
        : _support(support), _settings(std::move(settings)), _text(std::move(text)) {}
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() = default;

    // Null detaches.
    void setPresence(Rurezizer::Presence* presence) noexcept { _presence = presence; }
    Rurezizer::Presence* presence() const noexcept { return _presence; }
    const Rurezizer::PresenceStorageSettings& settings() const noexcept { return *_settings; }
    StorageSupport* support() const noexcept { return _support; }

private:
    StorageSupport* _support;
    std::unique_ptr<Rurezizer::PresenceStorageSettings> _settings;
    krel::string _text;
    Rurezizer::Presence* _presence = nullptr;
};

} // namespace ResourceLists
