// The facade's video area: the video source the media bridge keeps, and choosing another.
//
// This SDK's media bridge has no video part: the name is empty, the record is the empty one, and
// choosing a source fails.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_string.h"

#include "shared/Interface/Instance.h"

#include <cstdint>
#include <memory>

namespace Rurezizer {

class Instance::Video {
public:
    // What the video part's device side reports of its source; without a video part two empty
    // texts, -1, 0 and 0.
    struct SourceInfo {
        krel::string first;
        krel::string second;
        std::int32_t index = -1;
        std::int32_t width = 0;
        std::int32_t height = 0;
    };

    virtual ~Video();

    virtual krel::string getVideoSourceName() = 0;
    virtual SourceInfo getVideoSourceInfo() = 0;
    // False without a video part.
    virtual bool selectVideoSource(const krel::string& source) = 0;
};

} // namespace Rurezizer
