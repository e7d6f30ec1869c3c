#include "shared/Lua/LuaContext.h"

// The interpreter is the C++ build of Lua 5.3 (liblua5.3-c++): its headers are included without
// extern "C", and a Lua error is a C++ exception that unwinds our callbacks' frames.
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <unordered_map>

#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_time.h"
#include "krel_xml_tree.h"

#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyRing.h"

namespace Rurezizer::Lua {

struct LuaContext::Budget {
    ScriptLimits limits;
    krel::time::clock_source* clock = nullptr;
    std::int64_t startNs = 0;
    std::int64_t instructions = 0;
    std::int64_t callsSinceClock = 0;
    std::size_t inUse = 0;
    std::int32_t logged = 0;
    // The first limit that fired (its message), never cleared: from then on every instruction, call
    // and growing allocation of the context fails again at once, so that neither pcall, nor a message
    // handler (which Lua runs with hooks off when the error came from the hook), nor load can carry
    // the script on past it.
    const char* spent = nullptr;
    // The last growing allocation refused. Lua answers a refusal with a full collection and then asks
    // for the same block once more: only when that retry is refused too, or when no retry follows (the
    // auxiliary library's buffers give up at once), is the refusal the script's failure.
    struct Refusal {
        bool pending = false;
        void* ptr = nullptr;
        std::size_t osize = 0;
        std::size_t nsize = 0;
    } refusal;
    ::PreferenceKeys::KeyRing* keys = nullptr;
};

namespace {

using Budget = LuaContext::Budget;

// The hook runs every this many VM instructions; calls are counted one by one (see countHook).
constexpr int hookPeriod = 1000;
// Calls between two readings of the clock when only calls drive the hook: a C function may work on
// megabytes per call (upper on a long text), so the clock is read often enough to keep the time limit.
constexpr std::int64_t callsPerClockReading = 128;
// A script must not fill the log: texts are cut here, and a context logs this many lines at most.
constexpr std::size_t maxLoggedBytes = 4096;
constexpr std::int32_t maxLoggedLines = 200;
// JSON nesting the params conversion follows; deeper values are refused rather than risking the stack.
constexpr int maxParamsDepth = 200;

// The limits' messages, anchored in the registry under their own addresses when the state is opened,
// so that raising one again once the context is spent allocates nothing.
constexpr char instructionLimit[] = "instruction limit exceeded";
constexpr char timeLimit[] = "time limit exceeded";
// Lua's own message for a failed allocation, which it keeps alive itself.
constexpr char memoryLimit[] = "not enough memory";

Budget& budgetOf(lua_State* L) {
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return *static_cast<Budget*>(ud);
}

// The wrapped library function, run in the wrapper's own frame: its arguments are already where it
// looks for them, and no second call (nor its hook) is paid. None of the wrapped functions reads
// upvalues of its own.
int callOriginal(lua_State* L) {
    return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

// The allocator enforces the memory budget: a request that would pass it fails, which Lua turns into
// its "not enough memory" error. Shrinking and freeing never fail.
void* budgetedAlloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
    Budget& b = *static_cast<Budget*>(ud);
    const std::size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        b.inUse -= old;
        return nullptr;
    }
    if (nsize > old) {
        bool retry = false;
        if (b.refusal.pending) {
            b.refusal.pending = false;
            retry = ptr == b.refusal.ptr && osize == b.refusal.osize && nsize == b.refusal.nsize;
            if (!retry && !b.spent)
                b.spent = memoryLimit;
        }
        if (b.spent || nsize - old > b.limits.maxMemoryBytes - b.inUse) {
            if (retry && !b.spent)
                b.spent = memoryLimit;
            else if (!b.spent)
                b.refusal = Budget::Refusal{true, ptr, osize, nsize};
            return nullptr;
        }
    }
    void* grown = std::realloc(ptr, nsize);
    if (!grown)
        return nullptr;
    b.inUse = b.inUse - old + nsize;
    return grown;
}

void countHook(lua_State* L, lua_Debug* event);

// The limit that spent the context, or null. A refusal still waiting for its retry when anything but
// the allocator asks was final: no Lua code runs between a refusal and its retry.
const char* spentLimit(Budget& b) noexcept {
    if (b.refusal.pending && !b.spent)
        b.spent = memoryLimit;
    b.refusal.pending = false;
    return b.spent;
}

// After the first limit the hook runs before every instruction.
void rearmHook(lua_State* L) {
    lua_sethook(L, countHook, LUA_MASKCOUNT | LUA_MASKCALL, 1);
}

// The spent context's error again: its anchored message, without a position (which would allocate).
[[noreturn]] void raiseSpent(lua_State* L, Budget& b) {
    rearmHook(L);
    lua_rawgetp(L, LUA_REGISTRYINDEX, b.spent);
    lua_error(L);
    std::abort(); // lua_error does not return
}

// The first time a limit is passed: the error with the script's position, built before the context
// is marked spent (once spent, the allocator refuses the message's text).
[[noreturn]] void exceeded(lua_State* L, Budget& b, const char* limit) {
    if (spentLimit(b))
        raiseSpent(L, b);
    luaL_where(L, 1);
    lua_rawgetp(L, LUA_REGISTRYINDEX, limit);
    lua_concat(L, 2);
    b.spent = limit;
    rearmHook(L);
    lua_error(L);
    std::abort();
}

void checkTime(lua_State* L, Budget& b) {
    const std::int64_t elapsedNs = b.clock->monotonic_ns() - b.startNs;
    if (elapsedNs / 1'000'000 >= b.limits.maxDurationMs)
        exceeded(L, b, timeLimit);
}

// Instructions are counted in blocks by the count event. C functions run no instructions, so a loop
// inside the libraries that calls back (a metamethod that is itself a C function, as in
// table.move with __newindex = rawequal) would never be stopped by the count alone: every call is
// charged as an instruction too.
void countHook(lua_State* L, lua_Debug* event) {
    Budget& b = budgetOf(L);
    if (spentLimit(b))
        raiseSpent(L, b);
    if (event->event == LUA_HOOKCOUNT) {
        b.instructions += hookPeriod;
    } else {
        b.instructions += 1;
        if (++b.callsSinceClock < callsPerClockReading && b.instructions <= b.limits.maxInstructions)
            return;
    }
    b.callsSinceClock = 0;
    if (b.instructions > b.limits.maxInstructions)
        exceeded(L, b, instructionLimit);
    checkTime(L, b);
}

void logScriptText(const char* text, std::size_t size) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        const bool cut = size > maxLoggedBytes;
        const krel::string_ref shown(text, static_cast<std::int32_t>(cut ? maxLoggedBytes : size));
        s.message("LUA: %{}%{}\n", shown, cut ? krel::string_ref("...") : krel::string_ref());
    }
}

