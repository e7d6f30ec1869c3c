// Rurezizer::Conditions::Condition: one provisioned condition, a JSON object whose "@" names its
// type and whose other members are that type's parameters. Nothing is checked when a definition
// loads: every evaluation reads the object afresh, so a malformed node is only ever false.
#pragma once

#include "krel_json2.h"

namespace Rurezizer::Conditions {

class Condition {
public:
    Condition() = default;
    explicit Condition(krel::json2::dictionary object) : object_(std::move(object)) {}

    const krel::json2::dictionary& object() const noexcept { return object_; }

private:
    krel::json2::dictionary object_;
};

} // namespace Rurezizer::Conditions
