// Codec orders and codec options of an account, and the preferences its derived settings read.

#include "shared/Registrator/AccountCodecOptions.h"

#include <string>

#include "krel_exception.h"
#include "shared/Account/OpusClass.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"

namespace Registrator {

namespace AccountValues {

namespace {

// Key names are short: a prefix of a dozen characters and a name of at most 18.
class KeyName {
public:
    // Joins both parts into one owned string, since a view cannot span two separate pieces of
    // text; reserving the full length first means the appends do not reallocate.
    KeyName(std::string_view prefix, std::string_view name) {
        _text.reserve(prefix.size() + name.size());
        _text.append(prefix);
        _text.append(name);
    }
    // The view points into _text and is good only while this object lives. In
    // child(KeyName(prefix, name)) the temporary lasts until the end of the full expression, which
    // covers the lookup.
    operator std::string_view() const noexcept { return _text; }

private:
    std::string _text;
};

bool equalsNocase(std::string_view a, std::string_view b) noexcept {
    return krel::equals_nocase(krel::string_ref(a), krel::string_ref(b));
}

} // namespace

// An absent key leaves its field as the caller passed it, so the options must come in already
// holding their defaults.
void readOpusOptions(const KeyIndex& account, std::string_view prefix, OpusCodecOptions& o) {
    const auto child = [&](std::string_view name) { return account.child(KeyName(prefix, name)); };
    const auto text = [](const krel::xml::tree* node) { return std::string_view(node->data.view()); };
    // The preset replaces the whole struct, fields set earlier included. A class without a preset
    // falls through, and the single keys below are read as if it were missing.
    if (const krel::xml::tree* c = child("class"))
        if (const Rtp::CodecOptions::Opus* preset = Rurezizer::Account::opusPresetForClass(krel::string_ref(text(c)))) {
            o = *preset;
            return;
        }
    // Compared exactly, case included: "nb" gives 8000 and "fb" 48000, while any other text, "wb"
    // and an empty one included, gives 16000. Only a missing key keeps the caller's bandwidth.
    if (const krel::xml::tree* c = child("bandwidth")) {
        const std::string_view b = text(c);
        o.Bandwidth = b == "nb" ? 8000 : b == "fb" ? 48000 : 16000;
    }
    // A present but empty key clears the flag and leaves the number alone; any other text sets the
    // flag, with the current number as the fallback for the parse. The bitrate follows the same
    // pattern.
    if (const krel::xml::tree* c = child("complexity")) {
        o.SetComplexity = !text(c).empty();
        if (o.SetComplexity)
            o.Complexity = readInt32(text(c), o.Complexity);
    }
    if (const krel::xml::tree* c = child("bitrate")) {
        o.SetBitRate = !text(c).empty();
        if (o.SetBitRate)
            o.BitRateInBitsPerSecond = readInt32(text(c), o.BitRateInBitsPerSecond);
    }
    if (const krel::xml::tree* c = child("fec"))
        o.UseInbandFec = isOne(text(c));
    if (const krel::xml::tree* c = child("vbr"))
        o.UseVbr = notZero(text(c));
    if (const krel::xml::tree* c = child("dtx"))
        o.UseDtx = isOne(text(c));
    if (const krel::xml::tree* c = child("expectedPacketLoss"))
        o.ExpectedPacketLossInPercents = readInt32(text(c), o.ExpectedPacketLossInPercents);
}

void readG722Options(const KeyIndex& account, std::string_view prefix, G722CodecOptions& o) {
    const auto child = [&](std::string_view name) { return account.child(KeyName(prefix, name)); };
    const auto text = [](const krel::xml::tree* node) { return std::string_view(node->data.view()); };
    // A name outside the four known ones changes nothing, so the caller's implementation stays.
    if (const krel::xml::tree* c = child("implementation")) {
        const std::string_view name = text(c);
        if (equalsNocase(name, "ReferenceModernized") || equalsNocase(name, "Reference") || equalsNocase(name, "Original"))
            o.implementation = Rtp::G722Implementation::ReferenceModernized;
        else if (equalsNocase(name, "Itu"))
            o.implementation = Rtp::G722Implementation::Itu;
    }
    if (const krel::xml::tree* c = child("shiftValue"))
        o.shiftValue = readInt32(text(c), o.shiftValue);
    if (const krel::xml::tree* c = child("squelchEnabled"))
        o.squelchEnabled = isOne(text(c));
}

} // namespace AccountValues

// Drops the entries that are exactly "107" and keeps the others in their order, so "9,107,8"
// becomes "9,8". Entries are compared whole: "1070" passes the quick test below but stays in the
// list.
krel::string Account::cleanCodecOrder(std::string_view text) {
    if (text.find("107") == std::string_view::npos)
        return krel::string(text);
    std::string out;
    std::size_t from = 0;
    bool first = true;
    // The bound is inclusive so that a trailing comma still yields its empty last entry: "107,0,"
    // gives "0,". After the last entry, from becomes size + 1 and the loop ends.
    while (from <= text.size()) {
        const std::size_t comma = text.find(',', from);
        const std::size_t to = comma == std::string_view::npos ? text.size() : comma;
        const std::string_view entry = text.substr(from, to - from);
        if (entry != "107") {
            // A flag rather than a test for empty output, because the first kept entry may itself
            // be empty: ",107,8" has to give ",8".
            if (!first)
                out.push_back(',');
            out.append(entry);
            first = false;
        }
        from = to + 1;
    }
    return krel::string(std::string_view(out));
}

// The key index is built for this one call. Code reading several option sets can build it once and
// call the free function instead.
void Account::readOpusOptions(std::string_view prefix, OpusCodecOptions& options) const {
    AccountValues::readOpusOptions(AccountValues::KeyIndex(_document), prefix, options);
}

void Account::readG722Options(std::string_view prefix, G722CodecOptions& options) const {
    AccountValues::readG722Options(AccountValues::KeyIndex(_document), prefix, options);
}

CurrentPreferences CurrentPreferences::take(const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys) {
    CurrentPreferences p;
    const auto integer = [](const auto& key, std::int32_t fallback) {
        return AccountValues::readInt32(std::string_view(key.getStringValue().view()), fallback);
    };
    p.audioPacketFragmentation = integer(keys.audioPacketFragmentation, 0);
    p.localPelsoHttpListeningPort = integer(keys.localPelso.httpListeningPort, 5000);
    p.localPelsoListeningPort = integer(keys.localPelso.listeningPort, 4998);
    // An empty text is a key without a stored value: its default (push) holds, not "off".
    if (const krel::string icm = keys.icm.getStringValue(); !icm.empty())
        p.icm = Rurezizer::IncomingCallsMode::fromText(icm.view());
    return p;
}

// Falls back to the default-constructed preferences in three cases: the service is gone, its keys
// are not loaded yet, or the lookup throws a krel::exception. Other exception types pass through
// to the caller.
CurrentPreferences CurrentPreferences::current() {
    using Service = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;
    try {
        // The locked pointer keeps the service alive while take reads from the keys it owns.
        if (const auto keys = Rurezizer::SdkServiceHolder::get<Service>().lock(); keys && keys->isLoaded())
            return take(keys->keys());
    } catch (const krel::exception&) {
        // Without the SDK's registry (a test bench, shutdown) the defaults hold.
    }
    return CurrentPreferences();
}

} // namespace Registrator
