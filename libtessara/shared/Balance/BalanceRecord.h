// An account's prepaid balance as a checker last reported it.
//
// Thread: any; a record is a plain value.
#pragma once

#include "krel_optional.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Balance {

struct Record {
    // Set by a checker that got an answer.
    bool valid = false;
    // The balance as text for display.
    krel::string balanceString;
    float balance = 0;
    // What a checker keeps beside the amount (the web-service checker: "currency" as an attribute);
    // none until a checker stores something.
    krel::optional<krel::xml::tree> extra;

    // The same answer for the user: validity, amount and text. `extra` is left out, so a change of
    // currency alone is not news; a NaN amount never equals.
    bool sameAnswerAs(const Record& other) const noexcept {
        return valid == other.valid && balance == other.balance && balanceString.view() == other.balanceString.view();
    }
};

// The record of an account that has no balance: one per process, made on first use.
const Record& emptyRecord();

} // namespace Balance
