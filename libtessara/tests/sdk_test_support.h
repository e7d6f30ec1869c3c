#pragma once

// Helpers of the SDK spine's tests: texts of the core library's types, exception notes, scripted
// modules and services, and a fresh process for the tests of process-wide state.

#include "krel_exception.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Modules/Module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace sdk_test {

inline std::string text(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Appends instead of operator+, which g++ 12 flags with a false -Wrestrict at -O3.
inline std::string joined(std::string head, const std::string& tail) {
    head.append(tail);
    return head;
}

inline std::string messageOf(const krel::exception& e) {
    krel::string out;
    e.message(out);
    return text(out);
}

// The message of the E that f raises, "" when it raises none; any other exception leaves the test.
template <class E = krel::exception, class F> std::string raised(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return messageOf(e);
    }
    return {};
}

inline std::vector<std::string> notesOf(const krel::exception& e) {
    std::vector<std::string> out;
    for (const krel::string& note : e.context_texts())
        out.push_back(text(note));
    return out;
}

// A registrar whose four slots run the given functions (an empty one adds nothing).
struct ScriptedSlots {
    using Slot = std::function<void(krel::service_collection&)>;
    Slot contextBound = {};
    Slot contextFree = {};
    Slot platformContextFree = {};
    Slot platformContextBound = {};
};

class ScriptedRegistrar final : public Rurezizer::Modules::ServiceRegistrar {
public:
    explicit ScriptedRegistrar(const ScriptedSlots& slots) : _slots(slots) {}
    void registerContextBoundServices(krel::service_collection& b) override { run(_slots.contextBound, b); }
    void registerContextFreeServices(krel::service_collection& b) override { run(_slots.contextFree, b); }
    void registerPlatformContextFreeServices(krel::service_collection& b) override {
        run(_slots.platformContextFree, b);
    }
    void registerPlatformContextBoundServices(krel::service_collection& b) override {
        run(_slots.platformContextBound, b);
    }

private:
    static void run(const ScriptedSlots::Slot& slot, krel::service_collection& b) {
        if (slot)
            slot(b);
    }
    ScriptedSlots _slots;
};

// Module types by number, so that a test can make several distinct ones; each reads its slots from
// a per-type static the test fills.
template <int N> class ScriptedModule final : public Rurezizer::Modules::Module {
public:
    static inline ScriptedSlots slots;
    static inline const char* moduleName = "scripted";
    static inline bool returnsNoRegistrar = false;

    krel::array_const_ref<char> name() const override { return moduleName; }
    krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar> createServiceRegistrar() const override {
        if (returnsNoRegistrar)
            return {};
        return krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar>(new ScriptedRegistrar(slots));
    }
};

// A service answering for Interface, made by a factory that records its constructions.
template <class Interface> class Service : public Interface, public krel::service_base {
public:
    explicit Service(std::string label) : label(std::move(label)) {}
    std::string label;
};

template <class Interface, class Impl = Service<Interface>>
void addService(krel::service_collection& bundle, std::string label, int* made = nullptr) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>([label, made] {
        if (made)
            ++*made;
        return krel::shared_ptr<krel::service_base>(krel::make_shared<Impl>(label));
    }));
}

// Runs `body` in a child made by fork, so that the test sees process-wide state (the registry, the
// singleton holder, the instance caches) as a fresh process has it. The child's assertion failures
// are printed there and reported here through its exit status. `body` may also end the child
// itself (with the status the test expects).
inline int exitStatusOfFreshProcess(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        try {
            body();
        } catch (const krel::exception& e) {
            std::fprintf(stderr, "child failed: %s\n", text(e.to_string()).c_str());
            std::fflush(nullptr);
            _exit(3);
        } catch (...) {
            std::fprintf(stderr, "child failed with an unknown exception\n");
            std::fflush(nullptr);
            _exit(3);
        }
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void inFreshProcess(const std::function<void()>& body) {
    EXPECT_EQ(exitStatusOfFreshProcess(body), 0);
}

} // namespace sdk_test
