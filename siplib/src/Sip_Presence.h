#pragma once

// The account's presence document as the SIP layer sees it: one document that every account of the
// application's agent collection shares, linked to an account's user agent (and through it to its
// registration) while the account publishes or watches presence. It carries its name, also the id
// of the person entry the document starts with. The tuples, notes and service states join with the
// presence packages; until then a linked document is only kept.
//
// Whoever creates the document owns it and must keep it alive while a user agent links it (detach
// with a null document first).
//
// Thread: the main thread; nothing is locked.

#include <utility>

#include "krel_string.h"

class Presence {
public:
    explicit Presence(krel::string name) : _name(std::move(name)) {}
    virtual ~Presence();
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

    const krel::string& name() const noexcept { return _name; }

private:
    krel::string _name;
};
