// Rurezizer::Functions::StoreService: the function store: the buttons, triggers and functions of
// the functions input documents, merged by id, that the call-button, trigger and functions services
// take by value.
//
// Thread: the main thread.
#pragma once

#include "gui.softphone/shared/Functions/Definitions/FunctionsFrameworkInputData.h"
#include "krel_belts.h"
#include "krel_json2.h"
#include "krel_service_locator.h"

namespace Rurezizer::Functions {

class StoreService : public virtual krel::service_base {
public:
    // The merged records, each id once, in id order; version is the last document's.
    virtual const Definitions::FunctionsFrameworkInputData& current() const = 0;

    // Reads the documents in order and merges them into the current records, a later record of an
    // id replacing the earlier one. A document that is not an object or fails as a whole is logged
    // (Warning) and leaves the current records as they were; returns whether all documents read.
    virtual bool load(const krel::array<krel::json2::object>& documents) = 0;

    // The current records as they change: the whole array again after every load, and to a new
    // subscriber inside subscribe once the store has started.
    virtual krel::belts::belt<krel::array<Definitions::Function>> getAllFunctionDefinitions() const = 0;
    virtual krel::belts::belt<krel::array<Definitions::Button>> getAllButtonDefinitions() const = 0;
};

} // namespace Rurezizer::Functions
