/*
 * Builds the text form of object ids for all kinds, keeping the formatter include out of the
 * header's template.
 */
#include "shared/EventHistory/ObjectId.h"

#include "krel_formatter.h"

namespace Rurezizer::EventHistory::detail {

void formatObjectId(krel::string& out, std::uint32_t kind, const krel::uuid& id) {
    krel::format(out, "ObjectId<%{}>{ .id = %{} }", EventType::name(kind), id);
}

} // namespace Rurezizer::EventHistory::detail
