#include "shared/Modules/StagingServiceHolder.h"

#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Named (not anonymous) so that the readable type names in messages are short and predictable.
namespace staging_test {

using Rurezizer::Modules::Stage;
using Rurezizer::Modules::StagingServiceHolder;
using sdk_test::addService;
using sdk_test::notesOf;
using sdk_test::ScriptedRegistrar;
using sdk_test::ScriptedSlots;
using sdk_test::Service;
using strings = std::vector<std::string>;

struct Free {
    virtual ~Free() = default;
};
struct Bound {
    virtual ~Bound() = default;
};
struct Shared {
    virtual ~Shared() = default;
};

template <class T> std::string labelOf(const StagingServiceHolder& holder) {
    const auto& locator = holder.currentLocator();
    if (!locator)
        return "<no locator>";
    const auto found = locator->resolve<T>().lock();
    if (!found)
        return "<none>";
    return dynamic_cast<const Service<T>&>(*found).label;
}

TEST(StagingServiceHolder, StagesChainAndStopFromTheTop) {
    int boundMade = 0;
    ScriptedRegistrar registrar(ScriptedSlots{
        .contextBound = [&](krel::service_collection& b) { addService<Bound>(b, "bound", &boundMade); },
        .contextFree = [](krel::service_collection& b) { addService<Free>(b, "free"); },
    });
    StagingServiceHolder holder(krel::array<Rurezizer::Modules::ServiceRegistrar*>{&registrar});
    EXPECT_FALSE(holder.isStarted(Stage::ContextFree));
    EXPECT_FALSE(holder.currentLocator());

    holder.start(Stage::ContextBound); // starts ContextFree first
    EXPECT_TRUE(holder.isStarted(Stage::ContextFree));
    EXPECT_TRUE(holder.isStarted(Stage::ContextBound));
    EXPECT_EQ(labelOf<Free>(holder), "free");
    EXPECT_EQ(labelOf<Bound>(holder), "bound");
    const krel::weak_ptr<Bound> firstBound = holder.currentLocator()->resolve<Bound>();

    holder.stop(Stage::ContextBound);
    EXPECT_TRUE(firstBound.expired());
    EXPECT_EQ(labelOf<Bound>(holder), "<none>");
    EXPECT_EQ(labelOf<Free>(holder), "free");

    // Every ContextBound start builds new instances.
    holder.start(Stage::ContextBound);
    EXPECT_EQ(boundMade, 2);
    EXPECT_FALSE(holder.currentLocator()->resolve<Bound>().expired());

    const krel::weak_ptr<Free> free = holder.currentLocator()->resolve<Free>();
    holder.stop(Stage::ContextFree); // stops ContextBound first
    EXPECT_FALSE(holder.currentLocator());
    EXPECT_FALSE(holder.isStarted(Stage::ContextFree));
    EXPECT_TRUE(free.expired());
}

TEST(StagingServiceHolder, WrongStartsAndStopsAreRefused) {
    ScriptedRegistrar registrar(ScriptedSlots{});
    StagingServiceHolder holder(krel::array<Rurezizer::Modules::ServiceRegistrar*>{&registrar});
    struct Case {
        const char* label;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"stop idle", [&] { holder.stop(Stage::ContextBound); }, "Stage ContextBound not started"},
        {"start free twice",
         [&] {
             holder.start(Stage::ContextFree);
             holder.start(Stage::ContextFree);
         },
         "Stage ContextFree already started"},
        {"stop bound with only free", [&] { holder.stop(Stage::ContextBound); }, "Stage ContextBound not started"},
        {"start free under bound",
         [&] {
             holder.start(Stage::ContextBound);
             holder.start(Stage::ContextFree);
         },
         "Stage ContextFree already started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const krel::runtime_exception& e) {
            EXPECT_EQ(sdk_test::messageOf(e), c.message);
        }
    }
    EXPECT_EQ(std::string(Rurezizer::Modules::stageName(static_cast<Stage>(7)).data()), "Unknown");
}

