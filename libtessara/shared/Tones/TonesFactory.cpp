/*
 * Builds each call-progress tone by handing a description text to a tone reader. The public create
 * methods differ only in settings key, built-in text and whether the account's text is checked
 * first; they all pass through create, which asks toneDescriptionFor for the account's text and
 * makes a new reader. The object holds nothing but its source of settings, so a changed setting
 * takes effect with the next tone created.
 */
#include "shared/Tones/TonesFactory.h"

#include "Desktop/ToneGenerator/Factory.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/AccountStateOwner.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/SdkServiceHolder.h"

namespace Tones {

namespace {

krel::string_ref ref(std::string_view text) {
    return krel::string_ref(text.data(), static_cast<std::int32_t>(text.size()));
}

} // namespace

Factory::Factory() : _fromHolder(true) {}

// The flag keeps an expired service apart from a default-constructed factory: the first reads as
// no settings, the second asks the holder.
Factory::Factory(krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> settings)
    : _fromHolder(false), _settings(std::move(settings)) {}

Factory::~Factory() = default;

std::unique_ptr<ToneGenerator::FactoryBase> Factory::makeToneFactory() {
    return std::make_unique<ToneGenerator::Factory>();
}

krel::string Factory::toneDescriptionFor(std::string_view accountId, std::string_view key) {
    // The locked pointer stays in a local because the accounts, the account and its tree are
    // reached through raw pointers from the service.
    const auto settings =
        (_fromHolder ? Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>() : _settings)
            .lock();
    if (!settings)
        return {};
    ::PreferenceKeys::AccountStateOwner* accounts = settings->accountStateOwner();
    if (!accounts)
        return {};
    const ::PreferenceKeys::AccountTree* account = accounts->accountById(ref(accountId));
    if (!account)
        return {};
    const auto value = Rurezizer::Mergeable::valueWithSource(account->root(), ref(key)).first;
    if (!value)
        return {};
    return krel::string(value->view());
}

// An account text that is empty, or fails the check when `checked` is set, gives way to `builtIn`.
// The built-in text goes to the reader unchecked, so a new one must be well-formed.
Factory::Tone Factory::create(std::string_view accountId, std::int32_t sampleRate, std::string_view key,
                              std::string_view builtIn, bool checked) {
    const krel::string own = toneDescriptionFor(accountId, key);
    // A view into `own`, which therefore has to live until createTone has returned.
    const std::string_view text(own.data(), static_cast<std::size_t>(own.size()));
    const auto reader = makeToneFactory();
    if (!text.empty() && (!checked || ToneGenerator::isValidToneDescription(text)))
        return reader->createTone(text, sampleRate);
    return reader->createTone(builtIn, sampleRate);
}

// One period lasts 90 ms: 50 ms of tone and 40 ms of silence.
Factory::Tone Factory::createTryingTone(std::string_view accountId, std::int32_t sampleRate) {
    return create(accountId, sampleRate, "tryingTone", "periodic(sine(50ms,500,440Hz),silence(40ms))", true);
}

// One period lasts 6 s, a third of it tone.
Factory::Tone Factory::createRingingTone(std::string_view accountId, std::int32_t sampleRate) {
    return create(accountId, sampleRate, "ringingTone", "periodic(sine(2000ms,2500,440Hz),silence(4000ms))", true);
}

// One pass takes 300 + 400 + 300 + 400 + 300 + 20 = 1720 ms.
Factory::Tone Factory::createEndCallTone(std::string_view accountId, std::int32_t sampleRate) {
    return create(accountId, sampleRate, "endCallTone",
                  "repeat(sine(300ms,1000,400Hz),silence(400ms),sine(300ms,1000,400Hz),silence(400ms),"
                  "sine(300ms,1000,400Hz),silence(20ms),1)",
                  true);
}

Factory::Tone Factory::createBusyTone(std::string_view accountId, std::int32_t sampleRate) {
    return create(accountId, sampleRate, "busyTone", "periodic(sine(500ms,2000,400Hz),silence(500ms))", true);
}

// The silence stands first, so the first beep comes after 1 s; later ones follow every 10.3 s.
Factory::Tone Factory::createCallWaitingTone(std::string_view accountId, std::int32_t sampleRate) {
    return create(accountId, sampleRate, "callWaitingTone",
                  "periodic(silence(1000ms),sine(300ms,7500,440Hz),silence(9000ms))", true);
}

// Passes false for `checked`, unlike its siblings. The built-in period is 400 + 300 + 400 + 5000 =
// 6100 ms.
Factory::Tone Factory::createTransferBeepTone(std::string_view accountId, std::int32_t sampleRate) {
    return create(accountId, sampleRate, "transferBeepTone",
                  "periodic(sine(400ms,2500,1600Hz),silence(300ms),sine(400ms,2500,1600Hz),silence(5000ms))", false);
}

// The long silence belongs to the period, so the pair of notes returns every 60.3 s for as long as
// the tone is played.
Factory::Tone Factory::createSwitchedCallTone(std::string_view accountId, std::int32_t sampleRate) {
    return create(accountId, sampleRate, "switchedCallTone",
                  "periodic(sine(150ms,2000,600Hz),sine(150ms,2000,900Hz),silence(60000ms))", true);
}

// The only built-in sine with two frequencies; its period is 130 ms.
Factory::Tone Factory::createZrtpHandshakeTone(std::string_view accountId, std::int32_t sampleRate) {
    return create(accountId, sampleRate, "zrtpHandshakeTone", "periodic(sine(50ms,500,400Hz,450Hz),silence(80ms))",
                  true);
}

} // namespace Tones
