// A script context: one Lua 5.3 interpreter for running a script delivered from outside (a
// provisioning source's external-provisioning script, the automatic-call script).
//
// Scripts are hostile input. A context therefore opens only the base library (without dofile and
// loadfile; load and the context's own chunks take text only, never precompiled "\27Lua" chunks),
// table, string (without dump) and math, and setmetatable refuses finalizers (__gc, which Lua runs
// with hooks off): no package, debug, io, os, coroutine or utf8. Every context runs under limits
// (ScriptLimits) that count over its whole life, all chunks together: a budget of VM instructions
// (every function call, C functions included, counts as one), a memory budget enforced by the
// interpreter's allocator, and a time limit read from a clock that tests inject. The library loops
// that no instruction count sees are bounded before they start: a string search or pattern whose
// steps over its subject could exceed what is left of the budget is refused, table.move's range and
// every element table.insert and table.remove shift are charged, and string.rep of empty texts
// returns at once. Exceeding a limit is an ordinary Lua error: the chunk fails and the failure is
// logged like any other. A limit once passed stays passed: every later instruction, call and growing
// allocation of the context raises again at once, so pcall, load or a message handler of xpcall
// (which is not called any more) cannot carry a script on past it, and every later chunk fails too.
//
// Globals a script sees, besides the libraries: appInfo {buildNumber, buildCommitId, appId}, log(text)
// (an Info entry "LUA: <text>\n"), prefKeys.getStringValue(name) (the preference key's current text;
// "incorrect argument\n" for a name that is neither string nor number, "key <name> not found\n" for a
// name no key has; without a key ring every name is not found).
//
// Errors: nothing here throws for what a script does. A state that cannot be made (the memory budget
// too small for the libraries) leaves the context unusable: every operation then fails.
//
// Thread: one thread at a time; a context is made and destroyed within one operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "krel_json2.h"
#include "krel_noncopyable.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

struct lua_State;

namespace krel::time {
class clock_source;
}

namespace PreferenceKeys {
class KeyRing;
}

namespace Rurezizer::Mergeable {
class MergedTree;
}

namespace Rurezizer::Lua {

// The ceilings a context runs under. The defaults leave a provisioning script far more than it needs
// (it reads and writes a few dozen account fields) while a runaway one ends within a second.
struct ScriptLimits {
    // VM instructions over the context's life.
    std::int64_t maxInstructions = 10'000'000;
    // Bytes the interpreter may hold at once, its own tables and the libraries included.
    std::size_t maxMemoryBytes = 8u * 1024u * 1024u;
    // Monotonic milliseconds from the context's creation.
    std::int64_t maxDurationMs = 1000;
    // The clock the duration is read from; null: the process's clock (krel::time::current_clock()).
    krel::time::clock_source* clock = nullptr;
};

// The program's facts published as the global appInfo.
struct AppInfo {
    std::uint32_t buildNumber = 0;
    krel::string buildCommitId;
    krel::string appId;
};

class LuaContext : krel::noncopyable {
public:
    // Creates the state, opens the libraries and sets appInfo, log and prefKeys. `keys` (not owned,
    // may be null) answers prefKeys.getStringValue and must outlive the context.
    LuaContext(const AppInfo& appInfo, ::PreferenceKeys::KeyRing* keys, const ScriptLimits& limits = ScriptLimits());
    ~LuaContext();

    // The state exists and its globals are set.
    bool usable() const noexcept { return _state != nullptr; }

    // Loads the text as a chunk and calls it with no arguments, all its results left on the stack.
    // On failure (a syntax error, a binary chunk, a run-time error, a limit) the message is logged as
    // "LUA: <message>\n", copied into `error` when given, popped, and the answer is false.
    bool runChunk(krel::string_ref text, krel::string* error = nullptr);

    // The global account: field name -> {value = text, priority = its "priority" attribute or ""}, one
    // entry per child of the tree's root. False when the interpreter refused (the memory budget).
    bool setAccountGlobal(const Mergeable::MergedTree& account);
    // The global params: the JSON value converted (null -> nil, arrays -> tables keyed 1..n, objects ->
    // tables keyed by member name). False when the interpreter refused.
    bool setParamsGlobal(const krel::json2::object& params);

    // The value on top of the stack (what extProv returned) as a new account tree merged with the
    // source "extProv": each key (a string or number, as text) names a field, its table's "value" and
    // "priority" (strings or numbers; absent ones read as empty) give the field's text and priority
    // attribute; a field named twice keeps the last. Null, with a logged error, when the value is not
    // such a table of tables, or a field name is not an XML name of ASCII letters, digits, "_", "-" and
    // "." (not starting with a digit, "-" or "."), or a text carries control characters XML cannot hold.
    // The value is popped in every case.
    krel::auto_ptr<Mergeable::MergedTree> readAccountResult();

    // Drops whatever the chunks run so far left on the stack.
    void clearStack() noexcept;

protected:
    // For the contexts built on this one (their own globals); null when not usable.
    lua_State* state() const noexcept { return _state; }

    // Runs `body` in protected mode, so that a memory error while building globals is an error and
    // not a panic. False (logged) when it raised.
    bool protectedCall(void (*body)(lua_State*, void*), void* data);

public:
    // The limits and their running counts, which the interpreter's allocator and hook reach through
    // the state; defined with the body.
    struct Budget;

private:
    krel::auto_ptr<Budget> _budget;
    lua_State* _state = nullptr;
};

} // namespace Rurezizer::Lua
