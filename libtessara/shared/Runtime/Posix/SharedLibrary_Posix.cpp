#include "shared/Runtime/Posix/SharedLibrary_Posix.h"

#include "krel_incident.h"
#include "krel_string.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace Rurezizer::Runtime::posix {

namespace {

krel::string_ref ref(const char* text) {
    return krel::string_ref(text, static_cast<std::int32_t>(std::strlen(text)));
}

// The loader keeps its error text per thread, until the next dlerror call; it is read right after the
// call that failed.
const char* lastError() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown error";
}

struct Registry {
    std::mutex lock;
    // A soname that could not be opened keeps its empty entry, so it is neither searched for nor
    // logged again.
    std::map<std::string, std::unique_ptr<SharedLibrary>, std::less<>> opened;
};

// Never destroyed: tables that point into the libraries are read by threads that may outlive the
// static destructors.
Registry& registry() {
    static Registry* const made = new Registry;
    return *made;
}

} // namespace

const SharedLibrary* SharedLibrary::open(const char* soname) {
    Registry& r = registry();
    const std::lock_guard<std::mutex> held(r.lock);
    if (const auto found = r.opened.find(std::string_view(soname)); found != r.opened.end())
        return found->second.get();
    std::unique_ptr<SharedLibrary>& entry = r.opened[soname];
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = lastError();
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Runtime::posix::SharedLibrary::open Cannot open the library; what needs it is unavailable.");
            s.add_field("Library", ref(soname));
            s.add_field("Reason", ref(why));
        }
        return nullptr;
    }
    entry.reset(new SharedLibrary(soname, handle));
    return entry.get();
}

void* SharedLibrary::symbol(const char* name) const {
    // A function's address is never null, so null alone tells a missing one; dlerror only says why.
    void* address = ::dlsym(_handle, name);
    if (address != nullptr)
        return address;
    const char* why = lastError();
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("Runtime::posix::SharedLibrary::symbol The library lacks a function; what needs it is "
                  "unavailable.");
        s.add_field("Library", krel::string_ref(_soname.data(), static_cast<std::int32_t>(_soname.size())));
        s.add_field("Function", ref(name));
        s.add_field("Reason", ref(why));
    }
    return nullptr;
}

} // namespace Rurezizer::Runtime::posix
