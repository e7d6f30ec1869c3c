#pragma once

// The extra header lines an account adds to what its engine sends: rules that set a header to a value
// on every request of a method, or on the responses to a method whose code a selector picks ("2xx",
// "20x", "200", "xxx"). The method "*" stands for every method; where "*" and a method both set a
// header, the method's value wins.
//
// The rules come from provisioning and the account's configuration, so a rule is refused unless its
// header name and method are RFC 3261 tokens and its value holds no CR, LF or NUL: otherwise a value
// could end the header line and inject headers or a body of its own.
//
// One object is shared by the engines and agents of an account (a change applies to their next
// message). Thread: the engine's dispatcher; nothing is locked.

#include <map>
#include <string>
#include <utility>

#include "krel_sequence_checker.h"
#include "sip/sip_message.h"

namespace Sip {

class NonStandardHeaders {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // Sets the value of a header on the requests of the method, replacing an earlier rule for that
    // header name (ASCII case ignored). False, and nothing changed, when the rule is refused.
    [[nodiscard]] bool setHeaderRule(text_ref method, text_ref name, text_ref value);
    // The same for the responses to the method whose code the selector picks: three characters, each a
    // digit or "x", no digit after an "x".
    [[nodiscard]] bool setHeaderRule(text_ref method, text_ref selector, text_ref name, text_ref value);
    void removeHeaderRule(text_ref method, text_ref name);
    void removeHeaderRule(text_ref method, text_ref selector, text_ref name);
    bool empty() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _requests.empty() && _responses.empty();
    }

    // Sets the headers that apply into a message's "Headers" node: without a code those of the
    // requests of the method, with a code those of its responses, taken from the selectors "xxx" to
    // the exact code, a later one replacing an earlier one by name. Each becomes the text of the
    // child of its name, which is added when missing.
    void apply(tree& headers, text_ref method, text_ref code = {}) const;

    static bool isValidValue(text_ref text) noexcept;

private:
    struct NocaseLess {
        bool operator()(const std::string& a, const std::string& b) const noexcept;
    };
    using Values = std::map<std::string, std::string, NocaseLess>;

    bool isValidRule(text_ref method, text_ref name, text_ref value) const noexcept;
    static void merge(Values& into, const Values& from);

    // By method.
    std::map<std::string, Values> _requests;
    // By method and selector (selectors stored with a lower-case "x").
    std::map<std::pair<std::string, std::string>, Values> _responses;
};

} // namespace Sip
