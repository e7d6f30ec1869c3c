#include "krel_type_id.h"

#include <cstdlib>
#include <cxxabi.h>

namespace krel {

string demangle_type_name(array_const_ref<char> name) {
    // The decoder wants a terminated text; a copy also keeps embedded zeros from cutting the name.
    const string terminated(name);
    int status = 0;
    char* readable = abi::__cxa_demangle(terminated.c_str(), nullptr, nullptr, &status);
    if (status != 0 || readable == nullptr) {
        std::free(readable);
        return terminated;
    }
    string out;
    try {
        out.append(array_const_ref<char>(readable));
    } catch (...) {
        std::free(readable);
        throw;
    }
    std::free(readable);
    return out;
}

namespace hidden {

const string* new_readable_type_name(const std::type_info& type) {
    return new string(demangle_type_name(array_const_ref<char>(type.name())));
}

} // namespace hidden

} // namespace krel
