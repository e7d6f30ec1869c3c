// The callbacks a caller hands to a session with each request; any may be empty.
#pragma once

#include <cstdint>

#include "krel_shared_ptr.h"
#include "krel_callback.h"
#include "krel_optional.h"
#include "shared/H2/H2Response.h"

namespace Rurezizer::H2 {

struct Callbacks {
    struct Progress {
        std::int64_t transferred = 0;
        std::int64_t total = 0;
    };
    using ProgressCallback = krel::callback<void(krel::optional<Progress>)>;

    krel::one_shot_callback<void(krel::auto_ptr<Response>)> onResponse;
    ProgressCallback onUploadProgress; // an empty optional when the total is unknown
    ProgressCallback onDownloadProgress;

    Callbacks() = default;
    Callbacks(Callbacks&&) noexcept = default;
    Callbacks& operator=(Callbacks&&) noexcept = default;

    Callbacks& setOnResponse(krel::one_shot_callback<void(krel::auto_ptr<Response>)> f) {
        onResponse = std::move(f);
        return *this;
    }
    Callbacks& setOnDownloadProgress(ProgressCallback f) {
        onDownloadProgress = std::move(f);
        return *this;
    }
};

} // namespace Rurezizer::H2
