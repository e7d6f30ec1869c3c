// libFuzzer target: an account document from outside (a restored settings file, provisioning) through
// the account migrations.
//
// Input: the XML text of an "account" element. Properties:
//  - migrating never fails, and the sequence, which runs again at every start, is settled by the
//    second run: a third changes nothing. (One run is not always enough: an order such as "1103"
//    holds the text "103", so the Opus step leaves it alone, and only once the codec restriction has
//    replaced it does the next start write its Opus class.)
//  - every key of the defaults is present afterwards;
//  - a non-GSM account whose selector no writer above the system holds gets the 40 hexadecimal
//    digits of its credentials, then ":" and the device tag; a GSM account keeps no "template";
//  - the migrated document is well-formed XML that reads back as it was written.
#include "fuzz_support.h"

#include <cstdint>
#include <string_view>

#include "krel_xml_tree.h"
#include "shared/Account/AccountFactory.h"
#include "shared/Account/AccountMigrations.h"
#include "shared/Account/AccountService.h"
#include "shared/Mergeable/MergedTree.h"

namespace {

using namespace Rurezizer::Account;
using fuzz::view;

const krel::auto_ptr<Rurezizer::Mergeable::MergedTree>& defaults() {
    static const krel::auto_ptr<Rurezizer::Mergeable::MergedTree> tree = [] {
        krel::xml::tree document;
        (void)document.parse(krel::string_ref("<account><codecOrder>0,8</codecOrder><port>5060</port>"
                                              "<rememberRegistrationState>1</rememberRegistrationState>"
                                              "<dfks>0</dfks></account>"));
        return Rurezizer::Mergeable::createMergedTree(document, Sources::defaults());
    }();
    return tree;
}

bool isHexSelector(std::string_view text) {
    if (text.size() != 40 + 9 || text.substr(40) != ":0011AAFF")
        return false;
    for (const char c : text.substr(0, 40))
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16)
        return 0;
    krel::xml::tree document;
    if (!document.parse(krel::string_ref(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size))))
        return 0;
    const auto account = Rurezizer::Mergeable::createMergedTree(document, Sources::legacy());
    const MigrationInputs inputs{krel::string(krel::string_ref("0,8,9,3,102,18,103,107")),
                                 krel::string(krel::string_ref("H264,VP8")), false,
                                 krel::string(krel::string_ref("0011AAFF"))};
    migrateAccount(*account, *defaults(), inputs);
    migrateAccount(*account, *defaults(), inputs);
    const krel::string once = Rurezizer::Mergeable::toXmlText(account->root(), false);
    migrateAccount(*account, *defaults(), inputs);
    FUZZ_CHECK(view(Rurezizer::Mergeable::toXmlText(account->root(), false)) == view(once));

    const krel::xml::tree& root = account->root();
    for (const krel::xml::tree& key : defaults()->root().nodes)
        FUZZ_CHECK(root.find_node_index(key.name.view()) >= 0);
    const std::int32_t selector = root.find_node_index("selector");
    if (accountKind(*account) == Kind::Gsm) {
        FUZZ_CHECK(root.find_node_index("template") < 0);
        FUZZ_CHECK(!isAccountEnabled(*account));
    } else {
        FUZZ_CHECK(selector >= 0);
        const krel::xml::tree& node = root.nodes[selector];
        const bool tagless = root.find_node_index("taglessSelector") >= 0;
        if (!tagless && Rurezizer::Mergeable::attributeNumber(node.attributes.value_of("priority").view()) <= 100)
            FUZZ_CHECK(isHexSelector(view(node.data.view())));
    }

    krel::xml::tree again;
    FUZZ_CHECK(again.parse(once.view()));
    FUZZ_CHECK(view(Rurezizer::Mergeable::toXmlText(again, false)) == view(once));
    return 0;
}
