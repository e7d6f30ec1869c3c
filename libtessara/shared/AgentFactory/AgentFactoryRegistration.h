// Agent factory lists: for each per-account feature (balance, call-through, media download and
// upload, push reporter, pre-registration action, web callback), one process-wide list of the
// variants that can carry it out, each a registration {priority, acceptance test, factory}. Code
// that needs an agent for an account asks the list (chooseAgent): the entries are sorted once by
// priority, highest first, and the first factory that gives an agent wins; among equal priorities
// the winner moves to the front of its run, so the same variant is asked first next time. The
// call-rate checker's list is named instead and never reordered (chooseNamedAgent).
//
// A list is a null-terminated array of pointers to registrations that live as long as the
// process; the list reorders that array, nothing else. Lists never grow or shrink.
//
// Thread: the main thread (agents are made from message-loop work); no lock. Errors: none; a
// factory's exception passes through and leaves the list as it was after the sort.
#pragma once

#include "krel_callback.h"
#include "krel_shared_ptr.h"
#include "shared/Registrator/Account.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace Rurezizer {

template <class A> class AgentFactoryRegistration {
public:
    using Test = krel::callback<bool(const Registrator::Account&)>;
    using Factory = krel::callback<krel::auto_ptr<A>(const Registrator::Account&)>;

    // Takes the callbacks over, leaving the given ones empty.
    AgentFactoryRegistration(std::int32_t priority, Test&& test, Test&& secondTest, Factory&& factory)
        : priority(priority), test(std::move(test)), secondTest(std::move(secondTest)), factory(std::move(factory)) {}
    AgentFactoryRegistration(Test&& test, Test&& secondTest, Factory&& factory)
        : AgentFactoryRegistration(0, std::move(test), std::move(secondTest), std::move(factory)) {}
    AgentFactoryRegistration(const AgentFactoryRegistration&) = delete;
    AgentFactoryRegistration& operator=(const AgentFactoryRegistration&) = delete;

    std::int32_t priority; // larger is tried earlier
    Test test;             // whether the variant wants the account
    Test secondTest;       // kept beside the first; every registration passes the same function
    Factory factory;       // a new agent for the account, or empty when it lacks what the variant needs
};

template <class A> class AgentFactoryList {
public:
    using Registration = AgentFactoryRegistration<A>;

    // `entries` ends with a null pointer and outlives the list.
    explicit AgentFactoryList(Registration** entries) noexcept : _entries(entries) {}
    AgentFactoryList(const AgentFactoryList&) = delete;
    AgentFactoryList& operator=(const AgentFactoryList&) = delete;

    std::int32_t size() const noexcept {
        std::int32_t n = 0;
        while (_entries[n])
            ++n;
        return n;
    }
    Registration& at(std::int32_t i) const noexcept { return *_entries[i]; }
    bool isSorted() const noexcept { return _sorted; }

    // The first time only: by priority, highest first (a heap sort, so equal priorities end in no
    // promised order).
    void sortOnce() {
        if (_sorted)
            return;
        const std::int32_t n = size();
        const auto higherFirst = [](const Registration* a, const Registration* b) { return a->priority > b->priority; };
        std::make_heap(_entries, _entries + n, higherFirst);
        std::sort_heap(_entries, _entries + n, higherFirst);
        _sorted = true;
    }

    // The agent of the first entry whose factory gives one, or empty when none does. The winner
    // trades places with the first entry of its run of equal priority.
    krel::auto_ptr<A> chooseAgent(const Registrator::Account& account) {
        sortOnce();
        std::int32_t runStart = 0;
        for (std::int32_t i = 0; _entries[i]; ++i) {
            if (i > 0 && _entries[i]->priority != _entries[i - 1]->priority)
                runStart = i;
            krel::auto_ptr<A> agent = _entries[i]->factory(account);
            if (!agent)
                continue;
            if (i != runStart)
                std::swap(_entries[i], _entries[runStart]);
            return agent;
        }
        return {};
    }

    // The first entry, in sorted order, whose test accepts the account; null when none does. For a
    // host that keeps its agent across account changes as long as some variant still wants it.
    Registration* firstAccepting(const Registrator::Account& account) {
        sortOnce();
        for (std::int32_t i = 0; _entries[i]; ++i)
            if (_entries[i]->test(account))
                return _entries[i];
        return nullptr;
    }

private:
    Registration** _entries;
    bool _sorted = false;
};

// An entry of a named list: no priority, never reordered.
template <class A> struct NamedAgentFactory {
    krel::array_const_ref<char> name; // not owned
    typename AgentFactoryRegistration<A>::Test test;
    typename AgentFactoryRegistration<A>::Factory factory;
};

// The first agent in built order of a null-terminated named list; empty when none gives one.
template <class A>
krel::auto_ptr<A> chooseNamedAgent(NamedAgentFactory<A>* const* entries, const Registrator::Account& account) {
    for (std::int32_t i = 0; entries[i]; ++i)
        if (krel::auto_ptr<A> agent = entries[i]->factory(account))
            return agent;
    return {};
}

} // namespace Rurezizer
