// Number rewriting rules and their evaluation: an ordered list of rules, each a list of conditions
// that must all hold and a list of actions then applied; evaluation stops after the first rule that
// holds unless it carries a "continue" action. A rule set is read from and written into an element
// holding "rule" children ("conditions"/"condition" and "actions"/"action" with "type" and "param"
// attributes; an action element keeps whatever else it carries).
//
// Rules come from provisioning and from account documents, so they are untrusted: regular
// expressions go through RE2 (Rurezizer::Regex::Pattern), which runs in time linear in the number
// whatever the pattern. A pattern RE2 refuses makes its condition fail, for regexDoesNotMatch too, so
// that a rule built on a broken expression never fires; reading a rule set logs a warning for each
// such pattern. Nothing here throws for any rule or number.
//
// Thread: a rewriter is read-only during evaluation; evaluate on one thread at a time per context,
// and never while the rules are being replaced.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "krel_xml_tree.h"
#include "shared/EventHistory/ContactMatcher.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/NetworkType.h"

namespace NumberRewriting {

struct Condition {
    enum Type : std::int32_t {
        Invalid = 0,
        StartsWith = 1,
        DoesntStartWith = 2,
        Equals = 3,
        LengthEquals = 4,
        ShorterThan = 5,
        LongerThan = 6,
        NetworkType = 7,
        Ssid = 8,
        Contains = 9,
        Numeric = 10,
        RegexMatches = 11,
        RegexDoesNotMatch = 12,
        ContactLabelMatches = 13,
        ContactLabelDoesNotMatch = 14,
        ContactIsFromSource = 15,
        ContactIsNotFromSource = 16,
        AccountPropertyEquals = 17,
    };
    std::int32_t type = Invalid;
    krel::string param;

    // A whole non-zero signed 32-bit decimal is that code (also outside the table); else the code whose
    // name equals the text exactly; else 0.
    static std::int32_t typeFromString(std::string_view text) noexcept;
    // The document name of the code; empty for 0 and for a code outside the table.
    static std::string_view typeToString(std::int32_t type) noexcept;

    friend bool operator==(const Condition& a, const Condition& b) noexcept {
        return a.type == b.type && a.param.view() == b.param.view();
    }
};

struct Action {
    enum Type : std::int32_t {
        Invalid = 0,
        Replace = 1,
        Prepend = 2,
        Append = 3,
        Continue = 4,
        CallThrough = 5,
        DialOut = 6,
        RecordCall = 7,
        OverrideDialAction = 8,
        SetHeader = 9,
        RejectCall = 10,
        ForwardCall = 11,
        AnswerImmediately = 12,
        OverrideLocationPolicy = 13,
        RegexReplace = 14,
        ShowAlert = 15,
    };
    std::int32_t type = Invalid;
    krel::string param;
    // The element the action was read from, whole; empty for an action made in code. Writing the rule
    // set back starts from it, so that what else the element carries travels on.
    krel::xml::tree element;

    Action() = default;
    // An action made in code: no parameter and no element, except that dialOut starts as "1" (yes).
    explicit Action(std::int32_t actionType);
    Action(std::int32_t actionType, krel::string parameter, krel::xml::tree from = krel::xml::tree())
        : type(actionType), param(std::move(parameter)), element(std::move(from)) {}

    static std::int32_t typeFromString(std::string_view text) noexcept;
    static std::string_view typeToString(std::int32_t type) noexcept;

    friend bool operator==(const Action& a, const Action& b) noexcept {
        return a.type == b.type && a.param.view() == b.param.view() && a.element == b.element;
    }
};

struct Rule {
    krel::array<Condition> conditions;
    krel::array<Action> actions;
    // Shown to the user; evaluation does not read it.
    krel::optional<krel::string> label;

    // The index of the first condition of that type, or -1.
    std::int32_t indexOfCondition(std::int32_t type) const noexcept;

    friend bool operator==(const Rule& a, const Rule& b) noexcept {
        return std::equal(a.conditions.begin(), a.conditions.end(), b.conditions.begin(), b.conditions.end()) &&
               std::equal(a.actions.begin(), a.actions.end(), b.actions.begin(), b.actions.end()) &&
               a.label.has_value() == b.label.has_value() && (!a.label || a.label->view() == b.label->view());
    }
};

// What an incoming call should do. The names are stored with the call's history event.
enum class CallAction : std::int32_t { None = 0, Reject = 1, Forward = 2, AnswerImmediately = 3 };
// "rejectCall", "forwardCall", "answerImmediately"; anything else (also "none") is None.
CallAction callActionFromString(std::string_view text) noexcept;
// "none" for None and for a value outside the enumeration.
std::string_view callActionToString(CallAction action) noexcept;

// The contact sources the settings screen offers for the two source conditions. Evaluation accepts
// every Rurezizer::Contacts::ContactSourceType name, which adds "broadsoft".
KREL_STRING_ENUM(ContactSource,
                 (google, 0, "google"),
                 (office365, 1, "office365"),
                 (ws, 2, "ws"),
                 (dav, 3, "dav"),
                 (ab, 4, "ab"),
                 (qd, 5, "qd"));

struct Result {
    CallAction callAction = CallAction::None;
    krel::string callTarget;
    // The rewritten number with its scheme prefix put back.
    krel::string number;
    bool dialOutSet = false;
    bool dialOutValue = true;
    bool recordCallFlag = false;
    krel::string dialActionId;
    // By name, byte order; a name set twice keeps the last value.
    krel::array<std::pair<krel::string, krel::string>> headers;
    krel::xml::tree dialActionElement;
    krel::string locationPolicyText;
    krel::string alertText;
};

// The facts conditions test beyond the number, each asked of its provider at every call (the context
// holds providers, not answers). A provider that is not set answers neutrally (empty texts, recording
// allowed, no network, no property, no contact), so that a default-constructed context is the
// context of "no outside facts" that callers without a registry use.
class Context {
public:
    using MatchResult = Rurezizer::EventHistory::ContactMatcher::MatchResult;
    using ContactMatchProvider = std::function<MatchResult(Rurezizer::EventHistory::StreamParty&)>;

