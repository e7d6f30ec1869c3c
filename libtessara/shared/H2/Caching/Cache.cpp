#include "shared/H2/Caching/Cache.h"

namespace Rurezizer::H2::Caching {

void Cache::prepare(Storage* storage, krel::array_const_ref<char> label) {
    _storage = storage;
    _label = krel::string(label);
}

krel::auto_ptr<Response> Cache::lookup(const Interceptors::RunningRequest&, krel::serializer*) { return {}; }

void Cache::onHeaders(const StatusLine&, const krel::network::http::header_list&) {}

void Cache::onComplete(const Response&) {}

} // namespace Rurezizer::H2::Caching