// The script's own lines, counted against the context's allowance (the errors of the context itself
// are always logged).
void logScriptLine(lua_State* L, const char* text, std::size_t size) {
    Budget& b = budgetOf(L);
    if (b.logged > maxLoggedLines)
        return;
    if (++b.logged > maxLoggedLines) {
        static const char dropped[] = "further lines of this script are not logged";
        logScriptText(dropped, sizeof dropped - 1);
        return;
    }
    logScriptText(text, size);
}

int scriptLog(lua_State* L) {
    std::size_t size = 0;
    const char* text = luaL_tolstring(L, 1, &size);
    logScriptLine(L, text, size);
    return 0;
}

// print goes to the log as well, its arguments separated by tabs as print separates them: the
// process's standard output is no place for what a provisioning source chooses to write.
int scriptPrint(lua_State* L) {
    const int n = lua_gettop(L);
    luaL_Buffer line;
    luaL_buffinit(L, &line);
    for (int i = 1; i <= n; ++i) {
        if (i > 1)
            luaL_addchar(&line, '\t');
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&line);
    }
    luaL_pushresult(&line);
    std::size_t size = 0;
    const char* text = lua_tolstring(L, -1, &size);
    logScriptLine(L, text, size);
    return 0;
}

// The name is the last argument, so that prefKeys.getStringValue(name) and
// prefKeys:getStringValue(name) both work.
int prefKeysGetStringValue(lua_State* L) {
    const int top = lua_gettop(L);
    const int type = top > 0 ? lua_type(L, top) : LUA_TNONE;
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return luaL_error(L, "incorrect argument\n");
    std::size_t size = 0;
    const char* name = lua_tolstring(L, top, &size);
    Budget& b = budgetOf(L);
    bool found = false;
    bool failed = false;
    krel::string value;
    try {
        if (b.keys) {
            if (::PreferenceKeys::BasicKey* key = b.keys->findKey(krel::string_ref(name, static_cast<std::int32_t>(size)))) {
                value = key->getStringValue();
                found = true;
            }
        }
    } catch (const krel::exception&) {
        failed = true;
    } catch (const std::exception&) {
        failed = true;
    }
    // Raised outside the handlers: a Lua error is itself an exception.
    if (failed)
        return luaL_error(L, "key %s not readable\n", name);
    if (!found)
        return luaL_error(L, "key %s not found\n", name);
    lua_pushlstring(L, value.data(), static_cast<std::size_t>(value.size()));
    return 1;
}

