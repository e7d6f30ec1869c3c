// What every registration agent asks of the collection that owns it: whether its account should be
// registered now and whether it may talk to its servers at all. Agents hold only this interface, so a
// test can give an agent a scripted controller in place of the whole collection.
//
// Thread: the main thread.
#pragma once

namespace Registrator {

class Account;

class AgentController {
public:
    virtual ~AgentController();
    virtual bool shouldRegister(const Account& account) = 0;
    virtual bool isCommunicationAllowed(const Account& account) = 0;
};

} // namespace Registrator
