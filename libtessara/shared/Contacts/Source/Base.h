// The remote contact sources the local contact storage merges, as far as the SDK context builds them:
// one class per source kind, each telling its kind. Fetching and merging contacts arrive with the
// contact sources themselves.
//
// Thread: the SDK context's.
#pragma once

#include "shared/Contacts/ContactSourceType.h"

namespace Rurezizer::Contacts::Source {

class Base {
public:
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual ~Base() = default;

    virtual ContactSourceType type() const = 0;

protected:
    Base() = default;
};

class CardDav final : public Base {
public:
    ContactSourceType type() const override { return ContactSourceType::dav(); }
};
class WebService final : public Base {
public:
    ContactSourceType type() const override { return ContactSourceType::ws(); }
};
class Office365 final : public Base {
public:
    ContactSourceType type() const override { return ContactSourceType::office365(); }
};
class Google final : public Base {
public:
    ContactSourceType type() const override { return ContactSourceType::google(); }
};
class Broadsoft final : public Base {
public:
    ContactSourceType type() const override { return ContactSourceType::broadsoft(); }
};

} // namespace Rurezizer::Contacts::Source
