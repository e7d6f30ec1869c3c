// Number rewriting rules and their evaluation: an ordered list of rules, each a list of conditions
// that must all hold and a list of actions then applied; evaluation stops after the first rule that
// holds unless it carries a "continue" action. A rule set is read from an element holding "rule"
// children ("conditions"/"condition" and "actions"/"action" with "type" and "param" attributes).
//
// Rules come from provisioning and from account documents, so they are untrusted: regular
// expressions go through RE2 (Rurezizer::Regex::Pattern), which runs in time linear in the number
// whatever the pattern, and an expression that does not compile never matches. Nothing here throws
// for any rule or number.
//
// This is the evaluation the accounts need: contact conditions see no contact (the context has no
// contact matcher yet), and rule sets are only read, not written.
//
// Thread: a rewriter is read-only during evaluation; evaluate on one thread at a time per context.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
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
    // The element the action was read from, whole.
    krel::xml::tree element;

    static std::int32_t typeFromString(std::string_view text) noexcept;
};

struct Rule {
    krel::array<Condition> conditions;
    krel::array<Action> actions;
    krel::optional<krel::string> label;
};

enum class CallAction : std::int32_t { None = 0, Reject = 1, Forward = 2, AnswerImmediately = 3 };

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

// The facts conditions test beyond the number. A provider that is not set answers neutrally (empty
// texts, no network, no property).
class Context {
public:
    virtual ~Context() = default;

    virtual krel::string ssid() const { return _ssid ? _ssid() : krel::string(); }
    virtual krel::string defaultCountryCode() const { return _defaultCountryCode ? _defaultCountryCode() : krel::string(); }
    virtual bool recordingAllowed() const { return _recordingAllowed ? _recordingAllowed() : true; }
    virtual Rurezizer::Network::Type networkType() const {
        return _networkType ? _networkType() : Rurezizer::Network::Type::None;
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

private:
    std::function<krel::optional<krel::string>(std::string_view)> _accountProperty;
    std::function<krel::string()> _ssid;
    std::function<krel::string()> _defaultCountryCode;
    std::function<bool()> _recordingAllowed;
    std::function<Rurezizer::Network::Type()> _networkType;
};

// Whether the rule overrides the location policy: only its first overrideLocationPolicy action
// counts, and the parameter "none" declines (a later action of that kind is then not looked at).
bool overridesLocationPolicy(const Rule& rule) noexcept;

class Rewriter {
public:
    Rewriter() = default;
    virtual ~Rewriter() = default;

    // Replaces the rules with those of the element's "rule" children; other children are ignored.
    void loadFromXml(const krel::xml::tree& ruleSet);

    Result rewrite(std::string_view number, const Context& context) const;
    // Sets `parameterIsOne` to the result's dial-out value; whether a dialOut action ran.
    bool dialOut(std::string_view number, const Context& context, bool& parameterIsOne) const;
    // Whether a rule chose a dial action / a location policy; the text only then.
    bool dialAction(std::string_view number, krel::string& out, const Context& context) const;
    bool locationPolicy(std::string_view number, krel::string& out, const Context& context) const;
    bool recordCall(std::string_view number, const Context& context) const;

    const krel::array<Rule>& rules() const noexcept { return _rules; }

    // Whether one of the rules can override the location policy (overridesLocationPolicy), whatever
    // its conditions: an owner that answers true needs a location engine.
    bool overridesLocationPolicy() const noexcept;

private:
    krel::array<Rule> _rules;
};

// Rewrites the caller of an incoming call with the rules. The number is the address's user part (the
// whole text of a plain number); only a changed number rebuilds the address, as the address's
// scheme and ":" when it has one, the new number, then "@" and the host when it has one, so that an
// untouched caller keeps its spelling as received.
Result rewriteCaller(const Rewriter& rules, krel::string& callerAddress, const Context& context);

} // namespace NumberRewriting
