// The presence feature of an agent: it turns numbers into presence URIs with the account's own
// rewriting rules, and it derives from the account's settings the configuration of the contact-list
// storage behind its presence subscriptions (a local contact-list file, the three XCAP documents
// and the resource list to subscribe to). `AgentWithRlsPresence` also owns the storage built from
// that configuration and attaches it to the agent's presence builder. The SIP and XCAP work itself is
// the presence stack's.
//
// The local contact-list file is named after the account id, which comes from provisioning: an id
// holding "/", "\", NUL or beginning with "." would name a file outside the data folder (or a hidden
// one), so such an account keeps no local list and a warning is logged.
//
// Thread: the main thread.
#pragma once

#include <functional>
#include <memory>

#include "krel_callback.h"
#include "krel_filesystem_path.h"
#include "krel_string.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Presence/Presence.h"
#include "shared/Presence/PresenceStorageSettings.h"
#include "shared/Registrator/RegistratorAgentBase.h"

namespace Registrator {

// Whether "<id>.xml" names a file directly inside a folder (no "/", "\", NUL, no leading ".", not
// empty).
bool isSafeContactListName(krel::string_ref accountId) noexcept;

class AgentWithPresence {
public:
    // What the feature takes from the rest of the SDK; `fromSdk` asks the registered services (the
    // data folder, the HTTP User-Agent text, the rewriting context) and answers empty without them.
    struct Services {
        std::function<krel::filesystem2::path()> dataFolder;
        std::function<krel::string(krel::string_ref accountId)> userAgent;
        std::function<NumberRewriting::Context(krel::string_ref accountId)> rewritingContext;
        static Services fromSdk();
    };

    // The agent base outlives the feature.
    explicit AgentWithPresence(AgentBase& agent, Services services = Services::fromSdk());
    AgentWithPresence(const AgentWithPresence&) = delete;
    AgentWithPresence& operator=(const AgentWithPresence&) = delete;

    // ---- virtual operations
    // Default true; the SIP agent answers by "presenceMethod".
    virtual bool isPresenceEnabled() const;
    // The withdraw step of retiring: detaches the presence builder from the user agent.
    virtual void withdrawPresence() = 0;
    virtual bool hasPresenceSession() const = 0;
    virtual void presenceSettingsApplied() = 0;
    virtual ~AgentWithPresence();

    // Rebuilds the URI rewriter from "toUriRewriting", else "rewriting"; none when neither exists.
    void updateUriRewriting(const Account& account);
    bool hasUriRewriter() const noexcept { return _uriRewriter != nullptr; }
    // The presence URI of a number or user part, after the account's rewriting.
    krel::string makePresenceUri(krel::string_ref number) const;
    // None when presence is not enabled.
    std::unique_ptr<Rurezizer::PresenceStorageSettings> buildPresenceSettings() const;

    // The collection's (inert) notification.
    void setNotification(krel::callback<void()> notification) { _notification = std::move(notification); }

protected:
    AgentBase& presenceAgent() const noexcept { return _agent; }

private:
    std::unique_ptr<NumberRewriting::Rewriter> _uriRewriter;
    AgentBase& _agent;
    Services _services;
    krel::callback<void()> _notification;
};

class AgentWithRlsPresence : public AgentWithPresence {
public:
    // `presence` is where the agent keeps its presence builder (read when a storage is attached).
    // `support` is the SDK context's storage support, not owned, possibly null.
    AgentWithRlsPresence(AgentBase& agent, Rurezizer::Presence* const& presence,
                         ResourceLists::StorageSupport* support, Services services = Services::fromSdk());
    ~AgentWithRlsPresence() override;

    // Settings: a new storage replaces the old one and is attached to the presence builder. None: the
    // storage goes.
    void applyPresenceSettings(std::unique_ptr<Rurezizer::PresenceStorageSettings> settings);
    ResourceLists::Storage* storage() const noexcept { return _storage.get(); }

private:
    Rurezizer::Presence* const& _presence;
    ResourceLists::StorageSupport* _support;
    std::unique_ptr<ResourceLists::Storage> _storage;
};

} // namespace Registrator
