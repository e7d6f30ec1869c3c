#include "shared/EventHistory/EventHistorySqlStorage.h"

namespace Rurezizer::EventHistory {

void SqlStorage::appendAttributeBounds(SqlCondition& out, const Query& query, const char* prefix) {
    for (const auto& [key, bound] : query.withAttributesBelow) {
        // A text that is no number reads as 0 and so never counts as due, as the readers of the
        // stored times take it.
        out.text += " AND EXISTS (SELECT 1 FROM EventAttributes b WHERE b.eventId=";
        out.text += prefix;
        out.text += "eventId AND b.key=? AND CAST(b.value AS REAL) <> 0 AND CAST(b.value AS REAL) < ?) ";
        out.values.push_back(SqlValue::ofText(std::string_view(key.data(), static_cast<std::size_t>(key.size()))));
        out.values.push_back(SqlValue::ofReal(bound));
    }
}

} // namespace Rurezizer::EventHistory
