// The account summary that per-account agents are chosen for and made from, and that the context's
// incoming-call policy reads: the account's identifier and how it takes incoming calls. The
// registration agents' account record replaces this one when they join, keeping its name.
//
// A plain value; not synchronised.
#pragma once

#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Contacts/IncomingCallsMode.h"

#include <utility>

namespace Registrator {

class Account {
public:
    Account() = default;
    explicit Account(krel::string id) : _id(std::move(id)) {}
    Account(krel::string id, Rurezizer::IncomingCallsMode incomingCallsMode)
        : _id(std::move(id)), _incomingCallsMode(incomingCallsMode) {}

    // The summary of an account's settings tree: the root's "id" and the "icm" field ("auto" takes
    // the application's mode `applicationMode`; an absent field, like any unknown text, reads "off").
    static Account fromSettings(const krel::xml::tree& root, Rurezizer::IncomingCallsMode applicationMode);

    const krel::string& id() const noexcept { return _id; }
    Rurezizer::IncomingCallsMode incomingCallsMode() const noexcept { return _incomingCallsMode; }

private:
    krel::string _id;
    Rurezizer::IncomingCallsMode _incomingCallsMode;
};

} // namespace Registrator
