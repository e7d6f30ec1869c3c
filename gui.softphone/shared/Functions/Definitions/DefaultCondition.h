// The condition a definition carries when it names none: {"@": "alwaysTrue"}. Built once, never
// changed; readers store a copy. An element whose "condition" is present keeps it as written, an
// empty object included.
#pragma once

#include "krel_json2.h"

namespace Rurezizer::Functions::Definitions {

const krel::json2::dictionary& defaultCondition();

// The element's optional "condition" object, or a copy of defaultCondition() when it is absent;
// a present member of another kind raises the wrong-kind error naming "dict" with its key note.
krel::json2::dictionary readCondition(const krel::json2::dictionary& element);

} // namespace Rurezizer::Functions::Definitions
