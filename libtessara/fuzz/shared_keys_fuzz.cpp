// libFuzzer target: text writes into the SDK shared key set, as the settings file and provisioning
// make them.
//
// Input: a key name, NUL, the text written to it. Properties:
//  - a read-only key keeps its text whatever is written;
//  - a read-write key holds the new text exactly when its validator accepts it, and its old text
//    otherwise (a refused write changes nothing);
//  - the enumerated keys read every text they hold without raising, and the text of what they read
//    is what they hold (letter case aside for the quick-dial mode and the SMS-tab policy, whose
//    names are read without regard to case): their validators admit no text the type cannot give
//    back;
//  - the contact-source lists read every text they hold without raising, item for item.
//  - the groups' method, content-type and state keys hold one of their listed texts.
#include <initializer_list>
#include <string_view>

#include "fuzz_support.h"

#include "preference_keys_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"

namespace {

using Rurezizer::PreferenceKeys::LibtessaraSharedKeys;

// Every key holds its default text, as after the settings file's first load.
struct KeySet {
    KeySet() {
        ring.forEachKey([this](const PreferenceKeys::BasicKey& key) {
            ring.stored.emplace(prefs_test::str(key.name().view()), prefs_test::str(key.defaultValue().view()));
        });
    }
    prefs_test::MemoryContainer ring;
    LibtessaraSharedKeys keys{ring, {}};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const krel::array_const_ref<char> input = fuzz::chars(data, size);
    std::int32_t nul = 0;
    while (nul < input.size() && input[nul] != '\0')
        ++nul;
    if (nul == input.size())
        return 0;
    const krel::string_ref name = input.sub(0, nul);
    const krel::string text(input.sub(nul + 1));

    KeySet set;
    PreferenceKeys::BasicKey* key = set.ring.findKey(name);
    if (key == nullptr)
        return 0;
    const krel::string before = key->getStringValue();
    const bool accepted = key->validateValue(text);
    key->setStringValue(text.view());
    const krel::string after = key->getStringValue();
    if (key->readOnly())
        FUZZ_CHECK(fuzz::view(after) == fuzz::view(before));
    else
        FUZZ_CHECK(fuzz::view(after) == fuzz::view(accepted ? text : before));

    const LibtessaraSharedKeys& keys = set.keys;
    FUZZ_CHECK(krel::equals_nocase(keys.quickdialMode.getCurrentValue().to_string(),
                                   keys.quickdialMode.getStringValue().view()));
    FUZZ_CHECK(fuzz::view(keys.icm.getCurrentValue().text()) == fuzz::view(keys.icm.getStringValue()));
    FUZZ_CHECK(krel::equals_nocase(keys.showSmsTab.getCurrentValue().to_string(), keys.showSmsTab.getStringValue().view()));
    for (const auto* list : {&keys.contactSourceType, &keys.syncContactSources, &keys.lastKnownContactSources}) {
        const krel::array<krel::string> items = PreferenceKeys::splitListText(list->getStringValue().view());
        const auto sources = list->getCurrentValue();
        FUZZ_CHECK(sources.size() == items.size());
        for (std::int32_t i = 0; i < items.size(); ++i)
            FUZZ_CHECK(krel::equals_nocase(sources[i].to_string(), items[i].view()));
    }

    // The groups' guarded keys hold one of their own texts, exactly, whatever was written.
    const auto holdsOneOf = [](const PreferenceKeys::BasicKey& key, std::initializer_list<std::string_view> texts) {
        const krel::string held = key.getStringValue();
        for (const std::string_view text : texts)
            if (fuzz::view(held) == text)
                return true;
        return false;
    };
    FUZZ_CHECK(holdsOneOf(keys.callRecordingsUploader.method, {"POST", "PUT"}));
    FUZZ_CHECK(holdsOneOf(keys.callRecordingsUploader.contentType, {"audio/wav", "multipart/form-data"}));
    FUZZ_CHECK(holdsOneOf(keys.msgActivation.state, {"unknown", "disabled", "active", "inactive"}));
    FUZZ_CHECK(holdsOneOf(keys.wsContacts.method, {"", "GET", "POST"}));
    FUZZ_CHECK(holdsOneOf(keys.globalExtProv.method, {"", "GET", "POST"}));
    FUZZ_CHECK(holdsOneOf(keys.msgActivation.endpoint.method, {"", "GET", "POST"}));
    return 0;
}
