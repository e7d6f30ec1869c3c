// A web-service agent: one definition's request, bound to the communicator it runs over and, when it
// serves an account, to a copy of that account's settings (the context-free agent has none).
//
// No request engine for definitions exists yet: an agent never starts (doStart answers false, the
// completion is dropped) and so never calls back. The SSO-aware agent is built the same two ways.
//
// Thread: the main thread, the communicator's.
#pragma once

#include "krel_array_map.h"
#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_xml_tree.h"
#include "shared/WebService/Definition.h"

namespace krel::network {
class communicator2;
}

namespace Rurezizer::WebService {

class Agent {
public:
    using Values = krel::array_map<krel::string, krel::string>;
    using Completion = krel::callback<void()>;

    // The context-free agent.
    Agent(krel::network::communicator2* communicator, Definition definition);
    Agent(krel::network::communicator2* communicator, Definition definition, const krel::xml::tree& account);
    virtual ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    krel::network::communicator2* communicator() const noexcept { return _communicator; }
    const Definition& definition() const noexcept { return _definition; }
    // The account's settings; none for the context-free agent.
    const krel::optional<krel::xml::tree>& account() const noexcept { return _account; }

    // Replaces the definition (and the account, none for context-free) without starting.
    void setDefinition(Definition definition, krel::optional<krel::xml::tree> account);

    bool isRunning() const noexcept { return false; }
    // Whether the request started; never, until requests are carried out.
    bool doStart(Completion completion, const Values& values);

private:
    krel::network::communicator2* _communicator;
    Definition _definition;
    krel::optional<krel::xml::tree> _account;
};

// The agent of services behind the single sign-on: the token goes along once requests run.
class SsoAwareAgent final : public Agent {
public:
    using Agent::Agent;
};

} // namespace Rurezizer::WebService
