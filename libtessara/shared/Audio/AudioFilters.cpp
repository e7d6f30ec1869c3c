/*
 * Anchors the stage interfaces' destructors and the default duration, which is notProvided.
 */
#include "AudioFilters.h"

namespace Player {

DataFilter::~DataFilter() = default;

DurationResult DataFilter::duration() {
    return {};
}

SampleFilter::~SampleFilter() = default;

} // namespace Player
