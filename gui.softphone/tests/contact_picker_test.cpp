// The contact picker: each use case's configuration as a table (selection limit, sources, pattern,
// contacts without a number), the kind a chosen contact is, and the session: narrowing by the
// initial selection and by choice, widening again, manual entry against a pattern, and the
// configuration stream (one value per turn of the loop, equal values dropped).

#include "gui.softphone/shared/Contacts/ContactPickerSession.h"

#include "krel_exception.h"
#include "krel_message_pump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Rurezizer::Contacts::ContactPicker;
using Rurezizer::Contacts::ContactSourceType;
using Rurezizer::EventHistory::StreamParty;
using F = ContentFilter;
using S = ContactSourceType;

// The defaults describe a plain setup: no recipient limit known, contacts without a number shown,
// no pattern, no filters, and two sources held. A table row changes just the fields its case is
// about.
struct Settings {
    krel::optional<std::int32_t> maxRecipients;
    const char* showWithoutNumber = "1";
    const char* pattern = "";
    std::vector<S> filters;
    std::vector<S> held = {S::ab(), S::ws()};
};

// A plain function pointer is enough because the lambdas passed in capture nothing. Returning the
// filled copy lets a table row build its settings inline.
Settings with(void (*fill)(Settings&)) {
    Settings s;
    fill(s);
    return s;
}

// Each callback captures its own copy of the setting, so the Settings object may be a temporary,
// as in environment({}), and the result can be kept after it has gone.
Environment environment(const Settings& s) {
    Environment e;
    e.maxRecipients = krel::callback<krel::optional<std::int32_t>()>([m = s.maxRecipients] { return m; });
    e.showContactsWithoutNumber =
        krel::callback<krel::string()>([t = std::string(s.showWithoutNumber)] { return krel::string(krel::array_const_ref<char>(t.data(), static_cast<std::int32_t>(t.size()))); });
    e.manualEntryPattern =
        krel::callback<krel::string()>([t = std::string(s.pattern)] { return krel::string(krel::array_const_ref<char>(t.data(), static_cast<std::int32_t>(t.size()))); });
    // A new array is built on each call in the order of the settings. That order matters, since
    // the configuration's sources are expected to follow the filters and not the held list.
    e.messagingContactFilters = krel::callback<krel::array<S>()>([f = s.filters] {
        krel::array<S> out;
        for (const S& x : f)
            out.push_back(x);
        return out;
    });
    e.storageSources = krel::callback<krel::array<S>()>([h = s.held] {
        krel::array<S> out;
        for (const S& x : h)
            out.push_back(x);
        return out;
    });
    return e;
}

krel::array<F> types(std::initializer_list<F> list) {
    krel::array<F> out;
    for (const F& f : list)
        out.push_back(f);
    return out;
}

// Names come out in configuration order, so comparing the result with a literal list checks the
// order as well as the content.
std::vector<std::string> sources(const Config& c) {
    std::vector<std::string> out;
    for (const S& s : c.allowedSources)
        out.emplace_back(s.to_string().data(), static_cast<std::size_t>(s.to_string().size()));
    return out;
}

// An empty string stands for an identity the party lacks, so party("", "+1") has an address alone
// and party("eva", "") a cloud name alone.
StreamParty party(const char* cloud, const char* uri) {
    StreamParty p;
    p.cloudUsername = krel::string(krel::array_const_ref<char>(cloud));
    p.currentTransportUri = krel::string(krel::array_const_ref<char>(uri));
    return p;
}

