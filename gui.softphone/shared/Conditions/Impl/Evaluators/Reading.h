// What the condition types share: the reading of operand members and the belt of a fixed value.
#pragma once

#include "gui.softphone/shared/Conditions/Impl/ConditionsEvaluator.h"
#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_array.h"
#include "krel_belts.h"

namespace Rurezizer::Conditions::Evaluator {

namespace Json = JsonReading;

// The member, an array of condition objects, converted whole: one element that is not an object fails
// the node before any operand is evaluated. The pointers are into the node.
inline krel::array<const Object*> readOperands(const Object& condition, krel::string_ref key) {
    return Json::required(condition, key, [](const krel::json2::object& value) {
        return Json::arrayOf(value, [](const krel::json2::object& element) { return &Json::asDict(element); });
    });
}

inline const Object& readOperand(const Object& condition, krel::string_ref key) {
    return *Json::required(condition, key, [](const krel::json2::object& value) { return &Json::asDict(value); });
}

// One value at subscription, no completion.
inline krel::belts::belt<bool> fixed(bool value) {
    return krel::belts::never<bool>().start_with(value);
}

} // namespace Rurezizer::Conditions::Evaluator
