// The outcome of a provisioning request as its caller sees it.
#pragma once

#include "krel_string_enum.h"

namespace Rurezizer::Provisioning {

KREL_STRING_ENUM(Result,
                 (Initial, 0, "Initial"),
                 (Pending, 1, "Pending"),
                 (Failure, 2, "Failure"),
                 (NotModified, 3, "NotModified"),
                 (Success, 4, "Success"),
                 (Applied, 5, "Applied"),
                 (AppliedWithErrors, 6, "AppliedWithErrors"),
                 (NotAvailable, 7, "NotAvailable"),
                 (Busy, 8, "Busy"),
                 (NotYet, 9, "NotYet"));

} // namespace Rurezizer::Provisioning
