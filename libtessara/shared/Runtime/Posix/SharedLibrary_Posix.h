// System libraries that only some paths of the program need, opened by soname the first time such a
// path runs. Every library a program names for the dynamic loader is mapped and relocated at each
// start, with all of its own dependencies, whether or not that run calls into it; opened here, it
// costs only the runs that use it.
//
// A library is opened once per process (RTLD_NOW, so one whose own dependencies fall short fails to
// open instead of at a later call; RTLD_LOCAL, so its symbols bind no other library's references) and
// is never closed: the libraries opened this way register process-wide state (GLib's types, C++
// statics and their exit handlers) that unloading would leave dangling. A library that cannot be
// opened and a function it does not have are absent values, each with an Error entry in the incident
// log; nothing here raises or aborts, and the caller answers as it does when the service behind the
// library is unavailable.
//
// The functions a caller uses are a table of typed pointers listed once by an X-macro, each typed from
// the library's own declaration, so the headers keep checking every call's signature at compile time
// while the program keeps no reference to the library for the linker:
//
//     #define ZLIB_FUNCTIONS(X) X(zlibVersion) X(crc32)
//     struct ZlibFunctions {
//         static constexpr const char* soname = "libz.so.1";
//         RUREZIZER_SHARED_LIBRARY_TABLE(ZLIB_FUNCTIONS)
//     };
//     if (const ZlibFunctions* z = Runtime::posix::functionTable<ZlibFunctions>())
//         z->crc32(0, bytes, length);
//
// A table whose functions have no C names (a C++ library) declares its members and its
// `bool resolve(const SharedLibrary&)` itself.
//
// Thread: any.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace Rurezizer::Runtime::posix {

class SharedLibrary {
public:
    // The library, opened on the first call with this soname; the same object on every later call.
    // nullptr when it cannot be opened, which is logged on the first call only and not tried again.
    static const SharedLibrary* open(const char* soname);

    // The address of the symbol, looked up in the library and then in the libraries it depends on;
    // nullptr, logged, when none of them defines it.
    void* symbol(const char* name) const;

    // Sets `function` to the symbol and returns whether it was found (else `function` is nullptr).
    template <class Function>
    bool resolve(Function& function, const char* name) const {
        static_assert(std::is_pointer_v<Function> && std::is_function_v<std::remove_pointer_t<Function>>,
                      "a table member is a pointer to a function");
        // POSIX defines the conversion of dlsym's object pointer to a function pointer.
        function = reinterpret_cast<Function>(symbol(name));
        return function != nullptr;
    }

    const std::string& soname() const { return _soname; }
    // dlopen's handle, for comparing with what the system's loader gives.
    void* handle() const { return _handle; }

    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

private:
    SharedLibrary(std::string soname, void* handle) : _soname(std::move(soname)), _handle(handle) {}

    std::string _soname;
    void* _handle;
};

// The table of Table::soname, resolved on the first call: nullptr when the library cannot be opened or
// any of its functions is missing (each missing one logged), and the same answer on every later call.
template <class Table>
const Table* functionTable() {
    static const std::optional<Table> table = []() -> std::optional<Table> {
        const SharedLibrary* library = SharedLibrary::open(Table::soname);
        Table resolved{};
        if (library == nullptr || !resolved.resolve(*library))
            return std::nullopt;
        return resolved;
    }();
    return table ? &*table : nullptr;
}

} // namespace Rurezizer::Runtime::posix

// One member per listed C function, typed by its declaration in the library's header, and the
// `resolve` that functionTable calls. Every function is looked up, so a library that lacks several
// names them all in the log.
#define RUREZIZER_SHARED_LIBRARY_TABLE(LIST)                                                                  \
    LIST(RUREZIZER_SHARED_LIBRARY_MEMBER)                                                                    \
    bool resolve(const ::Rurezizer::Runtime::posix::SharedLibrary& library) {                                \
        bool complete = true;                                                                                \
        LIST(RUREZIZER_SHARED_LIBRARY_RESOLVE)                                                               \
        return complete;                                                                                     \
    }
#define RUREZIZER_SHARED_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define RUREZIZER_SHARED_LIBRARY_RESOLVE(name) complete = library.resolve(this->name, #name) && complete;
