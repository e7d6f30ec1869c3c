// Provisioning scripts: the sandbox and its limits, the account in and out, prefKeys, params, and the
// stock lua5.3 interpreter as the second opinion on what plain scripts compute.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "krel_json2.h"
#include "krel_time.h"
#include "krel_xml_tree.h"

#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"

#include "shared/Lua/Impl/LuaServiceImpl.h"
#include "shared/Lua/LuaContext.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/SdkServiceHolder.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"

namespace {

using Rurezizer::Lua::AppInfo;
using Rurezizer::Lua::LuaContext;
using Rurezizer::Lua::LuaServiceImpl;
using Rurezizer::Lua::ScriptLimits;
using Rurezizer::Mergeable::MergedTree;
using prefs_test::str;

// Between them the fields cover a given priority (host, 10), fields without one, an entity that
// parsing turns into a plain "&", and an empty element whose value scripts see as empty text.
constexpr const char* accountXml = "<account><username>alice</username>"
                                   "<host priority=\"10\">pbx.example.net</host>"
                                   "<displayName>Alice &amp; Co</displayName><port/></account>";

krel::auto_ptr<MergedTree> account(const char* xml = accountXml) {
    krel::xml::tree document;
    // EXPECT and not ASSERT, which needs a function returning void: a parse failure is recorded
    // and the conversion still runs.
    EXPECT_TRUE(document.parse(krel::string_ref(xml)));
    return Rurezizer::Mergeable::mergedTreeFromXml(document);
}

// For contexts built directly. evaluate() goes through the service, which finds its own facts, so
// these values do not show up in its results.
AppInfo appInfo() {
    AppInfo app;
    app.buildNumber = 7;
    app.buildCommitId = krel::string("0123abcd");
    app.appId = krel::string("softphone-test");
    return app;
}

// name=value|priority per field in name order; the stamped priority shows where the script gave none.
std::string fields(const MergedTree* tree) {
    // Keeps a refused result apart from an accepted account without fields, which gives the empty
    // string.
    if (!tree)
        return "NULL";
    // Lua does not define the order in which a table is traversed, so the nodes' order says
    // nothing; sorting by name makes the text comparable.
    std::map<std::string, std::string> sorted;
    for (const krel::xml::tree& node : tree->root().nodes)
        sorted[str(node.name)] = str(node.data) + "|" + str(node.attributes.value_of("priority"));
    std::string out;
    for (const auto& [name, rest] : sorted)
        out += name + "=" + rest + ";";
    return out;
}

// The account and the script in one seed, divided by a NUL byte. The '\0' is added as a char: as a
// string literal "\0" it would append nothing.
std::string seedOf(const std::string& script) {
    return std::string(accountXml) + '\0' + script;
}

// Runs a script the way provisioning does, with a new service and a newly parsed account per call,
// so no budget or global carries over. Each script is also recorded as a seed for the fuzz target.
// The returned tree belongs to the caller and is read after the service and the input are gone.
krel::auto_ptr<MergedTree> evaluate(const std::string& script, const ScriptLimits& limits = ScriptLimits()) {
    record_fuzz_seed("lua_extprov_fuzz", seedOf(script));
    LuaServiceImpl service(limits);
    const auto input = account();
    // The length is passed explicitly because a script may contain NUL bytes, as the binary chunk
    // below does.
    return service.evaluateExtProv(krel::string_ref(script.data(), static_cast<std::int32_t>(script.size())),
                                   *input);
}

TEST(LuaExtProv, ScriptChangesTheAccountFromItsOwnFieldsAndAppInfo) {
    // Must exist before the script runs, since the script's log line is looked up in it at the
    // end.
    prefs_test::KeptEntries log;
    const auto result = evaluate(R"lua(
        function extProv()
            log("provisioning " .. account.username.value)
            return {
                username = { value = string.upper(account.username.value) },
                host = { value = "sip." .. account.host.value, priority = account.host.priority },
                displayName = { value = account.displayName.value .. " (" .. appInfo.appId .. ")", priority = 30 },
                port = { value = #account.port.value + 5060 },
            }
        end)lua");
    ASSERT_TRUE(result);
    // port and username give no priority and are stamped 20; host hands on its own 10 and
    // displayName sets 30. The empty port has length 0, and 0 + 5060 stays an integer, hence
    // "5060" and not "5060.0".
    EXPECT_EQ(fields(result.get()),
              "displayName=Alice & Co ()|30;host=sip.pbx.example.net|10;port=5060|20;username=ALICE|20;");
    // (Without the runtime service the application id is empty.) The tree is the provisioning source's: every field carries "extProv".
    for (const krel::xml::tree& node : result->root().nodes)
        EXPECT_EQ(str(node.attributes.value_of("source")), "extProv") << str(node.name);
    EXPECT_EQ(log.withMessage("LUA: provisioning alice\n").size(), 1u);
}

// In Lua 2^53 is a float, and floats are written with 14 significant digits: 9007199254740992
// becomes 9.007199254741e+15. An empty priority counts as none given, so the field is stamped 20
// like the others. Backslashes are doubled in the bodies to leave the escape to Lua: '\\1' reaches
// the script as \1.
TEST(LuaExtProv, ResultShapes) {
    struct Case {
        const char* name;
        const char* body; // the body of extProv
        // What fields() gives. One bad field refuses the whole account, as the integer key does
        // with a well-formed x7 beside it, so "NULL" never stands for a partial result.
        const char* expect;
    } cases[] = {
        {"no value reads as empty text", "return { a = {} }", "a=|20;"},
        {"empty priority leaves no attribute", "return { a = { value = 'x', priority = '' } }", "a=x|20;"},
        {"numbers are their Lua texts", "return { a = { value = 42 }, b = { value = 1.5 }, c = { value = 2^53 } }",
         "a=42|20;b=1.5|20;c=9.007199254741e+15|20;"},
        // A number's text is no element name: <7> would leave a settings file that does not read back.
        {"integer keys", "return { [7] = { value = 'seven' }, x7 = { value = 1 } }", "NULL"},
        {"names of letters, digits, '_', '-' and '.'", "return { ['_a.b-7'] = { value = 1 } }", "_a.b-7=1|20;"},
        {"the empty table is an empty account", "return {}", ""},
        {"markup in values stays text", "return { a = { value = '<b>&amp;</b>' } }", "a=<b>&amp;</b>|20;"},
        {"not a table", "return 'account'", "NULL"},
        {"nothing returned", "return", "NULL"},
        {"a field that is not a table", "return { a = 'x' }", "NULL"},
        {"a value of the wrong type", "return { a = { value = true } }", "NULL"},
        {"a priority of the wrong type", "return { a = { value = 'x', priority = {} } }", "NULL"},
        {"a key that is not text", "return { [true] = { value = 'x' } }", "NULL"},
        // The writers put element names out as they are: a name like this would rewrite the document.
        {"a name that is markup", "return { ['a><evil/'] = { value = 'x' } }", "NULL"},
        {"a name starting with a digit-like char", "return { ['-a'] = { value = 'x' } }", "NULL"},
        {"an empty name", "return { [''] = { value = 'x' } }", "NULL"},
        {"a control character XML cannot hold", "return { a = { value = 'x\\1y' } }", "NULL"},
        {"a NUL in a priority", "return { a = { value = 'x', priority = '1\\0' } }", "NULL"},
        {"metamethods are not consulted", "return { a = setmetatable({}, { __index = function() return 'm' end }) }",
         "a=|20;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = evaluate(std::string("function extProv() ") + c.body + " end");
        EXPECT_EQ(fields(result.get()), c.expect);
    }
}

// A result of many fields is read whole, in time that grows with their number and not its square.
TEST(LuaExtProv, AResultOfManyFieldsIsReadWhole) {
    constexpr int count = 40'000;
    ScriptLimits limits;
    // 64 MiB, set here so that the size of the table is not what ends the script.
    limits.maxMemoryBytes = 64u << 20;
    // Started before the context is made, so building the table, reading it and the checks below
    // all count.
    const auto started = std::chrono::steady_clock::now();
    LuaContext context(appInfo(), nullptr, limits);
    // The chunk returns the table itself, without extProv: readAccountResult reads whatever the
    // last chunk returned.
    const std::string script = "local r = {} for i = 1, " + std::to_string(count) +
                               " do r['f' .. i] = { value = 'v' .. i, priority = i % 7 } end return r";
    ASSERT_TRUE(context.runChunk(krel::string_ref(script.data(), static_cast<std::int32_t>(script.size()))));
    const auto tree = context.readAccountResult();
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->root().nodes.size(), count);
    int matching = 0;
    for (const krel::xml::tree& node : tree->root().nodes) {
        const std::string name = str(node.name);
        // Drops the leading "f": "f123" gives 123, from which the expected value and priority are
        // worked out.
        const int i = std::stoi(name.substr(1));
        // Adds 1 for a field that is right in both parts. Where i is a multiple of 7 the priority
        // is the number 0, which must arrive as "0" and not be taken for a missing one and stamped
        // 20.
        matching += str(node.data) == "v" + std::to_string(i) &&
                    str(node.attributes.value_of("priority")) == std::to_string(i % 7);
    }
    EXPECT_EQ(matching, count);
    // The script may use maxDurationMs by itself; the two seconds on top are for reading and
    // checking the fields.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(limits.maxDurationMs) + std::chrono::seconds(2));
}

// What the script's own chunk returns is not extProv's answer.
TEST(LuaExtProv, ChunkResultIsNotMistakenForExtProvResult) {
    // extProv returns nothing while the chunk returns a well-formed account: taking the wrong
    // result would give "a=chunk|20;".
    EXPECT_EQ(fields(evaluate("function extProv() end return { a = { value = 'chunk' } }").get()), "NULL");
    EXPECT_EQ(fields(evaluate("return 1").get()), "NULL"); // no extProv at all
    EXPECT_EQ(fields(evaluate("function extProv( syntax error").get()), "NULL");
}

TEST(LuaContextGlobals, AppInfoHasTheFieldsWithTheirTypes) {
    LuaContext context(appInfo(), nullptr);
    ASSERT_TRUE(context.usable());
    // math.type tells an integer from a float, which would also print as "7.0". The parts join
    // without a separator: "integer", "7", "0123abcd", "softphone-test". The commit id has to stay
    // text to keep its leading zero.
    ASSERT_TRUE(context.runChunk("return { x = { value = math.type(appInfo.buildNumber) .. appInfo.buildNumber .. "
                                 "appInfo.buildCommitId .. appInfo.appId } }"));
    EXPECT_EQ(fields(context.readAccountResult().get()), "x=integer70123abcdsoftphone-test|20;");
}

// What a script writes goes to the log, bounded: print too, never to the process's output.
TEST(LuaContextGlobals, LogAndPrintWriteBoundedLogLines) {
    prefs_test::KeptEntries log;
    LuaContext context(appInfo(), nullptr);
    // One chunk writes 1002 lines: one by print, one that is too long, and the thousand of the
    // loop.
    ASSERT_TRUE(context.runChunk("print('a', 1, nil, true) log(string.rep('x', 5000)) "
                                 "for i = 1, 1000 do log('line ' .. i) end"));
    EXPECT_EQ(log.withMessage("LUA: a\t1\tnil\ttrue\n").size(), 1u);
    // A line of 5000 characters is cut to its first 4096 and marked with dots.
    EXPECT_EQ(log.withMessage("LUA: " + std::string(4096, 'x') + "...\n").size(), 1u);
    EXPECT_EQ(log.withMessage("LUA: line 198\n").size(), 1u);
    EXPECT_TRUE(log.withMessage("LUA: line 199\n").empty());
    EXPECT_EQ(log.withMessage("LUA: further lines of this script are not logged\n").size(), 1u);
    // The context's own errors are still logged.
    krel::string error;
    // Level 0 makes Lua leave out the position, so the message is exactly "late".
    EXPECT_FALSE(context.runChunk("error('late', 0)", &error));
    EXPECT_EQ(log.withMessage("LUA: late\n").size(), 1u);
}

// Called with a colon, the function gets prefKeys itself as an extra first argument, and both
// forms must find the same key. A number is looked up by its text, so 42 is "not found" and not an
// incorrect argument. Called straight from pcall there is no script line to name, and the
// "script:1: " prefix is missing.
TEST(LuaContextGlobals, PrefKeysReadsTheRing) {
    prefs_test::MemoryContainer ring;
    ::PreferenceKeys::Key<krel::string> server(ring, "sipServer", krel::string("default.example"));
    // A stored value wins over the key's default; reading "default.example" would mean the
    // container was not asked.
    ring.stored["sipServer"] = "pbx.example.net";
    struct Case {
        const char* expression;
        const char* value; // what it gives, or null when it raises
        const char* error;
    } cases[] = {
        {"prefKeys.getStringValue('sipServer')", "pbx.example.net", nullptr},
        {"prefKeys:getStringValue('sipServer')", "pbx.example.net", nullptr},
        {"prefKeys.getStringValue(42)", nullptr, "script:1: key 42 not found\n"},
        {"prefKeys.getStringValue({})", nullptr, "script:1: incorrect argument\n"},
        {"prefKeys.getStringValue()", nullptr, "script:1: incorrect argument\n"},
        {"prefKeys.getStringValue('SIPSERVER')", nullptr, "script:1: key SIPSERVER not found\n"},
        // An ordinary Lua error: the script may catch it.
        {"select(2, pcall(prefKeys.getStringValue, 'nope'))", "key nope not found\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        prefs_test::KeptEntries log;
        // A new context for each case, so that neither a spent limit nor a global reaches the next
        // one.
        LuaContext context(appInfo(), &ring);
        krel::string error;
        const std::string script = std::string("return { v = { value = ") + c.expression + " } }";
        const bool ran = context.runChunk(krel::string_ref(script.data(), static_cast<std::int32_t>(script.size())), &error);
        if (c.value) {
            ASSERT_TRUE(ran) << str(error);
            EXPECT_EQ(fields(context.readAccountResult().get()), std::string("v=") + c.value + "|20;");
        } else {
            EXPECT_FALSE(ran);
            EXPECT_EQ(str(error), c.error);
            // The error text already ends in a line break and the log adds its own, so the entry
            // ends in two.
            EXPECT_EQ(log.withMessage(std::string("LUA: ") + c.error + "\n").size(), 1u);
        }
    }
    // Without a ring every name is unknown.
    LuaContext context(appInfo(), nullptr);
    krel::string error;
    EXPECT_FALSE(context.runChunk("return prefKeys.getStringValue('sipServer')", &error));
    EXPECT_EQ(str(error), "script:1: key sipServer not found\n");
}

TEST(LuaContextGlobals, ParamsConvertJsonKindByKind) {
    krel::json2::object params;
    ASSERT_TRUE(krel::json2::object::parse(
        params, krel::string_ref(R"({"n":null,"t":true,"i":-3,"d":2.5,"s":"x\u00e9","a":[1,"two",[3]],"o":{"k":"v"}})")));
    LuaContext context(appInfo(), nullptr);
    ASSERT_TRUE(context.setParamsGlobal(params));
    ASSERT_TRUE(context.runChunk(R"(
        local p = params
        local a = p.a
        return { r = { value = table.concat({
            tostring(p.n), tostring(p.t), math.type(p.i), p.i, math.type(p.d), p.d, p.s,
            #a, a[1], a[2], a[3][1], p.o.k }, ",") } })"));
    // null becomes nil, which needs tostring because table.concat refuses nil. -3 stays an integer
    // and 2.5 is a float. Arrays count from 1, so #a is 3 and the inner [3] is read as a[3][1].
    EXPECT_EQ(fields(context.readAccountResult().get()), "r=nil,true,integer,-3,float,2.5,x\xc3\xa9,3,1,two,3,v|20;");
}

// A context whose clock moves a millisecond at every reading: time passes only as the script runs.
class SteppingClock final : public krel::time::clock_source {
public:
    std::int64_t realtime_us() noexcept override { return 0; }
    // fetch_add returns the value before the addition: the readings are 0, 1'000'000, 2'000'000 ns
    // and so on.
    std::int64_t monotonic_ns() noexcept override { return _ns.fetch_add(1'000'000); }

private:
    std::atomic<std::int64_t> _ns{0};
};

// Every way out of the sandbox, and every way of running past its limits, is an ordinary error: the
// chunk fails, the message is logged and the evaluation answers null.
TEST(LuaSandbox, EscapesAndRunawaysAreLoggedErrors) {
    // A library that is not there leaves its name nil, and Lua's own error for using a nil value
    // names the variable, as in global 'os'. The expected parts rely on that, so they also show
    // that the script failed at the name it was meant to fail at.
    struct Case {
        const char* name;
        // A std::string because the binary chunk has a NUL in it; its length of 12 is given
        // explicitly there.
        std::string script;
        // Two are listed where either limit may be reached first: deep recursion uses up both
        // stack and memory.
        std::vector<const char*> errors; // one of them, as a part of the message
    } cases[] = {
        {"package.loadlib", R"(return package.loadlib("liblua5.3.so.0", "luaopen_os")().execute("id"))",
         {"global 'package'"}},
        {"require", "return require('os').execute('id')", {"global 'require'"}},
        {"binary chunk", std::string("\x1bLuaS\0\x19\x93\r\n\x1a\n", 12), {"attempt to load a binary chunk"}},
        {"binary chunk through load",
         "local f, e = load(string.char(27) .. 'LuaS', 'x', 'b') assert(f, e)", {"attempt to load a binary chunk"}},
        {"debug", "return debug.getregistry()", {"global 'debug'"}},
        {"io", "return io.open('/etc/passwd'):read('a')", {"global 'io'"}},
        {"os", "return os.execute('id')", {"global 'os'"}},
        {"dofile", "return dofile('/etc/passwd')", {"global 'dofile'"}},
        {"loadfile", "return loadfile('/etc/passwd')", {"global 'loadfile'"}},
        {"coroutine", "return coroutine.create(print)", {"global 'coroutine'"}},
        {"string.dump", "return string.dump(print)", {"field 'dump'"}},
        {"endless loop", "while true do end", {"instruction limit exceeded"}},
        {"string.rep bomb", "local s = string.rep('x', 1 << 30)", {"not enough memory"}},
        {"string.rep past the size limit", "local s = string.rep('x', 1 << 40)", {"resulting string too large"}},
        {"a finalizer", "setmetatable({}, {__gc = function() while true do end end}) collectgarbage()",
         {"finalizers (__gc) are not allowed"}},
        {"string.rep doubling", "local s = 'x' while true do s = s .. s end", {"not enough memory"}},
        {"table growth", "local t = {} for i = 1, 1e9 do t[i] = i end", {"not enough memory"}},
        {"memory with the collector stopped",
         "collectgarbage('stop') local t = {} for i = 1, 1e9 do t[i] = {} end", {"not enough memory"}},
        {"deep recursion", "local function f(n) return 1 + f(n + 1) end return f(1)",
         {"stack overflow", "not enough memory"}},
        {"C stack recursion", "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) return t.x",
         {"stack overflow"}},
        // Loops inside the libraries that only call C functions back: charged per call.
        {"table.move over a C metamethod",
         "table.move({}, 1, 1 << 40, 1, setmetatable({}, {__newindex = rawequal}))", {"instruction limit exceeded"}},
        {"table.move into a plain table", "table.move({}, 1, 1 << 40, 1, {})", {"instruction limit exceeded"}},
        {"table.insert below a __len that lies",
         "table.insert(setmetatable({}, {__len = function() return 1 << 40 end}), 1, 'x')", {"instruction limit exceeded"}},
        {"table.remove below a __len that lies",
         "table.remove(setmetatable({}, {__len = function() return 1 << 40 end}), 1)", {"instruction limit exceeded"}},
        // Extreme bounds must not overflow our own arithmetic on the way to the library's checks.
        {"table.move over the whole integer range", "table.move({}, math.mininteger, math.maxinteger, 1)",
         {"instruction limit exceeded", "too many elements to move"}},
        {"table.insert below a __len of maxinteger",
         "table.insert(setmetatable({}, {__len = function() return math.maxinteger end}), 1, 'x')",
         {"position out of bounds", "instruction limit exceeded"}},
        {"table.remove below a __len of maxinteger",
         "table.remove(setmetatable({}, {__len = function() return math.maxinteger end}), 5)",
         {"instruction limit exceeded"}},
        {"backtracking pattern", "return string.rep('a', 5000):find('.-.-.-.-b')", {"pattern too complex"}},
        {"plain search for a long needle", "local s = string.rep('a', 1 << 20) return s:find(s:sub(2) .. 'b', 1, true)",
         {"pattern too complex"}},
        {"backtracking pattern as a method", "return (string.rep('a', 50000)):match('(.*)%1b')",
         {"pattern too complex"}},
        {"error with a table", "error({})", {"(error object is not a string)"}},
    };
    ScriptLimits limits;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One per case, so that the count of 1 below cannot come from an earlier case with the
        // same message.
        prefs_test::KeptEntries log;
        {
            // The budgets belong to the context. Sharing one would let the first endless loop fail
            // every case after it for the wrong reason.
            LuaContext context(appInfo(), nullptr, limits);
            krel::string error;
            EXPECT_FALSE(context.runChunk(krel::string_ref(c.script.data(), static_cast<std::int32_t>(c.script.size())),
                                          &error));
            const std::string message = str(error);
            // Set when at least one of the listed parts occurs in the message.
            bool named = false;
            for (const char* expected : c.errors)
                named = named || message.find(expected) != std::string::npos;
            EXPECT_TRUE(named) << message;
            // Logged once, with the same text the caller receives.
            EXPECT_EQ(log.withMessage("LUA: " + message + "\n").size(), 1u) << message;
        }
        // The same inside extProv.
        EXPECT_EQ(fields(evaluate("function extProv() " + c.script + " end").get()), "NULL");
    }
}

TEST(LuaSandbox, TimeLimitComesFromTheInjectedClock) {
    SteppingClock clock;
    ScriptLimits limits;
    // Takes the instruction budget out of play, so that only the clock can end the loop.
    limits.maxInstructions = INT64_MAX;
    limits.maxDurationMs = 50;
    // At one millisecond per reading the 50 ms are used up after about fifty readings, however
    // fast the machine is.
    limits.clock = &clock;
    LuaContext context(appInfo(), nullptr, limits);
    krel::string error;
    EXPECT_FALSE(context.runChunk("while true do end", &error));
    EXPECT_NE(str(error).find("time limit exceeded"), std::string::npos) << str(error);
    // The limits hold over the context's life: a later chunk finds them spent.
    EXPECT_FALSE(context.runChunk("for i = 1, 1e6 do end", &error));
    EXPECT_NE(str(error).find("time limit exceeded"), std::string::npos) << str(error);
}

TEST(LuaSandbox, BudgetIsSharedByAllChunksOfAContext) {
    ScriptLimits limits;
    // An empty loop costs about one instruction per pass, so each chunk of 20000 passes takes
    // about a tenth of this budget.
    limits.maxInstructions = 200'000;
    LuaContext context(appInfo(), nullptr, limits);
    // A single chunk fits well within the budget; a later failure can therefore only come from
    // what the chunks spent together.
    ASSERT_TRUE(context.runChunk("for i = 1, 20000 do end"));
    krel::string error;
    bool spent = false;
    // Up to 20 more chunks, about twice what the budget allows. The loop stops at the first
    // failure, so the error checked below belongs to it.
    for (int i = 0; i < 20 && !spent; ++i)
        spent = !context.runChunk("for i = 1, 20000 do end", &error);
    EXPECT_TRUE(spent);
    EXPECT_NE(str(error).find("instruction limit exceeded"), std::string::npos) << str(error);
}

// A limit the script catches still ends it: pcall and load give the error back once and the next
// instruction, call or allocation fails again; xpcall's handler, which Lua runs with the hook off for
// an error the hook raised, is not run past a limit; and every later chunk of the context fails too.
// Each case runs in a child under an alarm, so that a script that keeps running fails the test
// instead of stalling it.
TEST(LuaSandbox, ALimitTheScriptCatchesStillEndsIt) {
    const char* const instructions = "instruction limit exceeded";
    const char* const memory = "not enough memory";
    // The inner loop runs into a limit and pcall catches it. If the limit did not stay in force,
    // the outer loop would log "caught" and go round for ever.
    const char* const pcallLoop = "while true do pcall(function() while true do end end) log('caught') end";
    struct Case {
        const char* name;
        const char* script;
        const char* error;
        bool clockOnly; // no instruction budget: the time limit alone ends the script
    } cases[] = {
        {"xpcall whose handler loops",
         "xpcall(function() while true do end end, function() while true do end end) log('caught')", instructions,
         false},
        {"xpcall of an error whose handler loops", "xpcall(error, function() while true do end end) log('caught')",
         instructions, false},
        {"pcall catching the instruction limit in a loop", pcallLoop, instructions, false},
        {"pcall catching the time limit in a loop", pcallLoop, "time limit exceeded", true},
        {"pcall catching the memory limit in a loop",
         "while true do pcall(function() local t = {} for i = 1, 1e9 do t[i] = {} end end) log('caught') end", memory,
         false},
        {"allocating after a memory limit pcall caught", "pcall(string.rep, 'x', 1 << 30) local t = {} log('caught')",
         memory, false},
        {"load catching the limit in its reader", "while true do load(function() while true do end end) log('caught') end",
         instructions, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks made in the child have to count in the parent, so they stay inside the lambda
        // together with the context they look at.
        sdk_test::inFreshProcess([&] {
            // SIGALRM ends a process that does not handle it, which also covers a script stuck
            // where no limit is checked.
            alarm(30);
            ScriptLimits limits;
            // The same script ends by the instruction limit first unless that budget is lifted.
            if (c.clockOnly)
                limits.maxInstructions = INT64_MAX;
            prefs_test::KeptEntries log;
            const auto started = std::chrono::steady_clock::now();
            LuaContext context(appInfo(), nullptr, limits);
            krel::string error;
            EXPECT_FALSE(context.runChunk(c.script, &error));
            EXPECT_NE(str(error).find(c.error), std::string::npos) << str(error);
            // The log call comes right after the caught error; finding its line would mean the
            // script ran on past the limit.
            EXPECT_TRUE(log.withMessage("LUA: caught\n").empty());
            // Staying in force is not enough: the script has to end within its own time limit,
            // with two seconds to spare for a slow machine.
            EXPECT_LT(std::chrono::steady_clock::now() - started,
                      std::chrono::milliseconds(limits.maxDurationMs) + std::chrono::seconds(2));
            // This chunk would need next to nothing, yet it must fail with the first error again,
            // before its log call has any effect.
            EXPECT_FALSE(context.runChunk("log('later') return 1", &error));
            EXPECT_NE(str(error).find(c.error), std::string::npos) << str(error);
            EXPECT_TRUE(log.withMessage("LUA: later\n").empty());
        });
    }
}

// Loops that neither allocate nor run instructions are cut short, not merely contained.
TEST(LuaSandbox, LoopsWithoutInstructionsEndQuickly) {
    const auto started = std::chrono::steady_clock::now();
    {
        LuaContext context(appInfo(), nullptr);
        // The result is empty whatever the count, but a plain loop would go round 2^62 times,
        // without allocating and without a Lua instruction at which a limit could act. The form
        // with a separator is tried as well, since an empty one changes nothing about the result.
        ASSERT_TRUE(context.runChunk("return { r = { value = '[' .. string.rep('', 1 << 62) .. string.rep('', 1 << 62, '') .. ']' } }"));
        EXPECT_EQ(fields(context.readAccountResult().get()), "r=[]|20;");
        // insert asks __len once: a length that grows on the second question cannot start a long shift.
        ASSERT_TRUE(context.runChunk("local n = 0 table.insert(setmetatable({}, {__len = function() n = n + 1 "
                                     "return n == 1 and 1 or 1 << 40 end}), 1, 'x')"));
        // A __gc put into the metatable afterwards marks nothing for finalization.
        ASSERT_TRUE(context.runChunk("local mt = {} setmetatable({}, mt) mt.__gc = function() while true do end end "
                                     "collectgarbage()"));
    }
    // Generous on purpose: it tells a loop that is cut short from one that runs on, and does not
    // measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(LuaSandbox, PlainPatternsAndShortSubjectsStillWork) {
    LuaContext context(appInfo(), nullptr);
    // The subject is 200000 characters long, but a plain search for a short text is cheap and must
    // not be refused as too complex. With the plain flag '.-.-b' is searched for literally, so
    // nothing is found. gsub's second result is the number of replacements.
    ASSERT_TRUE(context.runChunk(R"(
        local s = string.rep('ab', 100000)
        local plain = s:find('.-.-b', 1, true)
        local user, host = ('sip:alice@pbx.example.net'):match('^sip:([^@]+)@(.+)$')
        local n = select(2, ('a,b,,c'):gsub(',', ';'))
        local words = {} for w in ('one two three'):gmatch('%a+') do words[#words + 1] = w end
        return { r = { value = tostring(plain) .. user .. host .. n .. table.concat(words, '+') } })"));
    // In order: "nil" from the plain search, the user, the host, 3 for the three commas, and the
    // words joined by "+".
    EXPECT_EQ(fields(context.readAccountResult().get()), "r=nilalicepbx.example.net3one+two+three|20;");
}

TEST(LuaSandbox, AMemoryBudgetTooSmallForTheLibrariesLeavesAnUnusableContext) {
    ScriptLimits limits;
    // Too little for the Lua state and its libraries, so setting up the context fails before any
    // script is seen.
    limits.maxMemoryBytes = 1024;
    LuaContext context(appInfo(), nullptr, limits);
    // The constructor does not report the failure; usable() does. Every other call then answers
    // false or null, so a caller that did not ask still gets a plain failure.
    EXPECT_FALSE(context.usable());
    EXPECT_FALSE(context.runChunk("return 1"));
    EXPECT_FALSE(context.readAccountResult());
    const auto input = account();
    EXPECT_FALSE(context.setAccountGlobal(*input));
}

// The SDK module's ContextFree stage serves the service, which finds the runtime facts there.
TEST(LuaServiceModule, TheSdkModuleServesTheServiceWithTheRuntimeFacts) {
    // The registry is one instance for the process: registering the module here must not change
    // what the other tests find, such as the empty application id above.
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        // The holder gives a weak reference; locking it keeps the service alive until the end of
        // the test.
        const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::Lua::LuaService>().lock();
        ASSERT_TRUE(service);
        const auto input = account();
        const auto result = service->evaluateExtProv(
            "function extProv() return { a = { value = appInfo.appId }, "
            "b = { value = tostring(appInfo.buildCommitId:match('^%x*$') ~= nil) } } end",
            *input);
        // The commit id differs between builds, so only its form is checked: hex digits or
        // nothing. The comparison goes through tostring because a boolean is refused as a field's
        // value.
        EXPECT_EQ(fields(result.get()), "a=rurezizer-softphone|20;b=true|20;");
    });
}

// --- the stock interpreter as the second opinion ---

std::string luaLiteral(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        char buf[8];
        // Each byte becomes a three-digit decimal escape, "a" being \097, so quotes, line breaks
        // and backslashes need no case of their own. The loop variable is unsigned: a signed char
        // would print bytes from 128 up as negative numbers. The longest escape takes 5 of the 8
        // bytes, with the closing NUL.
        std::snprintf(buf, sizeof buf, "\\%03u", c);
        out += buf;
    }
    return out + "\"";
}

// The globals our context sets, written as Lua for the stock interpreter.
std::string prelude(const MergedTree& tree, const AppInfo& app) {
    std::string out = "account = {\n";
    // Names are written as bracketed strings, so one with "-" or "." in it is still valid Lua.
    for (const krel::xml::tree& node : tree.root().nodes)
        out += "  [" + luaLiteral(str(node.name)) + "] = { value = " + luaLiteral(str(node.data)) +
               ", priority = " + luaLiteral(str(node.attributes.value_of("priority"))) + " },\n";
    // The stock interpreter has no log, so an empty function stands in for it. prefKeys and params
    // are not written here, and scripts for this comparison have to do without them.
    out += "}\nappInfo = { buildNumber = " + std::to_string(app.buildNumber) +
           ", buildCommitId = " + luaLiteral(str(app.buildCommitId)) + ", appId = " + luaLiteral(str(app.appId)) +
           " }\nfunction log() end\n";
    return out;
}

// Prints what readAccountResult would make of extProv's result, in the form fields() gives.
constexpr const char* epilogue = R"(
local r = extProv()
if type(r) ~= "table" then io.write("NULL") return end
local byName, names = {}, {}
for k, v in pairs(r) do
  local name = tostring(k)
  local value = v.value == nil and "" or tostring(v.value)
  local priority = (v.priority == nil or v.priority == "") and "20" or tostring(v.priority)
  byName[name] = name .. "=" .. value .. "|" .. priority .. ";"
  names[#names + 1] = name
end
table.sort(names)
for _, n in ipairs(names) do io.write(byName[n]) end
)";

// Returns all that the interpreter writes. A failure to create the file gives a text that no
// result of fields() equals, so the comparison fails visibly.
std::string runStock(const std::string& program) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
    // X's.
    char path[] = "/tmp/lua_extprov_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return "<mkstemp failed>";
    ::close(fd);
    // The temporary stream is flushed and closed at the end of this statement, before the
    // interpreter opens the file.
    std::ofstream(path) << program;
    std::string out;
    // Error output is joined to the normal output, so a script that the stock interpreter rejects
    // shows its message in the failed comparison.
    if (FILE* p = ::popen((std::string("lua5.3 ") + path + " 2>&1").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    ::unlink(path);
    return out;
}

TEST(LuaExtProvStock, PlainScriptsComputeWhatTheStockInterpreterComputes) {
    // The shell returns a non-zero status when the program is not found; the test is then skipped,
    // not failed.
    if (std::system("lua5.3 -v >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "lua5.3 is not installed (scripts/install-deps.sh)";
    // A script belongs here only if its result does not depend on the surroundings. Error
    // positions are stripped, since the chunk has a different name on each side, and the order of
    // pairs does not matter because both sides sort by name. The epilogue turns any value into
    // text and checks no names, so a script whose fields readAccountResult refuses cannot be
    // compared.
    const char* scripts[] = {
        R"(function extProv()
             return { username = { value = account.username.value:upper(), priority = 15 },
                      host = { value = account.host.value:gsub("%.example%.net$", ".example.org") } }
           end)",
        R"(function extProv()
             return { a = { value = 10 // 3 }, b = { value = 7 / 2 }, c = { value = 2^53 }, d = { value = math.maxinteger },
                      e = { value = string.format("%05d|%.3f|%x|%q", 42, math.pi, 255, "q\n") }, f = { value = -0.0 },
                      g = { value = 1e300 * 1e10 }, h = { value = math.tointeger(3.0) }, i = { value = 3 % -2 } }
           end)",
        R"(local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
           function extProv() return { fib = { value = fib(20) } } end)",
        R"(function extProv()
             local t = { "pear", "apple", "fig" } table.sort(t) table.insert(t, 1, "kiwi")
             local u = { table.unpack(t, 2, 3) }
             return { list = { value = table.concat(t, ",") }, n = { value = #u }, r = { value = table.remove(t) } }
           end)",
        R"(function extProv()
             local ok, e = pcall(error, "boom", 0)
             local ok2, e2 = pcall(function() local x = nil; return x.y end)
             return { e = { value = tostring(ok) .. e }, e2 = { value = tostring(ok2) .. e2:gsub("^.-:%d+: ", "") } }
           end)",
        R"(function extProv()
             local mt = { __add = function(a, b) return a.v + b.v end, __tostring = function(s) return "V" .. s.v end }
             local a, b = setmetatable({ v = 2 }, mt), setmetatable({ v = 3 }, mt)
             local f = load("return 1 + ...")
             return { sum = { value = a + b }, s = { value = tostring(a) }, l = { value = f(41) },
                      bytes = { value = string.char(("AZ"):byte(1, 2)) .. ("x"):rep(3, "-") } }
           end)",
        R"(function extProv()
             local out = {}
             for name, field in pairs(account) do
               out[name] = { value = "[" .. field.value .. "]", priority = field.priority }
             end
             out.extra = {}
             return out
           end)",
        R"(function extProv() return "not a table" end)",
        R"(function extProv()
             local words = {}
             for w in ("alpha beta  gamma"):gmatch("%S+") do words[#words + 1] = w:sub(1, 3):reverse() end
             return { w = { value = table.concat(words, " ") }, len = { value = #"h\195\169" },
                      cmp = { value = tostring("a" < "b") .. tostring(1 == 1.0) .. math.type(1 // 1.0) } }
           end)",
    };
    // The same account that evaluate() parses for itself, so both sides start from equal fields.
    const auto input = account();
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        // The order matters: the globals first, then the script that defines extProv, then the
        // epilogue that calls it. Scripts must leave appInfo alone, as the prelude writes
        // "softphone-test" while the service behind evaluate() has an empty application id here.
        const std::string stock = runStock(prelude(*input, appInfo()) + script + epilogue);
        EXPECT_EQ(fields(evaluate(script).get()), stock);
    }
}

} // namespace
