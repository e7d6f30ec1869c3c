// The facade's number-rewriting area: read, replace and apply the SDK's dial rules (the main rules
// or those stored in one account's settings) and its incoming-call rules.
//
// Rules travel as an element named "rewriting" holding "rule" children. The account selector is
// empty for the main rules, else an account id. Without a context, or before it holds the rule set
// asked for, reads give an empty tree, writes answer false and rewrites give the number unchanged.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Contacts.h"

#include "krel_optional.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Rurezizer {

class Instance::Contacts::NumberRewriting {
public:
    using AccountSelector = krel::optional<krel::string>;

    struct Result {
        // Rewritten; a scheme prefix ("sip:") stays in front, the rules see only what follows it.
        krel::string number;
        // A "dialOut" rule fired, and its parameter was exactly "1".
        bool accountOverridden = false;
        bool dialOutFlag = false;
        bool recordCall = false;
        // "callThrough", an "overrideDialAction" parameter, or empty.
        krel::string dialAction;
    };

    virtual ~NumberRewriting();

    // Valid until the next call of the same operation or the end of the context. The main rules
    // render into the context's rule set; an account's are its settings' "rewriting" element; an
    // unknown account gives an empty tree.
    virtual const krel::xml::tree& rules(const AccountSelector& account) = 0;
    // False, nothing changed, for a root other than "rewriting", an unknown account, or a failed save.
    virtual bool setRules(const AccountSelector& account, const krel::xml::tree& rules) = 0;
    virtual Result rewrite(const AccountSelector& account, krel::string_ref number) = 0;
    virtual const krel::xml::tree& incomingRules() = 0;
    virtual bool setIncomingRules(const krel::xml::tree& rules) = 0;
    virtual krel::string rewriteIncoming(krel::string_ref number) = 0;
};

} // namespace Rurezizer
