#pragma once

// The feature-key tests' pieces: stored account documents that the agent reads and merges into in
// place, user agents bound to 127.0.0.1, the feature events a server sends, and a look at one key of
// a stored document.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Diriziv_UserAgent.h"
#include "krel_net_dns_client.h"
#include "krel_net_low_latency_socket.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountService.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Registrator/RegistratorAgent.h"

namespace dfks_test {

inline std::string str(krel::string_ref t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// The stored accounts by id, each a merged tree that getAccount lends out for changes in place.
class StoredAccounts final : public Rurezizer::Account::AccountService {
public:
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override { return {}; }
    krel::shared_ptr<const Rurezizer::Account::Xml>
    getAccountSettings(const Rurezizer::Account::AccountSelector& account) override {
        const Rurezizer::Account::Xml* tree = getAccount(account);
        return tree ? krel::shared_ptr<const Rurezizer::Account::Xml>(
                          Rurezizer::Mergeable::mergedTreeFromXml(tree->root()).release())
                    : krel::shared_ptr<const Rurezizer::Account::Xml>();
    }
    void updateAccountSettings(const Rurezizer::Account::Xml& settings) override { put(settings.root()); }
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref, Rurezizer::Account::PropType,
                                                         const Rurezizer::Account::AccountSelector&) override {
        return {};
    }
    const Rurezizer::Account::Xml* getAccount(const Rurezizer::Account::AccountSelector& account) const override {
        const auto found = trees.find(str(Rurezizer::Account::selectorText(account).view()));
        return found == trees.end() ? nullptr : found->second.get();
    }
    Rurezizer::Account::Xml* getAccount(const Rurezizer::Account::AccountSelector& account) override {
        const auto found = trees.find(str(Rurezizer::Account::selectorText(account).view()));
        return found == trees.end() ? nullptr : found->second.get();
    }

    void put(const krel::xml::tree& document) {
        trees[str(document.attributes.value_of(krel::string_ref("id")).view())].reset(
            Rurezizer::Mergeable::mergedTreeFromXml(document).release());
    }
    void put(const std::string& document) {
        krel::xml::tree parsed;
        if (parsed.parse_keeping_leaf_text(krel::string_ref(document)))
            put(parsed);
    }

    // The key's text and source in the stored document, "-" when it has no such key.
    std::string key(const std::string& id, const std::string& name) const {
        const auto found = trees.find(id);
        if (found == trees.end())
            return "-";
        const krel::xml::tree& root = found->second->root();
        const std::int32_t at = root.find_node_index(krel::string_ref(name));
        if (at < 0)
            return "-";
        const std::string source = str(root.nodes[at].attributes.value_of(krel::string_ref("source")).view());
        return str(root.nodes[at].data.view()) + (source.empty() ? "" : " (" + source + ")");
    }

    std::map<std::string, std::unique_ptr<Rurezizer::Account::Xml>> trees;
};

// User agents on one communicator bound to 127.0.0.1; how many were made.
class LoopbackHost final : public Registrator::AgentHost {
public:
    explicit LoopbackHost(Sip::global_info& global)
        : shared(krel::make_shared<Diriziv::Private::Shared>(nullptr, global, krel::make_shared<Rtp::SharedContext>())) {}
    std::unique_ptr<Registrator::SipUserAgent> createUserAgent(Registrator::SipUserAgent::Settings settings,
                                                               const Registrator::Account&) override {
        ++made;
        settings.Sip_->Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        Sip::transport_network network;
        network.sockets = sockets;
        network.dns = dns;
        return std::make_unique<Registrator::SipUserAgent>(shared, std::move(network), std::move(settings), "Agent");
    }
    krel::shared_ptr<Diriziv::Private::Shared> shared;
    krel::shared_ptr<krel::network::low_latency::communicator> sockets = krel::network::low_latency::make_communicator();
    krel::shared_ptr<krel::network::dns::client> dns = krel::make_shared<krel::network::dns::client>();
    int made = 0;
};

inline const std::string eventNamespace = "http://www.ecma-international.org/standards/ecma-323/csta/ed3";

inline std::string dndEvent(bool on) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<DoNotDisturbEvent xmlns=\"" + eventNamespace +
           "\">\r\n<device>alice</device>\r\n<doNotDisturbOn>" + (on ? "true" : "false") +
           "</doNotDisturbOn>\r\n</DoNotDisturbEvent>\r\n";
}
// type: forwardImmediate, forwardBusy or forwardNoAns.
inline std::string forwardingEvent(const std::string& type, bool on, const std::string& target) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<ForwardingEvent xmlns=\"" + eventNamespace +
           "\">\r\n<device>alice</device>\r\n<forwardingType>" + type + "</forwardingType>\r\n<forwardStatus>" +
           (on ? "true" : "false") + "</forwardStatus>\r\n" +
           (target.empty() ? "" : "<forwardTo>" + target + "</forwardTo>\r\n") + "</ForwardingEvent>\r\n";
}

inline const std::string eventBoundary = "dfks-events";
// A multipart/mixed body of the events under eventBoundary, as a subscription's first NOTIFY has.
inline std::string eventParts(const std::vector<std::string>& events) {
    std::string body;
    for (const std::string& event : events)
        body += "--" + eventBoundary + "\r\nContent-Type: application/x-as-feature-event+xml\r\n\r\n" + event + "\r\n";
    return body + "--" + eventBoundary + "--\r\n";
}

} // namespace dfks_test