// load, restricted to text chunks whatever mode the script asks for; the optional environment
// argument stays absent when it was not given (an explicit nil means "no environment" to load).
int textOnlyLoad(lua_State* L) {
    const int given = lua_gettop(L);
    if (given > 4)
        lua_settop(L, 4);
    else if (given < 3)
        lua_settop(L, 3);
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    return callOriginal(L);
}

void chargeInstructions(lua_State* L, lua_Integer steps) {
    Budget& b = budgetOf(L);
    if (steps > b.limits.maxInstructions - b.instructions)
        exceeded(L, b, instructionLimit);
    if (steps > 0)
        b.instructions += steps;
}


// table.move, insert and remove loop in C over a range the script chooses (move's bounds, the
// length a __len metamethod claims); storing nil where nothing was costs no memory, so
// table.move({}, 1, 1 << 40, 1, {}) would run for hours unseen by the hook. move's range is charged
// to the instruction budget before the loop starts (its bounds are plain integers, read the same way
// by the library); insert and remove are our own, charging every shifted element, because a __len
// may answer differently each time it is asked.
int chargedMove(lua_State* L) {
    const lua_Integer first = luaL_checkinteger(L, 2);
    const lua_Integer last = luaL_checkinteger(L, 3);
    if (last >= first) {
        // In unsigned arithmetic: the span of mininteger..maxinteger does not fit a lua_Integer.
        const lua_Unsigned span = static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(first);
        chargeInstructions(L, span >= static_cast<lua_Unsigned>(LUA_MAXINTEGER) ? LUA_MAXINTEGER
                                                                                : static_cast<lua_Integer>(span + 1));
    }
    return callOriginal(L);
}

