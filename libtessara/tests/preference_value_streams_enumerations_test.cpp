// The typed streams of preference keys of enumerations and of contact source lists: a bad text fails
// the making of a stream, not its subscription.

#include "shared/PreferenceKeys/Key.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_belts.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/PreferenceKeys/PreferenceKeysData.h"

#include "preference_value_streams_test_support.h"

namespace {

using namespace PreferenceKeys;
using prefs_test::KeptEntries;
using prefs_test::MemoryContainer;
using prefs_test::str;
using prefs_test::TypedWatch;
using Rurezizer::PreferenceKeys::Data::ShowSmsTabPolicy;

// Checks which texts reach a typed watch when they are planted directly in the container or
// written through the key. Making the stream reads the snapshot, so a bad text already stored
// throws there. A bad text written later costs one delivery and one logged error, and the
// subscription goes on. A watch thus holds the snapshot first, then readable values that differ.
TEST(PreferenceValueStreams, ABadEnumerationTextFailsTheMakingButNotTheSubscription) {
    KeptEntries kept;
    MemoryContainer ring;
    Key<ShowSmsTabPolicy> policy(ring, "showSmsTab", ShowSmsTabPolicy::never());
    ring.stored["showSmsTab"] = "sometimes";
    EXPECT_THROW(policy.getCurrentValueBelt(), krel::string_enum::invalid_string_enum_value_exception);

    ring.stored["showSmsTab"] = "never";
    TypedWatch<ShowSmsTabPolicy> watch(policy.getCurrentValueBelt());
    policy.setStringValue("sometimes");
    policy.setStringValue("always");
    // The snapshot never, then always: the unreadable text between them added no entry.
    ASSERT_EQ(watch.got.size(), 2u);
    EXPECT_EQ(watch.got[1], ShowSmsTabPolicy::always());
    EXPECT_EQ(kept.withMessage("error in consumer on_next").size(), 1u);
}

TEST(PreferenceValueStreams, ContactSourceListsAreWatchedTyped) {
    MemoryContainer ring;
    using Sources = krel::array<Rurezizer::Contacts::ContactSourceType>;
    Sources defaults;
    defaults.push_back(Rurezizer::Contacts::ContactSourceType::ab());
    Key<Sources> sources(ring, "contactSourceType", defaults);
    EXPECT_EQ(str(sources.defaultValue().view()), "ab");
    ring.stored["contactSourceType"] = "ab";
    TypedWatch<Sources> watch(sources.getCurrentValueBelt());
    // This write records nothing, so the two entries are the snapshot's single source and then the
    // pair from "ab,dav".
    sources.setStringValue("AB");
    sources.setStringValue("ab,dav");
    ASSERT_EQ(watch.got.size(), 2u);
    EXPECT_EQ(watch.got[1].size(), 2);
}

} // namespace
