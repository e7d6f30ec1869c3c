// The desktop context keeps provisioned action buttons: its start makes the storage over the settings
// file, the provisioning document's buttons land in it and in the file, and the next start of the
// context in the same home reads them back.
#include "Desktop/Context/SoftphoneContext_Platform.h"

#include "private_home_test_support.h"
#include "sdk_test_support.h"

#include "shared/ActionButtons/ActionButtonsStorage.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"

#include "krel_message_pump.h"
#include "krel_time.h"
#include "krel_xml_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Rurezizer::Context;
using Rurezizer::PlatformContext;
using storage_test::str;

// A parse failure is recorded as a test failure but does not end the test: the caller still gets
// the tree. The length is passed explicitly, so the text is not measured up to a terminator.
krel::xml::tree document(const std::string& text) {
    krel::xml::tree tree;
    EXPECT_TRUE(tree.parse(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()))));
    return tree;
}

// Puts a button into one line as "id=name source", in storage order, so one comparison checks
// order, name and origin together. A missing storage fails the test and gives an empty list
// instead of a null dereference.
std::vector<std::string> buttons(Context& context) {
    std::vector<std::string> out;
    Rurezizer::ActionButtons::Storage* storage = context.actionButtonStorage();
    EXPECT_NE(storage, nullptr);
    if (storage == nullptr)
        return out;
    for (std::int32_t i = 0; i < storage->itemCount(); ++i) {
        const krel::xml::tree& item = storage->itemAt(i).root();
        // The name may be absent; such a button would read as "id= source" rather than stop the
        // loop.
        const auto name = Rurezizer::Mergeable::valueWithSource(item, krel::string_ref("displayName")).first;
        out.push_back(str(item.attributes.value_of("id").view()) + "=" +
                      (name.has_value() ? str(name.get_if()->view()) : std::string()) + " " +
                      str(item.attributes.value_of("source").view()));
    }
    return out;
}

TEST(PlatformContext, ProvisionedActionButtonsAreKeptAcrossAStart) {
    sdk_test::inFreshProcess([] {
        // Declared outside the inner block, so both contexts share this home and the second can
        // read what the first saved.
        const sdk_test::PrivateHome home;
        krel::time::fake_clock clock;
        krel::message_pump pump;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        {
            auto& context = Context::create<PlatformContext>(
                document("<config><actionButtons><item id=\"help\"><displayName>Help</displayName></item>"
                         "<item id=\"vm\"><displayName>Voicemail</displayName><pos>front</pos></item>"
                         "<other/></actionButtons></config>"));
            // The document names help first, yet vm leads here because its pos is front. The
            // element called other yields no button.
            EXPECT_EQ(buttons(context), (std::vector<std::string>{"vm=Voicemail provisioning", "help=Help provisioning"}));
            // External provisioning outranks the document and may take a button away.
            ASSERT_TRUE(context.applyExternalProvisioning(
                document("<config><actionButtons><item id=\"vm\" action=\"remove\"/></actionButtons></config>")));
            EXPECT_EQ(buttons(context), (std::vector<std::string>{"help=Help provisioning"}));
            // Queued work runs while its context still exists. The context must then be destroyed
            // before the next one is created.
            pump.run_until_idle();
            Context::destroyCurrent();
        }
        // This document brings no buttons, so help can come only from the saved file. That vm
        // stays away shows that its removal was saved too.
        auto& again = Context::create<PlatformContext>(document("<config/>"));
        EXPECT_EQ(buttons(again), (std::vector<std::string>{"help=Help provisioning"}));
        pump.run_until_idle();
        Context::destroyCurrent();
    });
}

} // namespace
