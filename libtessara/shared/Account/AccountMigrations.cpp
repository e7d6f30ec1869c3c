/*
 * Rewrites a stored account in place, turning old keys and value formats into the ones that
 * replace them. migrateAccount() runs the steps in a fixed order: push settings first, while
 * missing keys can still be told from defaulted ones, then the merge of the defaults, the codec
 * lists, the do-not-disturb, SMS, forwarding and registration keys, and last the part that depends
 * on the kind. The steps share nothing but the account tree, which each reads and changes
 * directly.
 */
#include "shared/Account/AccountMigrations.h"

#include "krel_crypto_bytes.h"
#include "krel_hash_sha1.h"
#include "krel_hex.h"
#include "shared/Account/AccountFactory.h"
#include "shared/Account/AccountService.h"

#include <climits>

namespace Rurezizer::Account {

namespace {

using krel::stable_array;
using text = krel::array_const_ref<char>;

const Mergeable::Filter::AllAllowed allAllowed;

stable_array<char> sa(text t) {
    return stable_array<char>(t);
}

// The pointer leads into the root's node array, so it is good only until the account next changes;
// the views from textOf() have the same limit.
const krel::xml::tree* child(const krel::xml::tree& root, text name) noexcept {
    const std::int32_t index = root.find_node_index(name);
    return index < 0 ? nullptr : &root.nodes[index];
}

// The key's text; empty when missing.
text textOf(const Mergeable::MergedTree& account, text name) noexcept {
    // A missing key and an empty one look alike here; has() tells them apart.
    const krel::xml::tree* node = child(account.root(), name);
    return node ? node->data.view() : text();
}

bool has(const Mergeable::MergedTree& account, text name) noexcept {
    return child(account.root(), name) != nullptr;
}

// Replace keeping origin: the text changes, "source" and "priority" stay; a missing key is added as a
// default.
void writeKeepingOrigin(Mergeable::MergedTree& account, text name, text value) {
    Mergeable::replaceNode(account, krel::xml::tree(sa(name), sa(value)), Sources::defaults());
}

bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Returns a view into the same characters, not a copy. All-blank text gives an empty view, as
// begin stops at end.
text trimmed(text t) noexcept {
    std::int32_t begin = 0;
    std::int32_t end = t.size();
    while (begin < end && isBlank(t[begin]))
        ++begin;
    while (end > begin && isBlank(t[end - 1]))
        --end;
    return t.sub(begin, end - begin);
}

// No blank follows the comma, so "a, b" split and joined again becomes "a,b". An empty list gives
// an empty text.
krel::string joined(const krel::array<krel::string>& list) {
    krel::string out;
    for (std::int32_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out += text(",");
        out += list[i].view();
    }
    return out;
}

bool contains(text haystack, text needle) noexcept {
    for (std::int32_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (haystack.sub(i, needle.size()) == needle)
            return true;
    return false;
}

// Compares whole entries, so "10" does not match "103".
std::int32_t indexOf(const krel::array<krel::string>& list, text entry) noexcept {
    for (std::int32_t i = 0; i < list.size(); ++i)
        if (list[i].view() == entry)
            return i;
    return -1;
}

// Changes only A to Z; bytes of non-ASCII characters pass unchanged and the locale plays no part.
krel::string lowerAscii(text t) {
    krel::string out(t);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An element named `name` with the parsed document's attributes and child elements (its own name and
// text dropped); none when the text is empty or does not parse.
krel::optional<krel::xml::tree> embeddedElement(text embedded, text name) {
    krel::xml::tree parsed;
    if (embedded.empty() || !parsed.parse(embedded))
        return krel::optional<krel::xml::tree>();
    // Taking the name from the caller lets an embedded office-hours document become a
    // "doNotDisturb" element.
    krel::xml::tree element(sa(name));
    element.attributes = parsed.attributes;
    for (krel::xml::tree& node : parsed.nodes)
        element.add_node(std::move(node));
    return element;
}

void convertOfficeHoursEntry(krel::xml::tree& entry) {
    // Only an entry with neither bound gets the whole day; one with a single bound is left as it
    // is.
    if (entry.find_node_index("from") < 0 && entry.find_node_index("to") < 0) {
        entry.add_node(sa("from"), sa("00:00"));
        entry.add_node(sa("to"), sa("23:59"));
    }
    std::int32_t index = entry.find_node_index("weekdays");
    if (index < 0) {
        entry.add_node(sa("weekdays"));
        index = entry.find_node_index("weekdays");
    }
    // Taken only after the last add_node, which may move the nodes and leave an earlier reference
    // dangling.
    krel::xml::tree& weekdays = entry.nodes[index];
    // Convert an entry only once: the mask is written in digits too, so "2, 3" becomes "3", and a
    // second pass would read that as Tuesday and give "2".
    if (!weekdays.data.empty())
        weekdays.data = sa(krel::string::format("%{d}", weekdayMask(weekdays.data.view())).view());
}

// A writer that outranks every stored value: the keys it removes go whatever wrote them.
Source everyWriter() {
    return Source{sa("migration"), INT32_MAX};
}

} // namespace

std::int32_t weekdayMask(krel::string_ref days) noexcept {
    // Digits only: "2" is Monday's bit 0 through "7" Saturday's bit 5, and "1", Sunday, bit 6. Other
    // characters (the separators of "2, 3") name no day.
    std::int32_t mask = 0;
    // "2, 3" sets bits 0 and 1 and gives 3; "1" gives (0 + 6) % 7 = 6, so 64. A repeated day
    // changes nothing.
    for (const char c : days)
        if (c >= '1' && c <= '7')
            mask |= 1 << ((c - '1' + 6) % 7);
    return mask;
}

krel::array<krel::string> splitList(krel::string_ref list) {
    krel::array<krel::string> out;
    std::int32_t start = 0;
    // Runs one step past the end so that the last piece is stored as well. An empty text therefore
    // gives one empty entry, not an empty list, and "a,,b" gives three.
    for (std::int32_t i = 0; i <= list.size(); ++i)
        if (i == list.size() || list[i] == ',') {
            out.push_back(krel::string(trimmed(list.sub(start, i - start))));
            start = i + 1;
        }
    return out;
}

void migrateLegacyPush(Mergeable::MergedTree& account, const Mergeable::MergedTree& defaults) {
    static const char* const legacyKeys[] = {"icm_auto", "incomingDisabled", "pushMethod", "bgrEnabled", "keepAwake"};
    bool allLegacy = true;
    // Tests presence, not content: a key with an empty value counts, and a single missing key
    // skips the conversion.
    for (const char* key : legacyKeys)
        allLegacy = allLegacy && has(account, key);
    if (!has(account, "icm") && allLegacy) {
        const char* mode;
        // Anything but "0", the empty text included, means automatic.
        if (textOf(account, "icm_auto") != text("0")) {
            mode = "auto";
        } else {
            const bool incomingDisabled = textOf(account, "incomingDisabled") == text("1");
            const bool tunnel = textOf(account, "pushMethod") == text("tunnel");
            const bool background = textOf(account, "bgrEnabled") == text("1");
            const bool keepAwake = textOf(account, "keepAwake") == text("1");
            // Tunnel or background wins even when incoming calls are disabled. With neither, "off"
            // needs incomingDisabled to be "1" and keepAwake not to be "1"; other combinations
            // give "keepAwake".
            mode = tunnel || background ? "push" : (!incomingDisabled || keepAwake ? "keepAwake" : "off");
        }
        (void)Mergeable::mergeXml(account, sa("icm"), sa(mode), Sources::legacyPush(), allAllowed);
    }

    for (std::int32_t i = 0; i < account.root().nodes.size(); ++i) {
        const krel::xml::tree& node = account.root().nodes[i];
        if (!node.attributes.find("source"))
            (void)Mergeable::setNodeAttribute(account, i, sa("source"), stable_array<char>());
        // Fetched again because setting the attribute may have changed the node storage; the
        // earlier reference must not be used past this point.
        const krel::xml::tree& current = account.root().nodes[i];
        if (current.attributes.value_of("source").view() != text("legacy") || !current.nodes.empty())
            continue;
        // A childless legacy value equal to the default is restamped with source "default" and
        // priority 0, the stamp defaults carry, so that it no longer ranks as a stored choice. A
        // differing value keeps its legacy stamp.
        const krel::xml::tree* fallback = child(defaults.root(), current.name.view());
        if (!fallback || fallback->data.view() != current.data.view())
            continue;
        (void)Mergeable::setNodeAttribute(account, i, sa("source"), sa("default"));
        (void)Mergeable::setNodeAttribute(account, i, sa("priority"), sa("0"));
    }
}

void migrateOpusClass(Mergeable::MergedTree& account, krel::string_ref orderKey, krel::string_ref classKey) {
    const text order = textOf(account, orderKey);
    // An order that already names 103 has been converted; stopping here keeps its stored class.
    if (contains(order, "103"))
        return;
    // The entries are copies, which matters because the next write changes the account and the
    // view in order may not survive it.
    krel::array<krel::string> list = splitList(order);
    const std::int32_t wide = indexOf(list, "106");
    const std::int32_t narrow = indexOf(list, "105");
    // The class follows whichever of 105 and 106 comes first: "105,8,106" gives "nb", "106,105"
    // gives "wb". With neither, it is "wb" and the order stays unchanged.
    writeKeepingOrigin(account, classKey, narrow >= 0 && (wide < 0 || wide > narrow) ? text("nb") : text("wb"));
    if (wide < 0 && narrow < 0)
        return;
    if (wide >= 0 && narrow >= 0) {
        // The single entry takes the better position and the later one goes: "105,8,106" becomes
        // "103,8".
        list[std::min(wide, narrow)] = krel::string(text("103"));
        list.erase(std::max(wide, narrow), 1);
    } else {
        // The absent one is -1, so max picks the index that exists.
        list[std::max(wide, narrow)] = krel::string(text("103"));
    }
    writeKeepingOrigin(account, orderKey, joined(list).view());
}

void restrictCodecOrder(Mergeable::MergedTree& account, const krel::array<krel::string>& supported,
                        krel::string_ref orderKey) {
    const krel::array<krel::string> list = splitList(textOf(account, orderKey));
    krel::array<krel::string> kept;
    for (const krel::string& entry : list)
        if (indexOf(supported, entry.view()) >= 0)
            kept.push_back(entry);
    // A lone unsupported entry is replaced by the first supported one, while a longer list may end
    // up empty: with "103,8" supported, "99" becomes "103" but "99,98" becomes "". An empty order
    // counts as one entry too.
    if (kept.empty() && list.size() == 1 && !supported.empty())
        kept.push_back(supported[0]);
    writeKeepingOrigin(account, orderKey, joined(kept).view());
}

void migrateDoNotDisturb(Mergeable::MergedTree& account) {
    // The parsed element owns its data, so the old node can be removed before the merge. A node
    // already in element form has no text, yields nothing here and is left alone.
    if (const krel::optional<krel::xml::tree> dnd = embeddedElement(textOf(account, "doNotDisturb"), "doNotDisturb")) {
        Mergeable::removeNodes(account, "doNotDisturb", Sources::gui(), allAllowed);
        (void)Mergeable::mergeXml(account, *dnd, Sources::gui(), allAllowed);
    }
    // Merged second, into the same "doNotDisturb" key, so both old settings end in one element.
    if (krel::optional<krel::xml::tree> hours = embeddedElement(textOf(account, "officeHours"), "doNotDisturb")) {
        for (krel::xml::tree& entry : hours->nodes)
            if (entry.name.view() == text("dndEntry"))
                convertOfficeHoursEntry(entry);
        Mergeable::removeNodes(account, "officeHours", Sources::gui(), allAllowed);
        (void)Mergeable::mergeXml(account, *hours, Sources::gui(), allAllowed);
    }
}

void migrateGenericSms(Mergeable::MergedTree& account) {
    static const char* const renamed[][2] = {
        {"genericSmsPostData", "genericSmsSendPostData"},
        {"genericSmsContentType", "genericSmsSendContentType"},
        {"genericSmsMethod", "genericSmsSendMethod"},
        {"genericSmsCustomHeaders", "genericSmsSendCustomHeaders"},
        {"genericSmsAuthUsername", "genericSmsSendAuthUsername"},
        {"genericSmsAuthpassword", "genericSmsSendAuthPassword"},
    };
    // The presence test keeps a missing old key from writing an empty text to the new one. Values
    // are copied here before the loop below removes their sources.
    for (const auto& pair : renamed)
        if (has(account, pair[0]))
            (void)Mergeable::mergeXml(account, sa(pair[1]), sa(textOf(account, pair[0])), Sources::legacy(), allAllowed);
    for (const char* old : {"genericSmsPostData", "genericSmsContentType", "genericSmsCustomHeaders", "genericSmsMethod",
                            "genericSmsAuthUsername", "genericSmsAuthpassword"})
        Mergeable::removeNodes(account, old, Sources::gui(), allAllowed);
}

void migrateForwarding(Mergeable::MergedTree& account) {
    // A missing "dfks" counts as not "1", so both forwarding switches are turned off then too.
    if (textOf(account, "dfks") == text("1"))
        return;
    writeKeepingOrigin(account, "forwardingNoAnswerEnabled", "0");
    writeKeepingOrigin(account, "forwardingBusyEnabled", "0");
}

void migrateRegistration(Mergeable::MergedTree& account) {
    // Only an explicit "0" survives; missing, empty or other values become "1". The next key
    // differs: any text it has is kept.
    if (textOf(account, "rememberRegistrationState") != text("0"))
        writeKeepingOrigin(account, "rememberRegistrationState", "1");
    if (textOf(account, "requiresRegistrationForOutgoingCalls").empty())
        writeKeepingOrigin(account, "requiresRegistrationForOutgoingCalls", "1");
    // These three are reset without a look at their present values, so each run discards what was
    // stored.
    writeKeepingOrigin(account, "allowedWifiSsids", "");
    writeKeepingOrigin(account, "disallowedWifiSsids", "");
    writeKeepingOrigin(account, "overrideGlobalSsidLists", "0");
}

void migrateGsmAccount(Mergeable::MergedTree& account, bool gsmSupported) {
    Mergeable::removeNodes(account, "template", everyWriter(), allAllowed);
    // Support only ever leaves the flag alone: an account disabled earlier is not enabled again.
    if (!gsmSupported)
        setAccountEnabled(account, false);
}

void computeSelector(Mergeable::MergedTree& account, krel::string_ref deviceTag) {
    const text pelsoUser = textOf(account, "usernameForPelso");
    const text pelsoPassword = textOf(account, "passwordForPelso");
    // User name and host are lowered, the password is not: "Bob", "pW" and "Host.Org" are hashed
    // as "bob:pW:host.org". Changing this form changes the selector of every account.
    krel::string credentials = lowerAscii(pelsoUser.empty() ? textOf(account, "username") : pelsoUser);
    credentials += text(":");
    credentials += pelsoPassword.empty() ? textOf(account, "password") : pelsoPassword;
    credentials += text(":");
    credentials += lowerAscii(textOf(account, "host")).view();
    krel::hash::sha1::computer_optimized sha;
    sha.update(reinterpret_cast<const unsigned char*>(credentials.data()), static_cast<std::size_t>(credentials.size()));
    unsigned char digest[krel::hash::sha1::computer_optimized::digest_size];
    sha.finish(digest);
    // The buffer holds the password in plain text, so it is wiped once the hash has taken it in.
    krel::hidden::bytes::wipe(credentials.data(), static_cast<std::size_t>(credentials.size()));
    // The 20 digest bytes become 40 hex characters; unless "taglessSelector" is "1", a colon and
    // the device tag follow.
    krel::string selector(krel::hex::encoded(krel::array_const_ref<unsigned char>(digest, sizeof digest), false).view());
    if (textOf(account, "taglessSelector") != text("1")) {
        selector += text(":");
        selector += deviceTag;
    }
    (void)Mergeable::mergeXml(account, sa("selector"), sa(selector.view()), Sources::system(), allAllowed);
}

void migrateAccount(Mergeable::MergedTree& account, const Mergeable::MergedTree& defaults, const MigrationInputs& inputs) {
    migrateLegacyPush(account, defaults);
    // Must follow the push step: defaults merged earlier could supply "icm" or the old keys, and
    // that step decides by which of them are present.
    Mergeable::mergeChildren(account, defaults.root(), allAllowed);
    // Comes before the codec restriction, which could otherwise drop 105 and 106 before they are
    // turned into 103.
    migrateOpusClass(account, "codecOrder", "opusOptions.class");
    migrateOpusClass(account, "codecOrder3G", "opusOptions3G.class");
    krel::array<krel::string> audio;
    // Leaving 107 out of the supported list makes the restriction below remove it from both audio
    // orders.
    for (const krel::string& codec : splitList(inputs.allCodecs.view()))
        if (codec.view() != text("107"))
            audio.push_back(codec);
    const krel::array<krel::string> video = splitList(inputs.allVideoCodecs.view());
    restrictCodecOrder(account, audio, "codecOrder");
    restrictCodecOrder(account, audio, "codecOrder3G");
    restrictCodecOrder(account, video, "videoCodecOrder");
    restrictCodecOrder(account, video, "videoCodecOrder3G");
    migrateDoNotDisturb(account);
    migrateGenericSms(account);
    migrateForwarding(account);
    migrateRegistration(account);
    // GSM accounts get no selector; every other kind, Unknown included, does.
    if (accountKind(account) == Kind::Gsm)
        migrateGsmAccount(account, inputs.gsmSupported);
    else
        computeSelector(account, inputs.deviceTag.view());
}

void migrateAccount(Mergeable::MergedTree& account, Factory& factory, const MigrationInputs& inputs) {
    // The defaults are a reference into the factory's cache, so no template of this kind may be
    // registered while the migration runs.
    migrateAccount(account, factory.defaults(accountKind(account)), inputs);
}

} // namespace Rurezizer::Account