TEST(StagingServiceHolder, MoreDerivedModuleReplacesAServiceWithoutError) {
    ScriptedRegistrar derived(ScriptedSlots{
        .contextFree = [](krel::service_collection& b) { addService<Shared>(b, "derived"); },
    });
    ScriptedRegistrar base(ScriptedSlots{
        .contextFree = [](krel::service_collection& b) { addService<Shared>(b, "base"); },
        .platformContextFree = [](krel::service_collection& b) { addService<Free>(b, "base platform"); },
    });
    StagingServiceHolder holder(krel::array<Rurezizer::Modules::ServiceRegistrar*>{&derived, &base});
    holder.start(Stage::ContextFree);
    EXPECT_EQ(labelOf<Shared>(holder), "derived");
    EXPECT_EQ(labelOf<Free>(holder), "base platform");
}

TEST(StagingServiceHolder, PlatformSlotRegistersBeforeTheSharedOne) {
    ScriptedRegistrar registrar(ScriptedSlots{
        .contextBound = [](krel::service_collection& b) { addService<Bound>(b, "shared"); },
        .contextFree = [](krel::service_collection& b) { addService<Free>(b, "shared"); },
        .platformContextFree = [](krel::service_collection& b) { addService<Free>(b, "platform"); },
        .platformContextBound = [](krel::service_collection& b) { addService<Bound>(b, "platform"); },
    });
    StagingServiceHolder holder(krel::array<Rurezizer::Modules::ServiceRegistrar*>{&registrar});
    holder.start(Stage::ContextBound);
    EXPECT_EQ(labelOf<Free>(holder), "platform");
    EXPECT_EQ(labelOf<Bound>(holder), "platform");
}

TEST(StagingServiceHolder, FailedStartsCarryTheirStepAndLeaveLowerStagesRunning) {
    struct Case {
        const char* label;
        ScriptedSlots slots;
        strings notes;
    };
    const Case cases[] = {
        {"bound answers for a free interface",
         ScriptedSlots{
             .contextBound = [](krel::service_collection& b) { addService<Free>(b, "again"); },
             .contextFree = [](krel::service_collection& b) { addService<Free>(b, "free"); },
         },
         {"Creating locator for ContextBound", "Starting stage ContextBound"}},
        {"registrar throws",
         ScriptedSlots{
             .contextBound = [](krel::service_collection&) { krel::throw_general_exception("broken", KREL_LOCATION); },
         },
         {"Registering bundles for ContextBound", "Starting stage ContextBound"}},
        {"missing dependency",
         ScriptedSlots{
             .contextBound =
                 [](krel::service_collection& b) {
                     struct Needy final : Bound, krel::service_base {
                         explicit Needy(std::string) {}
                         void acquire_dependencies(const krel::service_resolver* r) override {
                             (void)r->resolve<Shared>();
                         }
                     };
                     addService<Bound, Needy>(b, "needy");
                 },
         },
         {"Acquiring dependencies for ContextBound", "Starting stage ContextBound"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedRegistrar registrar(c.slots);
        StagingServiceHolder holder(krel::array<Rurezizer::Modules::ServiceRegistrar*>{&registrar});
        try {
            holder.start(Stage::ContextBound);
            ADD_FAILURE() << "started";
        } catch (const krel::exception& e) {
            strings notes = notesOf(e);
            // The locator's own notes come first; the holder's are the last ones.
            ASSERT_GE(notes.size(), c.notes.size());
            notes.erase(notes.begin(), notes.end() - static_cast<std::ptrdiff_t>(c.notes.size()));
            EXPECT_EQ(notes, c.notes);
        }
        EXPECT_TRUE(holder.isStarted(Stage::ContextFree));
        EXPECT_FALSE(holder.isStarted(Stage::ContextBound));
        ASSERT_TRUE(holder.currentLocator());
    }
}

TEST(StagingServiceHolder, ChainedLocatorRefusalNamesTheService) {
    ScriptedRegistrar registrar(ScriptedSlots{
        .contextBound = [](krel::service_collection& b) { addService<Free>(b, "again"); },
        .contextFree = [](krel::service_collection& b) { addService<Free>(b, "free"); },
    });
    StagingServiceHolder holder(krel::array<Rurezizer::Modules::ServiceRegistrar*>{&registrar});
    try {
        holder.start(Stage::ContextBound);
        ADD_FAILURE() << "started";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(sdk_test::messageOf(e),
                  "Service sdk_test::Service<staging_test::Free> already registered to a chained locator");
    }
}

} // namespace staging_test
