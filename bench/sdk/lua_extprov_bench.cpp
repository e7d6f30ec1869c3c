// An external-provisioning script evaluated through the Lua service (sandbox, instruction, call,
// memory and time limits, the result checked field by field) beside its floor: bare Lua 5.3 doing the
// same steps (a state with base, table, string and math, the account table, the script, extProv,
// the result walked into the same merged tree). Goal: at most 1.3 times the floor.

#include "krel_xml_tree.h"
#include "shared/Lua/Impl/LuaServiceImpl.h"
#include "shared/Mergeable/MergedTree.h"

// The same interpreter the service runs: the C++ build of Lua 5.3.
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// An account of 30 fields; the script reads a few, rewrites some with the string library and returns
// twelve, as a provisioning source's script does.
krel::xml::tree accountDocument() {
    krel::xml::tree root(krel::stable_array<char>("account"));
    for (int i = 0; i < 30; ++i) {
        const std::string name = "field" + std::to_string(i);
        const std::string value = "value-" + std::to_string(i * 7919) + "@pbx.example.net";
        krel::xml::tree& node = root.add_node(krel::stable_array<char>(krel::string_ref(name.data(), static_cast<std::int32_t>(name.size()))),
                                              krel::stable_array<char>(krel::string_ref(value.data(), static_cast<std::int32_t>(value.size()))));
        if (i % 3 == 0)
            node.attributes.set(krel::stable_array<char>("priority"), "10");
    }
    return root;
}

constexpr const char* script = R"lua(
local function host(uri) return (uri:match("@(.+)$")) end
function extProv()
  local out = {}
  for i = 0, 11 do
    local f = account["field" .. i]
    local h = host(f.value) or ""
    out["field" .. i] = { value = string.upper(h:sub(1, 3)) .. ":" .. f.value:gsub("pbx", "sbc"), priority = f.priority }
  end
  out.transport = { value = "tls", priority = 20 }
  return out
end
)lua";

// The floor: bare Lua doing the same steps, null when the script fails.
krel::auto_ptr<Rurezizer::Mergeable::MergedTree> bareEvaluate(const Rurezizer::Mergeable::MergedTree& account) {
    lua_State* L = luaL_newstate();
    luaL_requiref(L, "_G", luaopen_base, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    lua_settop(L, 0);
    const krel::xml::tree& root = account.root();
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
    if (luaL_loadbufferx(L, script, std::char_traits<char>::length(script), "=script", "t") != LUA_OK ||
        lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
        lua_close(L);
        return {};
    }
    lua_settop(L, 0);
    if (luaL_loadstring(L, "return extProv()") != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
        lua_close(L);
        return {};
    }
    krel::xml::tree out(krel::stable_array<char>("account"));
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        lua_pushvalue(L, -2);
        std::size_t size = 0;
        const char* name = lua_tolstring(L, -1, &size);
        krel::xml::tree& node = out.add_node(krel::stable_array<char>(krel::string_ref(name, static_cast<std::int32_t>(size))));
        lua_getfield(L, -2, "value");
        const char* value = lua_tolstring(L, -1, &size);
        node.data = krel::stable_array<char>(krel::string_ref(value ? value : "", value ? static_cast<std::int32_t>(size) : 0));
        lua_getfield(L, -3, "priority");
        const char* priority = lua_tolstring(L, -1, &size);
        if (priority && size)
            node.attributes.set(krel::stable_array<char>("priority"),
                                krel::stable_array<char>(krel::string_ref(priority, static_cast<std::int32_t>(size))));
        lua_pop(L, 4);
    }
    auto result = Rurezizer::Mergeable::createMergedTree(
        out, Rurezizer::Mergeable::Source{krel::stable_array<char>("extProv"), 20});
    lua_close(L);
    return result;
}

// Both sides answer the same tree, or the comparison means nothing.
bool sameAnswers(const Rurezizer::Mergeable::MergedTree& account) {
    Rurezizer::Lua::LuaServiceImpl service;
    const auto ours = service.evaluateExtProv(krel::string_ref(script), account);
    const auto floor = bareEvaluate(account);
    return ours && floor && ours->root() == floor->root();
}

void BM_EvaluateExtProv(benchmark::State& state) {
    const auto account = Rurezizer::Mergeable::mergedTreeFromXml(accountDocument());
    if (!sameAnswers(*account))
        state.SkipWithError("the service and bare Lua answer differently");
    Rurezizer::Lua::LuaServiceImpl service;
    for (auto _ : state) {
        auto result = service.evaluateExtProv(krel::string_ref(script), *account);
        if (!result)
            state.SkipWithError("the script failed");
        benchmark::DoNotOptimize(result.get());
    }
}
BENCHMARK(BM_EvaluateExtProv);

void BM_EvaluateExtProvFloorBareLua(benchmark::State& state) {
    const auto account = Rurezizer::Mergeable::mergedTreeFromXml(accountDocument());
    if (!sameAnswers(*account))
        state.SkipWithError("the service and bare Lua answer differently");
    for (auto _ : state) {
        auto result = bareEvaluate(*account);
        if (!result)
            state.SkipWithError("the script failed");
        benchmark::DoNotOptimize(result.get());
    }
}
BENCHMARK(BM_EvaluateExtProvFloorBareLua);

} // namespace
