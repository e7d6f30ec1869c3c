/*
 * Turns an account's settings into presence URIs and into a contact-list storage.
 * updateUriRewriting has to run before buildPresenceSettings, because the latter calls
 * makePresenceUri for the XCAP user and list addresses and would otherwise use missing or outdated
 * rules. The resulting settings object is passed by ownership to applyPresenceSettings, which
 * moves it into a new storage and attaches that to the presence builder. A null settings object
 * takes the same path and removes the storage. Values from outside the account and agent come
 * through the replaceable functions in Services, and each use checks whether the function is set.
 */
#include "shared/Registrator/RegistratorAgentWithPresence.h"

#include <string_view>

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_peer_address.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Net/UserAgentService.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/SdkServiceHolder.h"

namespace Registrator {

namespace {

// The view borrows the characters, so it must not outlive the string it was made from.
std::string_view sv(krel::string_ref text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}
std::string_view sv(const krel::string& text) noexcept {
    return sv(text.view());
}

// Returns a reference to one of its arguments, so the result must not be kept when a temporary was
// passed.
const krel::string& firstNonEmpty(const krel::string& a, const krel::string& b) noexcept {
    return a.empty() ? b : a;
}

} // namespace

bool isSafeContactListName(krel::string_ref accountId) noexcept {
    const std::string_view id = sv(accountId);
    // The explicit length 3 makes the NUL part of the searched set; without it the literal would
    // end before it. "a.b" passes, while "a/b" and ".ab" do not.
    return !id.empty() && id.front() != '.' &&
           id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The services are looked up when a function is called, not here, so one registered later is still
// found and one that has gone away is noticed.
AgentWithPresence::Services AgentWithPresence::Services::fromSdk() {
    Services s;
    s.dataFolder = [] {
        // A krel exception from the lookup or from the service ends in the same empty path as a
        // missing service, so callers have one failure case to handle.
        try {
            if (auto paths = Rurezizer::SdkServiceHolder::get<Rurezizer::Filesystem::PathService>().lock())
                return paths->getDataPath();
        } catch (const krel::exception&) {
        }
        return krel::filesystem2::path();
    };
    s.userAgent = [](krel::string_ref accountId) {
        try {
            if (auto agents = Rurezizer::SdkServiceHolder::get<Rurezizer::Net::UserAgentService>().lock())
                return agents->getUserAgent(krel::string(accountId), false);
        } catch (const krel::exception&) {
        }
        return krel::string();
    };
    s.rewritingContext = [](krel::string_ref accountId) {
        return NumberRewriting::ContextFactoryService::contextFor(accountId);
    };
    return s;
}

AgentWithPresence::AgentWithPresence(AgentBase& agent, Services services)
    : _agent(agent), _services(std::move(services)) {}

AgentWithPresence::~AgentWithPresence() = default;

bool AgentWithPresence::isPresenceEnabled() const {
    return true;
}

void AgentWithPresence::updateUriRewriting(const Account& account) {
    // Dropped first, so an account without rules does not go on using those of the previous
    // settings.
    _uriRewriter.reset();
    const krel::xml::tree& document = account.document();
    std::int32_t at = document.find_node_index(krel::string_ref("toUriRewriting"));
    // "rewriting" is consulted only when "toUriRewriting" is absent; the two are not merged.
    if (at < 0)
        at = document.find_node_index(krel::string_ref("rewriting"));
    if (at < 0)
        return;
    _uriRewriter = std::make_unique<NumberRewriting::Rewriter>();
    _uriRewriter->loadFromXml(document.nodes[at]);
}

krel::string AgentWithPresence::makePresenceUri(krel::string_ref number) const {
    krel::generic_peer_address address = krel::generic_peer_address::parse(krel::string(number));
    if (_uriRewriter) {
        const NumberRewriting::Context context =
            _services.rewritingContext ? _services.rewritingContext(_agent.getAccount().id().view())
                                       : NumberRewriting::Context();
        // The rules see the number as the caller gave it, not its parsed form, so they must match
        // raw input.
        const krel::string rewritten = _uriRewriter->rewrite(sv(number), context).number;
        // An unchanged result keeps the number as it was parsed.
        if (sv(rewritten) != sv(number))
            address = krel::generic_peer_address::parse(rewritten);
    }
    // Rewritten or not, the address takes this one path, with the agent's scheme and server text
    // supplied for the URI.
    krel::string out;
    address.to_uri(out, _agent.uriScheme().view(), _agent.serverAddressText());
    return out;
}

std::unique_ptr<Rurezizer::PresenceStorageSettings> AgentWithPresence::buildPresenceSettings() const {
    if (!isPresenceEnabled())
        return nullptr;
    const Account& account = _agent.getAccount();
    auto settings = std::make_unique<Rurezizer::PresenceStorageSettings>();
    settings->accountId = account.id();
    const std::string_view storage = sv(account.contactListStorage);

    // "both" enters this branch and the XCAP one below. Any other value, the empty one included,
    // enters neither and yields settings that carry just the account id.
    if (storage == "local" || storage == "both") {
        // The name is checked before the path is joined: "acc1" becomes "acc1.xml" in the data
        // folder. A refused id costs only the local list, and a value of "both" still gets its
        // XCAP part.
        if (isSafeContactListName(account.id().view())) {
            std::string name(sv(account.id()));
            name += ".xml";
            if (_services.dataFolder)
                settings->localFile = _services.dataFolder() / krel::string_ref(std::string_view(name));
        } else if (auto s = Rurezizer::sdkLogScope.log_warning(KREL_LOCATION)) {
            s.message("AgentWithPresence::buildPresenceSettings: the account id cannot name a file, no local "
                      "contact list");
            s.add_field("Account Id", account.id());
        }
    }

    if (storage == "xcap" || storage == "both") {
        settings->resourceLists = std::make_unique<Rurezizer::XcapDocumentConfig>();
        settings->presenceRules = std::make_unique<Rurezizer::XcapDocumentConfig>();
        settings->rlsServices = std::make_unique<Rurezizer::XcapDocumentConfig>();
        // The resource-lists configuration is filled first and serves as the template for the
        // other two, so whatever all three share must be set before it is copied below.
        Rurezizer::XcapDocumentConfig& lists = *settings->resourceLists;
        lists.rootUrl = account.xcapUrl;
        if (_services.userAgent)
            lists.userAgent = _services.userAgent(account.id().view());
        // User name and password switch together. With SIP authentication the separate
        // authentication name is preferred, and the plain user name stands in when it is empty.
        if (account.xcapUsesSipAuth) {
            lists.userName = firstNonEmpty(account.authUsername, account.username);
            lists.password = account.password;
        } else {
            lists.userName = account.xcapUsername;
            lists.password = account.xcapPassword;
        }
        // An identifier set in the account is used as it is, without rewriting; only the fallback
        // built from the user name passes through the rules.
        lists.xui = account.xcapUserIdentifier.empty() ? makePresenceUri(account.username.view())
                                                       : account.xcapUserIdentifier;
        settings->subscribeListName = account.xcapDefaultSubscribeListName.empty()
                                          ? krel::string("oma_buddylist")
                                          : account.xcapDefaultSubscribeListName;
        if (!account.xcapDefaultSubscribeListUri.empty()) {
            settings->subscribeListUri = account.xcapDefaultSubscribeListUri;
        } else if (account.xcapRlsVariant) {
            settings->subscribeListUri = lists.xui;
            settings->subscribeListUri.append(";pres-list=rcs");
        } else {
            settings->subscribeListUri = makePresenceUri(account.username.view());
            settings->subscribeListUri.append("_buddies");
        }
        *settings->presenceRules = lists;
        *settings->rlsServices = lists;
        // Pairs each configuration with its own account fields and default. The members are
        // references, so the loop below writes straight into the settings, after the shared values
        // have been copied.
        struct Document {
            Rurezizer::XcapDocumentConfig& config;
            const krel::string& name;
            const krel::string& auid;
            const char* defaultAuid;
        } documents[] = {
            {lists, account.xcapResourceListDoc, account.xcapResourceListAuid, "resource-lists"},
            {*settings->presenceRules, account.xcapPresenceRulesDoc, account.xcapPresenceRulesAuid,
             "pres-rules"},
            {*settings->rlsServices, account.xcapRlsServicesDoc, account.xcapRlsServicesAuid, "rls-services"},
        };
        for (Document& d : documents) {
            // An empty name leaves the configuration's own default in place, whereas the auid is
            // written in either case, from the account or from the table.
            if (!d.name.empty())
                d.config.documentName = d.name;
            d.config.auid = d.auid.empty() ? krel::string(d.defaultAuid) : d.auid;
        }
        settings->rcsVariant = account.xcapRlsVariant ? 1 : 0;
    }
    return settings;
}

// The presence builder is held as a reference to the agent's pointer, so the agent may set or
// change it after construction, but the pointer itself must outlive this object.
AgentWithRlsPresence::AgentWithRlsPresence(AgentBase& agent, Rurezizer::Presence* const& presence,
                                           ResourceLists::StorageSupport* support, Services services)
    : AgentWithPresence(agent, std::move(services)), _presence(presence), _support(support) {}

AgentWithRlsPresence::~AgentWithRlsPresence() {
    // The storage goes first, while the support pointer, the presence reference and the base part
    // are still there.
    _storage.reset();
}

void AgentWithRlsPresence::applyPresenceSettings(
    std::unique_ptr<Rurezizer::PresenceStorageSettings> settings) {
    if (!settings) {
        _storage.reset();
        return;
    }
    // The new storage is built completely before the old one is given up, so if its construction
    // throws, the old one stays in place.
    auto next = std::make_unique<ResourceLists::Storage>(_support, std::move(settings), krel::string());
    _storage = std::move(next);
    // The pointer is read at this moment, after the old storage is gone. A presence builder set
    // later reaches the storage only through another call of this method.
    _storage->setPresence(_presence);
}

} // namespace Registrator