int chargedInsert(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    // The first free slot; a __len of maxinteger wraps as the library's own insert does, without
    // signed overflow.
    const lua_Integer end = static_cast<lua_Integer>(static_cast<lua_Unsigned>(luaL_len(L, 1)) + 1u);
    lua_Integer pos = end;
    switch (lua_gettop(L)) {
    case 2:
        break;
    case 3:
        pos = luaL_checkinteger(L, 2);
        luaL_argcheck(L, 1 <= pos && pos <= end, 2, "position out of bounds");
        for (lua_Integer i = end; i > pos; --i) {
            chargeInstructions(L, 1);
            lua_geti(L, 1, i - 1);
            lua_seti(L, 1, i);
        }
        break;
    default:
        return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_seti(L, 1, pos);
    return 0;
}

int chargedRemove(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const lua_Integer size = luaL_len(L, 1);
    lua_Integer pos = luaL_optinteger(L, 2, size);
    if (pos != size)
        luaL_argcheck(L, 1 <= pos && (size == LUA_MAXINTEGER || pos <= size + 1), 1, "position out of bounds");
    lua_geti(L, 1, pos);
    for (; pos < size; ++pos) {
        chargeInstructions(L, 1);
        lua_geti(L, 1, pos + 1);
        lua_seti(L, 1, pos);
    }
    lua_pushnil(L);
    lua_seti(L, 1, pos);
    return 1;
}

// A message handler runs with the hooks off when the error it handles was raised by the hook, so
// nothing would end a handler that loops: once the context is spent, the handler is not called and
// the error passes through as it is. Before that it runs under the hook like any other function.
int guardedMessageHandler(lua_State* L) {
    if (spentLimit(budgetOf(L))) {
        lua_settop(L, 1);
        return 1;
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

int guardedXpcall(lua_State* L) {
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, guardedMessageHandler, 1);
    lua_replace(L, 2);
    return callOriginal(L);
}

// Lua runs finalizers with the hooks switched off, so a __gc that never returns would never be
// stopped: metatables with __gc are refused. (A __gc added after setmetatable never runs: only the
// metatable given to setmetatable marks an object for finalization.)
int noFinalizerSetmetatable(lua_State* L) {
    if (lua_type(L, 2) == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        const bool finalizer = lua_rawget(L, 2) != LUA_TNIL;
        lua_pop(L, 1);
        if (finalizer)
            return luaL_error(L, "finalizers (__gc) are not allowed");
    }
    return callOriginal(L);
}

// string.rep of an empty text with an empty separator runs its copy loop n times without allocating,
// so neither the memory budget nor the instruction count would end string.rep("", 2^62).
int boundedRep(lua_State* L) {
    std::size_t length = 0;
    std::size_t separator = 0;
    luaL_checklstring(L, 1, &length);
    luaL_checkinteger(L, 2);
    luaL_optlstring(L, 3, "", &separator);
    if (length == 0 && separator == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    return callOriginal(L);
}

// An upper bound on the steps Lua's backtracking matcher may take for the pattern over a subject of
// n bytes: n + 1 start positions (one when anchored), times the pattern's length (every item of it
// may be compared at every position, as a plain search compares every byte), times n + 1 for every
// repetition ("*", "+", "-"), balance ("%b") and back-reference ("%1"), times 2 for every "?".
double patternSteps(const char* p, std::size_t size, std::size_t n) {
    const double positions = static_cast<double>(n) + 1;
    const char* const end = p + size;
    double steps = size > 0 ? static_cast<double>(size) : 1;
    if (p < end && *p == '^')
        ++p;
    else
        steps *= positions;
    while (p < end) {
        bool single = true; // a single-character class, which a quantifier may follow
        if (*p == '%' && p + 1 < end) {
            const char c = p[1];
            if (c == 'b') {
                steps *= positions;
                p += 4;
                single = false;
            } else if (c == 'f') {
                p += 2;
                if (p < end && *p == '[') {
                    ++p;
                    if (p < end && *p == '^')
                        ++p;
                    if (p < end)
                        ++p;
                    while (p < end && *p != ']')
                        p += (*p == '%' && p + 1 < end) ? 2 : 1;
                    ++p;
                }
                single = false;
            } else if (c >= '0' && c <= '9') {
                steps *= positions;
                p += 2;
                single = false;
            } else {
                p += 2;
            }
        } else if (*p == '[') {
            ++p;
            if (p < end && *p == '^')
                ++p;
            if (p < end)
                ++p; // a "]" first in the set is a member
            while (p < end && *p != ']')
                p += (*p == '%' && p + 1 < end) ? 2 : 1;
            ++p;
        } else if (*p == '(' || *p == ')') {
            ++p;
            single = false;
        } else {
            ++p;
        }
        if (single && p < end) {
            if (*p == '*' || *p == '+' || *p == '-') {
                steps *= positions;
                ++p;
            } else if (*p == '?') {
                steps *= 2;
                ++p;
            }
        }
    }
    return steps;
}

// find, match, gmatch and gsub run the matcher (or, for plain text, a byte search) in C, out of reach
// of the instruction count: a search that could take more steps than are left of the budget is refused
// before it runs.
int guardedPattern(lua_State* L) {
    const bool plainFind = lua_toboolean(L, lua_upvalueindex(2)) && lua_toboolean(L, 4);
    const int subjectType = lua_type(L, 1);
    const int patternType = lua_type(L, 2);
    if ((subjectType == LUA_TSTRING || subjectType == LUA_TNUMBER) &&
        (patternType == LUA_TSTRING || patternType == LUA_TNUMBER)) {
        std::size_t subject = 0;
        std::size_t pattern = 0;
        // Copies are converted, so that the arguments reach the library as the script gave them.
        lua_pushvalue(L, 1);
        lua_tolstring(L, -1, &subject);
        lua_pushvalue(L, 2);
        const char* p = lua_tolstring(L, -1, &pattern);
        // A plain search compares the pattern's bytes at every position, no more.
        const double steps = plainFind ? (static_cast<double>(subject) + 1) * static_cast<double>(pattern > 0 ? pattern : 1)
                                       : patternSteps(p, pattern, subject);
        lua_pop(L, 2);
        Budget& b = budgetOf(L);
        const double left = static_cast<double>(b.limits.maxInstructions - b.instructions);
        if (steps > left)
            return luaL_error(L, "pattern too complex for a subject of %d bytes", static_cast<int>(subject));
    }
    return callOriginal(L);
}

void wrapLibraryFunction(lua_State* L, const char* name, lua_CFunction wrapper, int extra) {
    lua_getfield(L, -1, name);
    if (extra >= 0) {
        lua_pushboolean(L, extra);
        lua_pushcclosure(L, wrapper, 2);
    } else {
        lua_pushcclosure(L, wrapper, 1);
    }
    lua_setfield(L, -2, name);
}

struct OpenData {
    const AppInfo* appInfo;
};

void openEnvironment(lua_State* L, void* data) {
    const AppInfo& app = *static_cast<OpenData*>(data)->appInfo;
    for (const char* limit : {instructionLimit, timeLimit, memoryLimit}) {
        lua_pushstring(L, limit);
        lua_rawsetp(L, LUA_REGISTRYINDEX, limit);
    }
    luaL_requiref(L, "_G", luaopen_base, 1);
    lua_pop(L, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    lua_pop(L, 1);
    luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
    lua_pop(L, 1);
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    lua_pop(L, 1);

    // File loading goes; load keeps its use for text and loses precompiled chunks.
    lua_pushnil(L);
    lua_setglobal(L, "dofile");
    lua_pushnil(L);
    lua_setglobal(L, "loadfile");
    lua_getglobal(L, "load");
    lua_pushcclosure(L, textOnlyLoad, 1);
    lua_setglobal(L, "load");
    lua_getglobal(L, "setmetatable");
    lua_pushcclosure(L, noFinalizerSetmetatable, 1);
    lua_setglobal(L, "setmetatable");
    lua_getglobal(L, "xpcall");
    lua_pushcclosure(L, guardedXpcall, 1);
    lua_setglobal(L, "xpcall");

    lua_getglobal(L, LUA_TABLIBNAME);
    wrapLibraryFunction(L, "move", chargedMove, -1);
    lua_pushcfunction(L, chargedInsert);
    lua_setfield(L, -2, "insert");
    lua_pushcfunction(L, chargedRemove);
    lua_setfield(L, -2, "remove");
    lua_pop(L, 1);

    lua_getglobal(L, LUA_STRLIBNAME);
    // A precompiled chunk could not be loaded anyway; dump has no other use here.
    lua_pushnil(L);
    lua_setfield(L, -2, "dump");
    wrapLibraryFunction(L, "rep", boundedRep, -1);
    wrapLibraryFunction(L, "find", guardedPattern, 1);
    wrapLibraryFunction(L, "match", guardedPattern, 0);
    wrapLibraryFunction(L, "gmatch", guardedPattern, 0);
    wrapLibraryFunction(L, "gsub", guardedPattern, 0);
    lua_pop(L, 1);

    lua_createtable(L, 0, 3);
    lua_pushinteger(L, static_cast<lua_Integer>(app.buildNumber));
    lua_setfield(L, -2, "buildNumber");
    lua_pushlstring(L, app.buildCommitId.data(), static_cast<std::size_t>(app.buildCommitId.size()));
    lua_setfield(L, -2, "buildCommitId");
    lua_pushlstring(L, app.appId.data(), static_cast<std::size_t>(app.appId.size()));
    lua_setfield(L, -2, "appId");
    lua_setglobal(L, "appInfo");

    lua_pushcfunction(L, scriptLog);
    lua_setglobal(L, "log");
    lua_pushcfunction(L, scriptPrint);
    lua_setglobal(L, "print");

    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, prefKeysGetStringValue);
    lua_setfield(L, -2, "getStringValue");
    lua_setglobal(L, "prefKeys");
}

struct Trampoline {
    void (*body)(lua_State*, void*);
    void* data;
};

int runTrampoline(lua_State* L) {
    auto* t = static_cast<Trampoline*>(lua_touserdata(L, 1));
    bool failed = false;
    try {
        t->body(L, t->data);
    } catch (const krel::exception&) {
        failed = true;
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed)
        return luaL_error(L, "internal error");
    return 0;
}

void logAndPopError(lua_State* L, krel::string* error) {
    std::size_t size = 0;
    const char* text = lua_tolstring(L, -1, &size);
    if (!text) {
        text = "(error object is not a string)";
        size = std::strlen(text);
    }
    logScriptText(text, size);
    if (error)
        *error = krel::string(krel::string_ref(text, static_cast<std::int32_t>(size)));
    lua_pop(L, 1);
}

// A spent context runs nothing more (loading a chunk alone would allocate): its limit is the answer,
// logged as a failing chunk's message is. True when spent.
bool refuseWhenSpent(Budget& b, krel::string* error) {
    const char* limit = spentLimit(b);
    if (!limit)
        return false;
    logScriptText(limit, std::strlen(limit));
    if (error)
        *error = krel::string(limit);
    return true;
}

void pushJson(lua_State* L, const krel::json2::object& value, int depth) {
    if (depth > maxParamsDepth)
        luaL_error(L, "params nested too deeply");
    luaL_checkstack(L, 3, "params nested too deeply");
    switch (value.kind()) {
    case krel::json2::object::null_tag:
        lua_pushnil(L);
        return;
    case krel::json2::object::bool_tag:
        lua_pushboolean(L, *value.get_if<bool>() ? 1 : 0);
        return;
    case krel::json2::object::int_tag:
        lua_pushinteger(L, static_cast<lua_Integer>(*value.get_if<std::int64_t>()));
        return;
    case krel::json2::object::double_tag:
        lua_pushnumber(L, static_cast<lua_Number>(*value.get_if<double>()));
        return;
    case krel::json2::object::string_tag: {
        const krel::stable_array<char>& text = *value.get_if<krel::stable_array<char>>();
        lua_pushlstring(L, text.data(), static_cast<std::size_t>(text.size()));
        return;
    }
    case krel::json2::object::array_tag: {
        const krel::array<krel::json2::object>& items = *value.get_if<krel::array<krel::json2::object>>();
        lua_createtable(L, items.size(), 0);
        lua_Integer index = 1;
        for (const krel::json2::object& item : items) {
            pushJson(L, item, depth + 1);
            lua_rawseti(L, -2, index++);
        }
        return;
    }
    case krel::json2::object::dict_tag: {
        const krel::json2::dictionary& members = *value.get_if<krel::json2::dictionary>();
        lua_createtable(L, 0, members.size());
        for (const auto& member : members) {
            lua_pushlstring(L, member.first.data(), static_cast<std::size_t>(member.first.size()));
            pushJson(L, member.second, depth + 1);
            lua_rawset(L, -3);
        }
        return;
    }
    }
    lua_pushnil(L);
}

// An XML name from the ASCII letters, digits, "_", "-" and ".", not starting with a digit, "-" or
// ".": the writers put names out unescaped, so anything else would change the settings document.
bool isFieldName(const char* name, std::size_t size) {
    if (size == 0)
        return false;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!letter && !(i > 0 && other))
            return false;
    }
    return true;
}

// XML 1.0 holds no C0 control character but tab, line feed and carriage return; a settings file that
// carried one (even as a character reference) would not read back.
bool isXmlText(const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

// The text of a field's "value" or "priority" (raw access: no metamethod of the script's runs here).
// Pushes nothing; answers the text, with an empty one for nil.
krel::stable_array<char> fieldPart(lua_State* L, int table, const char* part, const char* field) {
    lua_pushstring(L, part);
    lua_rawget(L, table);
    const int type = lua_type(L, -1);
    krel::stable_array<char> out;
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        if (!isXmlText(text, size))
            luaL_error(L, "extProv result: the %s of field %s holds a control character", part, field);
        out = krel::stable_array<char>(krel::string_ref(text, static_cast<std::int32_t>(size)));
    } else if (type != LUA_TNIL) {
        luaL_error(L, "extProv result: the %s of field %s is a %s", part, field, lua_typename(L, type));
    }
    lua_pop(L, 1);
    return out;
}

void readResult(lua_State* L, void* data) {
    krel::xml::tree& account = *static_cast<krel::xml::tree*>(data);
    constexpr int result = 2;
    if (!lua_istable(L, result))
        luaL_error(L, "extProv result is a %s, not a table", luaL_typename(L, result));
    const krel::stable_array<char> priorityName("priority");
    // The fields by name, so that a result of many fields is read in linear time. The views point
    // into the nodes' own names, which stay where they are while the tree grows.
    std::unordered_map<std::string_view, krel::xml::tree*> byName;
    lua_pushnil(L);
    while (lua_next(L, result) != 0) {
        // A copy of the key is converted, so that lua_next still sees the original.
        const int keyType = lua_type(L, -2);
        if (keyType != LUA_TSTRING && keyType != LUA_TNUMBER)
            luaL_error(L, "extProv result: a field name is a %s", lua_typename(L, keyType));
        lua_pushvalue(L, -2);
        std::size_t nameSize = 0;
        const char* name = lua_tolstring(L, -1, &nameSize);
        if (!isFieldName(name, nameSize))
            luaL_error(L, "extProv result: \"%s\" is not a field name", name);
        const int entry = lua_absindex(L, -2);
        if (!lua_istable(L, entry))
            luaL_error(L, "extProv result: field %s is a %s, not a table", name, luaL_typename(L, entry));
        krel::stable_array<char> value = fieldPart(L, entry, "value", name);
        krel::stable_array<char> priority = fieldPart(L, entry, "priority", name);
        const krel::string_ref fieldName(name, static_cast<std::int32_t>(nameSize));
        const auto found = byName.find(std::string_view(name, nameSize));
        krel::xml::tree* const field =
            found != byName.end() ? found->second : &account.add_node(krel::stable_array<char>(fieldName));
        if (found == byName.end())
            byName.emplace(std::string_view(field->name.data(), static_cast<std::size_t>(field->name.size())), field);
        krel::xml::tree& node = *field;
        node.data = std::move(value);
        if (!priority.empty())
            node.attributes.set(priorityName, std::move(priority));
        lua_pop(L, 2); // the name's copy and the value
    }
}

struct AccountData {
    const Mergeable::MergedTree* account;
};

void pushAccount(lua_State* L, void* data) {
    const krel::xml::tree& root = static_cast<AccountData*>(data)->account->root();
    lua_createtable(L, 0, root.nodes.size());
    for (const krel::xml::tree& field : root.nodes) {
        lua_pushlstring(L, field.name.data(), static_cast<std::size_t>(field.name.size()));
        lua_createtable(L, 0, 2);
        lua_pushlstring(L, field.data.data(), static_cast<std::size_t>(field.data.size()));
        lua_setfield(L, -2, "value");
        const krel::stable_array<char>& priority = field.attributes.value_of("priority");
        lua_pushlstring(L, priority.data(), static_cast<std::size_t>(priority.size()));
        lua_setfield(L, -2, "priority");
        lua_rawset(L, -3);
    }
    lua_setglobal(L, "account");
}

void pushParams(lua_State* L, void* data) {
    pushJson(L, *static_cast<const krel::json2::object*>(data), 0);
    lua_setglobal(L, "params");
}

} // namespace

