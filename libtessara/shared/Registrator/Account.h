// The account summary that per-account agents are chosen for and made from. Only what the agent
// factories ask of it so far: the account's identifier. The registration agents' account record
// replaces this one when they join, keeping its name.
//
// A plain value; not synchronised.
#pragma once

#include "krel_string.h"

#include <utility>

namespace Registrator {

class Account {
public:
    Account() = default;
    explicit Account(krel::string id) : _id(std::move(id)) {}

    const krel::string& id() const noexcept { return _id; }

private:
    krel::string _id;
};

} // namespace Registrator