TEST(ContactPicker, EachUseCaseGetsItsConfiguration) {
    struct Case {
        const char* what;
        Usecase usecase;
        bool multiple;
        krel::array<F> resultTypes;
        Settings settings;
        std::int32_t maxSelection;
        std::vector<std::string> sources;
        bool defaultSources;
        const char* pattern;
        bool withoutNumber;
    };
    // With several allowed, the limit is 100 for ipc and own messaging, while generic messaging
    // takes the transport's number, 20 in one row, and falls back to 1 without it. Filters keep
    // their own order and lose what is not held: google, ws, ab against held ab, ws gives ws, ab.
    // If nothing remains, the default applies, which is the held sources plus qd. A request for
    // cloud users alone gets ws whatever the filters say.
    const Case cases[] = {
        {"quick dial", Usecase::QuickDialPicker(), false, types({F::Uri()}), {}, 1, {"ab", "ws", "qd"}, true, "", false},
        {"ipc, several", Usecase::IPCPicker(), true, types({F::Uri()}), with([](Settings& s) { s.pattern = "[0-9]+"; }), 100, {"ab", "ws", "qd"}, true, "", false},
        {"own messaging, cloud only", Usecase::TarventoMessagingPicker(), true, types({F::CloudUsername()}),
         with([](Settings& s) { s.pattern = "x"; s.filters = {S::ab()}; }), 100, {"ws"}, false, "x", false},
        {"own messaging, cloud and uri", Usecase::TarventoMessagingPicker(), true, types({F::CloudUsername(), F::Uri()}),
         with([](Settings& s) { s.filters = {S::google(), S::ws(), S::ab()}; }), 100, {"ws", "ab"}, false, "", false},
        {"filters naming no held source", Usecase::TarventoMessagingPicker(), false, types({F::Uri()}),
         with([](Settings& s) { s.filters = {S::google()}; }), 1, {"ab", "ws", "qd"}, true, "", false},
        {"generic, no default account", Usecase::GenericMessagingPicker(), true, types({F::Uri()}), {}, 1,
         {"ab", "ws", "qd"}, true, "", true},
        {"generic, a transport of 20", Usecase::GenericMessagingPicker(), true, types({F::Uri()}),
         with([](Settings& s) { s.maxRecipients = 20; s.showWithoutNumber = "ON"; }), 20, {"ab", "ws", "qd"}, true, "", true},
        {"generic, 'true' is not on", Usecase::GenericMessagingPicker(), false, types({F::Uri()}),
         with([](Settings& s) { s.showWithoutNumber = "true"; }), 1, {"ab", "ws", "qd"}, true, "", false},
        {"generic, 'yes' is not on", Usecase::GenericMessagingPicker(), false, types({F::Uri()}),
         with([](Settings& s) { s.showWithoutNumber = "yes"; }), 1, {"ab", "ws", "qd"}, true, "", false},
        {"nothing held", Usecase::QuickDialPicker(), false, types({F::Uri()}), with([](Settings& s) { s.held = {}; }), 1, {"qd"}, true, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request request;
        request.usecase = c.usecase;
        request.allowMultipleSelection = c.multiple;
        request.resultTypes = c.resultTypes;
        const Config config = makeConfig(request, environment(c.settings));
        EXPECT_EQ(config.maxSelection, c.maxSelection);
        EXPECT_EQ(sources(config), c.sources);
        EXPECT_EQ(config.defaultSources, c.defaultSources);
        EXPECT_EQ(std::string(config.manualEntryPattern.data(), static_cast<std::size_t>(config.manualEntryPattern.size())), c.pattern);
        // The setting counts as on for "1" and "ON" but not for "true" or "yes". It has an effect
        // in the generic rows alone: quick dial runs with the default "1" and still expects false.
        EXPECT_EQ(config.showContactsWithoutNumber, c.withoutNumber);
        EXPECT_TRUE(config.resultTypes.view() == c.resultTypes.view());
    }
    // Without a request, the use case supplies the result types itself, here addresses, and a
    // limit of one.
    const Config quickDial = defaultConfig(Usecase::QuickDialPicker(), environment({}));
    EXPECT_TRUE(quickDial.resultTypes.view() == types({F::Uri()}).view());
    EXPECT_EQ(quickDial.maxSelection, 1);
}

TEST(ContactPicker, KindsOfChosenContacts) {
    Config both;
    both.resultTypes = types({F::CloudUsername(), F::Uri()});
    Config uriOnly;
    uriOnly.resultTypes = types({F::Uri()});
    Config email;
    email.resultTypes = types({F::Email()});
    // Listing a kind in the configuration is not enough to allow it: Email is refused even when it
    // is the one kind listed.
    EXPECT_FALSE(isTypeAllowed(email, F::Email()));
    struct Case {
        const char* what;
        StreamParty party;
        bool manual;
        const Config* config;
        F type;
    };
    // A cloud name wins over an address when the configuration allows cloud users and the party
    // was picked, not typed in. With one identity present, that identity decides, even under a
    // configuration that does not allow it, as the "cloud only" row shows. The result is therefore
    // no proof of permission, and a caller has to check that separately.
    const Case cases[] = {
        {"both, both allowed", party("eva", "+42"), false, &both, F::CloudUsername()},
        {"both, uri only allowed", party("eva", "+42"), false, &uriOnly, F::Uri()},
        {"both, typed in", party("eva", "+42"), true, &both, F::Uri()},
        {"cloud only", party("eva", ""), false, &uriOnly, F::CloudUsername()},
        {"cloud only, typed in", party("eva", ""), true, &both, F::CloudUsername()},
        {"address only", party("", "+42"), false, &both, F::Uri()},
        {"neither", party("", ""), false, &both, F::Uri()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inferType(c.party, c.manual, *c.config), c.type);
    }
}

// filterToSelectedType is the switch that makes a session narrow its result types to the kind of
// what is selected. The sessions tested for locking are built from this request.
Request filtered(krel::array<F> resultTypes) {
    Request r;
    r.usecase = Usecase::TarventoMessagingPicker();
    r.allowMultipleSelection = true;
    r.resultTypes = std::move(resultTypes);
    r.filterToSelectedType = true;
    return r;
}

TEST(ContactPickerSession, TheInitialSelectionLocksForGood) {
    // The third party repeats the first, so the selection holds two. Both have just an address,
    // which narrows the two requested kinds to Uri before anything is chosen.
    Session s(filtered(types({F::CloudUsername(), F::Uri()})), {party("", "+1"), party("", "+2"), party("", "+1")},
              environment({}));
    EXPECT_EQ(s.selection().size(), 2);
    EXPECT_TRUE(s.currentConfig().resultTypes.view() == types({F::Uri()}).view());
    s.deselect(party("", "+1"));
    s.deselect(party("", "+2"));
    EXPECT_TRUE(s.selection().empty());
    EXPECT_TRUE(s.currentConfig().resultTypes.view() == types({F::Uri()}).view()) << "never undone";
    // The selection is empty by now, yet a cloud user is still refused. A lock taken by choice
    // behaves differently and is lifted with the last removal.
    EXPECT_FALSE(s.select(party("eva", ""), false));
}

TEST(ContactPickerSession, InvalidInitialSelections) {
    struct Case {
        const char* what;
        krel::array<F> resultTypes;
        krel::array<StreamParty> initial;
        const char* error;
    };
    // An initial selection is checked in the constructor, so a bad request never yields a session.
    // An empty list of kinds allows nothing and gives the same message as a refused kind.
    const Case cases[] = {
        {"a kind the request refuses", types({F::CloudUsername()}), {party("", "+1")},
         "Picker request invalid: Initial selection type is not allowed by request"},
        {"no kind at all", types({}), {party("", "+1")},
         "Picker request invalid: Initial selection type is not allowed by request"},
        {"mixed kinds", types({F::CloudUsername(), F::Uri()}), {party("eva", ""), party("", "+1")},
         "Picker request invalid: Mixed types with filter enabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            Session s(filtered(c.resultTypes), c.initial, environment({}));
            // Reached only if the constructor did not throw. Without this line such a case would
            // pass unnoticed.
            ADD_FAILURE() << "constructed";
        } catch (const krel::general_exception& e) {
            krel::string message;
            e.message(message);
            EXPECT_EQ(std::string(message.data(), static_cast<std::size_t>(message.size())), c.error);
        }
    }
    // Both a cloud name and an address count as a cloud user here, next to one.
    EXPECT_NO_THROW(Session(filtered(types({F::CloudUsername(), F::Uri()})), {party("eva", ""), party("bob", "+1")},
                            environment({})));
}

TEST(ContactPickerSession, ChoiceLocksAndTheLastRemovalUnlocks) {
    // Configurations are delivered on turns of this loop. Being declared first, it is also
    // destroyed after the session and the subscription.
    krel::message_pump pump;
    Session s(filtered(types({F::CloudUsername(), F::Uri()})), {}, environment(with([](Settings& s) { s.filters = {S::ab()}; })));
    std::vector<Config> seen;
    const krel::handle2 h = s.config().subscribe([&](const Config& c) { seen.push_back(c); });
    // Even the first value needs a turn of the loop, so seen is read only after running it.
    pump.run_until_idle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(sources(seen[0]), (std::vector<std::string>{"ab"}));

    EXPECT_TRUE(s.select(party("eva", ""), false));
    // Choosing the same party again succeeds without adding a second entry, so a caller cannot
    // take true to mean that the selection grew.
    EXPECT_TRUE(s.select(party("eva", ""), false));
    EXPECT_EQ(s.selection().size(), 1);
    EXPECT_EQ(seen.size(), 1u) << "delivered on a later turn";
    pump.run_until_idle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].resultTypes.view() == types({F::CloudUsername()}).view());
    // Narrowing recomputes the sources as well as the kinds. The filter ab applied while both
    // kinds were open; locked to cloud users, the configuration switches to ws, just as the
    // cloud-only row of the table does.
    EXPECT_EQ(sources(seen[1]), (std::vector<std::string>{"ws"}));
    EXPECT_FALSE(seen[1].defaultSources);
    EXPECT_FALSE(s.select(party("", "+1"), false)) << "locked to cloud users";

    // Unlock and lock to the same kind within one turn: nothing new reaches the screen.
    s.deselect(party("eva", ""));
    // Between two turns the configuration goes from locked to open and back to locked. The value
    // at the next turn equals the last one delivered, so it is dropped and the count stays at 2.
    EXPECT_TRUE(s.select(party("bob", ""), false));
    pump.run_until_idle();
    EXPECT_EQ(seen.size(), 2u);
    // Removing a party that was never selected leaves the lock alone. Removing bob empties the
    // selection and lifts it, and the two calls together produce one new configuration.
    s.deselect(party("nobody", ""));
    s.deselect(party("bob", ""));
    pump.run_until_idle();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[2] == makeConfig(filtered(types({F::CloudUsername(), F::Uri()})), environment(with([](Settings& s) { s.filters = {S::ab()}; }))));

    // An empty list of kinds takes nobody.
    Session none(filtered(types({})), {}, environment({}));
    EXPECT_FALSE(none.select(party("eva", "+1"), false));
    EXPECT_FALSE(none.select(party("", "+1"), true));
}

TEST(ContactPickerSession, ManualEntryAgainstThePattern) {
    struct Case {
        const char* pattern;
        const char* input;
        bool accepted;
    };
    // The pattern has to match the whole input: "12345x" is refused although it begins with a
    // match. An empty pattern, or one that is not a valid expression such as "[0-9", accepts
    // anything, so a broken setting does not stop manual entry.
    const Case cases[] = {
        {"[0-9]+", "12345", true},
        {"[0-9]+", "123a45", false},
        {"[0-9]+", "12345x", false},
        {"[0-9", "anything", true},
        {"", "anything", true},
        {"\\+?[0-9]+", "+4930", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.input);
        Request r;
        r.usecase = Usecase::GenericMessagingPicker();
        r.resultTypes = types({F::Uri()});
        Settings settings;
        settings.pattern = c.pattern;
        Session s(r, {}, environment(settings));
        EXPECT_EQ(s.select(party("", c.input), true), c.accepted);
        // The pattern is for typed-in addresses only.
        EXPECT_TRUE(s.select(party("", "picked@x"), false));
    }
}

} // namespace