    virtual ~Context() = default;

    virtual krel::string ssid() const { return _ssid ? _ssid() : krel::string(); }
    virtual krel::string defaultCountryCode() const { return _defaultCountryCode ? _defaultCountryCode() : krel::string(); }
    virtual bool recordingAllowed() const { return _recordingAllowed ? _recordingAllowed() : true; }
    virtual Rurezizer::Network::Type networkType() const {
        return _networkType ? _networkType() : Rurezizer::Network::Type::None;
    }
    // Resolves the contact behind the party's address and fills the party's contact fields; without a
    // provider the party is left alone and nothing matched.
    virtual MatchResult matchContact(Rurezizer::EventHistory::StreamParty& party) const {
        return _matchContact ? _matchContact(party) : MatchResult();
    }
    virtual krel::optional<krel::string> accountProperty(std::string_view name) const {
        return _accountProperty ? _accountProperty(name) : krel::optional<krel::string>();
    }

    Context& setAccountProperty(std::function<krel::optional<krel::string>(std::string_view)> provider) {
        _accountProperty = std::move(provider);
        return *this;
    }
    Context& setSsid(std::function<krel::string()> provider) {
        _ssid = std::move(provider);
        return *this;
    }
    Context& setDefaultCountryCode(std::function<krel::string()> provider) {
        _defaultCountryCode = std::move(provider);
        return *this;
    }
    Context& setRecordingAllowed(std::function<bool()> provider) {
        _recordingAllowed = std::move(provider);
        return *this;
    }
    Context& setNetworkType(std::function<Rurezizer::Network::Type()> provider) {
        _networkType = std::move(provider);
        return *this;
    }
    Context& setContactMatcher(ContactMatchProvider provider) {
        _matchContact = std::move(provider);
        return *this;
    }

private:
    std::function<krel::optional<krel::string>(std::string_view)> _accountProperty;
    std::function<krel::string()> _ssid;
    std::function<krel::string()> _defaultCountryCode;
    std::function<bool()> _recordingAllowed;
    std::function<Rurezizer::Network::Type()> _networkType;
    ContactMatchProvider _matchContact;
};

// Whether the rule overrides the location policy: only its first overrideLocationPolicy action
// counts, and the parameter "none" declines (a later action of that kind is then not looked at).
bool overridesLocationPolicy(const Rule& rule) noexcept;

class Rewriter {
public:
    Rewriter() = default;
    virtual ~Rewriter() = default;

    // Replaces the rules with those of the element's "rule" children (other children, the element's
    // own name and attributes play no part) and takes the saved copy. Logs a warning for each regular
    // expression RE2 refuses.
    void loadFromXml(const krel::xml::tree& ruleSet);
    // Replaces the element's children, attributes and text with the rules, and takes the saved copy.
    // An element without a name is named "rewriting"; an existing name stays. An action read from a
    // document is written from its element, with "type" and "param" set in place and the rest as read.
    void saveToXml(krel::xml::tree& ruleSet);

    Result rewrite(std::string_view number, const Context& context) const;
    // Every number the rules give for the input, each rule that stops evaluation contributing its own
    // from the input number (for an incoming call: every number a caller might be known by). A rule
    // with "continue" hands its number on to the following rules instead. Only the number the last
    // rules leave over, when it differs from the input, gets the scheme prefix back.
    krel::array<krel::string> allRewrites(std::string_view number, const Context& context) const;
    // Sets `parameterIsOne` to the result's dial-out value; whether a dialOut action ran.
    bool dialOut(std::string_view number, const Context& context, bool& parameterIsOne) const;
    // Whether a rule chose a dial action / a location policy; the text only then.
    bool dialAction(std::string_view number, krel::string& out, const Context& context) const;
    bool locationPolicy(std::string_view number, krel::string& out, const Context& context) const;
    bool recordCall(std::string_view number, const Context& context) const;

    const krel::array<Rule>& rules() const noexcept { return _rules; }
    // For the settings screen's edits; a persistent rule set writes them with save.
    krel::array<Rule>& rules() noexcept { return _rules; }
    // A new empty rule appended last.
    Rule& addRule();
    // The rules as last read from or written to a document.
    const krel::array<Rule>& savedRules() const noexcept { return _savedRules; }

    // Whether one of the rules can override the location policy (overridesLocationPolicy), whatever
    // its conditions: an owner that answers true needs a location engine.
    bool overridesLocationPolicy() const noexcept;

private:
    krel::array<Rule> _rules;
    krel::array<Rule> _savedRules;
};

// Rewrites the caller of an incoming call with the rules. The number is the address's user part (the
// whole text of a plain number); only a changed number rebuilds the address, as the address's
// scheme and ":" when it has one, the new number, then "@" and the host when it has one, so that an
// untouched caller keeps its spelling as received.
Result rewriteCaller(const Rewriter& rules, krel::string& callerAddress, const Context& context);

} // namespace NumberRewriting
