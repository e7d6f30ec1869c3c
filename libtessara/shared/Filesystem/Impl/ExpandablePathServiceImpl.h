// The shared expandable-path service. Once the registry has started it (services_started) it knows
// "data" (the data root's text) and "previews" (the data root with "previews" appended); both ignore
// their arguments and expand to nothing once the path service is gone.
//
// Arguments nest at most `maxNestingDepth` levels; an argument deeper than that is passed on as
// written, unexpanded, so that a hostile text cannot exhaust the stack.
//
// Dependencies: Rurezizer::Filesystem::PathService (kept weakly). Registered by the SDK module under
// Rurezizer::Filesystem::ExpandablePathService (context-free stage).
// Thread: one thread at a time.
#pragma once

#include "shared/Filesystem/ExpandablePathService.h"
#include "shared/Filesystem/PathService.h"

#include "krel_array_map.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include <cstdint>

namespace Rurezizer::Filesystem {

class ExpandablePathServiceImpl : public ExpandablePathService {
public:
    static constexpr std::int32_t maxNestingDepth = 16;

    ExpandablePathServiceImpl() = default;
    // Under ExpandablePathService, in the ContextFree stage (after the path service it reads).
    static void registerService(krel::service_collection& bundle);
    ~ExpandablePathServiceImpl() override = default;

    // ExpandablePathService
    krel::filesystem2::path expandPath(krel::array_const_ref<char> text) override;
    bool registerExpansion(krel::array_const_ref<char> name, Expansion expansion) override;
    bool unregisterExpansion(krel::array_const_ref<char> name) override;

    // The expanded text itself, before it becomes a path.
    krel::string expand(krel::array_const_ref<char> text);

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    void expandInto(krel::string& out, krel::array_const_ref<char> text, std::int32_t depth);
    krel::string dataText(krel::string_ref extra);

    krel::weak_ptr<PathService> _pathService;
    krel::array_map<krel::string, Expansion> _expansions;
};

} // namespace Rurezizer::Filesystem