LuaContext::LuaContext(const AppInfo& appInfo, ::PreferenceKeys::KeyRing* keys, const ScriptLimits& limits)
    : _budget(new Budget) {
    _budget->limits = limits;
    _budget->clock = limits.clock ? limits.clock : &krel::time::current_clock();
    _budget->startNs = _budget->clock->monotonic_ns();
    _budget->keys = keys;
    _state = lua_newstate(budgetedAlloc, _budget.get());
    if (!_state)
        return;
    lua_sethook(_state, countHook, LUA_MASKCOUNT | LUA_MASKCALL, hookPeriod);
    OpenData data{&appInfo};
    if (!protectedCall(openEnvironment, &data)) {
        lua_close(_state);
        _state = nullptr;
    }
}

LuaContext::~LuaContext() {
    // Finalizers a script left behind run here, still under the hook and the budget.
    if (_state)
        lua_close(_state);
}

bool LuaContext::protectedCall(void (*body)(lua_State*, void*), void* data) {
    if (!_state || refuseWhenSpent(*_budget, nullptr) || !lua_checkstack(_state, 2))
        return false;
    Trampoline trampoline{body, data};
    lua_pushcfunction(_state, runTrampoline);
    lua_pushlightuserdata(_state, &trampoline);
    if (lua_pcall(_state, 1, 0, 0) != LUA_OK) {
        logAndPopError(_state, nullptr);
        return false;
    }
    return true;
}

