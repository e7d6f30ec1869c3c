#include "Services/Translations/Impl/TranslationRequestManagerImpl.h"

#include "Qt/krel_qt_str_utils.h"

namespace Rurezizer::Translations {

void TranslationRequestManagerImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TranslationRequestManagerImpl, TranslationRequestManager>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TranslationRequestManagerImpl>()); }));
}

QString TranslationRequestManagerImpl::resolve(const TranslationRequest& request) {
    if (const auto* keyed = std::get_if<KeyedTranslationRequest>(&request.request)) {
        // A provisioned request's arguments and count belong to its text: a plural key without its
        // count would show the wrong form.
        krel::array<krel::qt::translation_arg> arguments;
        for (const krel::string& argument : keyed->arguments)
            arguments.push_back(krel::qt::translation_arg(argument));
        krel::optional<int> count;
        if (keyed->count) {
            count = *keyed->count;
            // A plural text's number is its count when the request names nothing else.
            if (arguments.empty())
                arguments.push_back(krel::qt::translation_arg(*count));
        }
        return krel::qt::to_qstring(
            krel::qt::translate(krel::array_const_ref<char>(keyed->key.data(), keyed->key.size()), arguments, count));
    }
    if (const auto* raw = std::get_if<RawTranslationRequest>(&request.request))
        return krel::qt::to_qstring(raw->raw);
    return QString();
}

QString TranslationRequestManagerImpl::resolveTranslation(const TranslationRequest& request) {
    return resolve(request);
}

} // namespace Rurezizer::Translations
