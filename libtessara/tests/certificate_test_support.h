// Helpers of the certificate verifier's tests: accounts as settings documents, and registering a
// test's own service object with a locator.
#pragma once

#include "krel_service_locator.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountService.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace certificate_test {

// Copies by size, so the view needs no terminating zero and the result outlives the buffer it
// looks at.
inline std::string text(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Accounts as settings documents; the first one added is the default account. Properties are the
// root's children of that name: text, "1"/"0" for bools, the element itself for XML.
class FakeAccounts final : public Rurezizer::Account::AccountService {
public:
    // Ids as added, an order the map, sorted by id, would lose. An id added twice is listed twice
    // here, while settings keeps its last document.
    std::vector<std::string> order;
    std::map<std::string, krel::shared_ptr<Rurezizer::Account::Xml>> settings;
    std::string defaultId;

    // Both arguments go into the document unescaped, so they must be well-formed XML and
    // attributes must hold the id: add("id='a1'", "<p>1</p>") parses <account
    // id='a1'><p>1</p></account>. A parse failure fails the test but does not stop this method.
    void add(const std::string& attributes, const std::string& children) {
        krel::xml::tree root;
        const std::string document = "<account " + attributes + ">" + children + "</account>";
        EXPECT_TRUE(root.parse(krel::string_ref(document))) << document;
        const std::string id = text(root.attributes.value_of("id").view());
        settings[id] = krel::shared_ptr<Rurezizer::Account::Xml>(Rurezizer::Account::Xml::fromXml(root).release());
        order.push_back(id);
        if (defaultId.empty())
            defaultId = id;
    }

    // The filter is ignored: every id added is returned.
    krel::array<krel::stable_array<char>> getAccountIds(Rurezizer::Account::AccountFilter) override {
        krel::array<krel::stable_array<char>> ids;
        for (const std::string& id : order)
            ids.push_back(krel::stable_array<char>(krel::string_ref(id)));
        return ids;
    }
    // A selector holding either string type names the account; with anything else in it the
    // default account stands. An unknown id gives null, and so does the default while no account
    // has been added.
    krel::shared_ptr<const Rurezizer::Account::Xml> getAccountSettings(const Rurezizer::Account::AccountSelector& account) override {
        std::string id = defaultId;
        if (const auto* s = std::get_if<krel::string>(&account))
            id = text(s->view());
        if (const auto* s = std::get_if<krel::stable_array<char>>(&account))
            id = text(s->view());
        auto found = settings.find(id);
        return found == settings.end() ? krel::shared_ptr<const Rurezizer::Account::Xml>()
                                       : krel::shared_ptr<const Rurezizer::Account::Xml>(found->second);
    }
    void updateAccountSettings(const Rurezizer::Account::Xml&) override {}
    // An account that is not found and a property it does not have both give an empty result.
    Rurezizer::Account::TypeErasedProp getTypeErasedProp(krel::string_ref name, Rurezizer::Account::PropType type,
                                                         const Rurezizer::Account::AccountSelector& account) override {
        auto tree = getAccountSettings(account);
        if (!tree)
            return {};
        const std::int32_t i = tree->root().find_node_index(name);
        if (i < 0)
            return {};
        const krel::xml::tree& node = tree->root().nodes[i];
        switch (type) {
        case Rurezizer::Account::PropType::Xml:
            return node;
        case Rurezizer::Account::PropType::Bool:
            // Exactly "1" is true; "true" or an empty element reads as false.
            return node.data.view() == krel::string_ref("1");
        default:
            // Types without a case of their own come back as the element's text.
            return krel::string(node.data.view());
        }
    }
};

template <class Impl, class Interface>
void registerFake(krel::service_collection& bundle, const krel::shared_ptr<Impl>& fake) {
    // The lambda holds a shared pointer, so the definition keeps the fake alive and hands out the
    // very object the test can still change.
    bundle.register_service(
        krel::service_definition::make<Impl, Interface>([fake] { return krel::shared_ptr<krel::service_base>(fake); }));
}

} // namespace certificate_test