bool LuaContext::runChunk(krel::string_ref text, krel::string* error) {
    if (!_state) {
        if (error)
            *error = krel::string("no script context");
        return false;
    }
    if (refuseWhenSpent(*_budget, error))
        return false;
    // Text only: mode "t" refuses a precompiled chunk ("attempt to load a binary chunk").
    int status = luaL_loadbufferx(_state, text.data(), static_cast<std::size_t>(text.size()), "=script", "t");
    if (status == LUA_OK)
        status = lua_pcall(_state, 0, LUA_MULTRET, 0);
    if (status != LUA_OK) {
        logAndPopError(_state, error);
        return false;
    }
    return true;
}

bool LuaContext::setAccountGlobal(const Mergeable::MergedTree& account) {
    AccountData data{&account};
    return protectedCall(pushAccount, &data);
}

bool LuaContext::setParamsGlobal(const krel::json2::object& params) {
    return protectedCall(pushParams, const_cast<krel::json2::object*>(&params));
}

void LuaContext::clearStack() noexcept {
    if (_state)
        lua_settop(_state, 0);
}

krel::auto_ptr<Mergeable::MergedTree> LuaContext::readAccountResult() {
    if (!_state || lua_gettop(_state) < 1)
        return krel::auto_ptr<Mergeable::MergedTree>();
    if (refuseWhenSpent(*_budget, nullptr) || !lua_checkstack(_state, 2)) {
        lua_pop(_state, 1);
        return krel::auto_ptr<Mergeable::MergedTree>();
    }
    krel::xml::tree account(krel::stable_array<char>("account"));
    Trampoline trampoline{readResult, &account};
    // Function and data go below the result, which becomes the call's second argument.
    lua_pushcfunction(_state, runTrampoline);
    lua_insert(_state, -2);
    lua_pushlightuserdata(_state, &trampoline);
    lua_insert(_state, -2);
    if (lua_pcall(_state, 2, 0, 0) != LUA_OK) {
        logAndPopError(_state, nullptr);
        return krel::auto_ptr<Mergeable::MergedTree>();
    }
    return Mergeable::createMergedTree(account, Mergeable::Source{krel::stable_array<char>("extProv"), 20});
}

} // namespace Rurezizer::Lua
