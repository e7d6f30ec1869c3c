// How the repository reports a callback of its observers that threw: the callbacks run from the loop,
// so there is nobody to tell but the log, and the walk goes on with the next one.
#pragma once

#include <exception>

#include "krel_location.h"
#include "krel_string.h"

namespace Call {

// What an error entry says about the exception.
krel::string exceptionText(const std::exception_ptr& thrown);

// One error entry in the "Calls" channel with `message` and the exception's text.
void logFailedCallback(krel::string_ref message, const std::exception_ptr& thrown,
                       krel::location where = krel::location::current());

} // namespace Call
