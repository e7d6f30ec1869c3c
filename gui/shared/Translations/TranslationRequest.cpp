#include "gui/shared/Translations/TranslationRequest.h"

#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"

namespace Rurezizer::Translations {

namespace Json = JsonReading;

TranslationRequest TranslationRequest::fromJson(const krel::json2::object& value) {
    if (value.is_string())
        return raw(Json::asString(value));
    if (!value.is_dict())
        Json::raiseParse(krel::string("Expected a dictionary or string for TranslationRequest"),
                         KREL_LOCATION);
    const krel::json2::dictionary& members = value.get<krel::json2::dictionary>();
    if (Json::find(members, "key") != nullptr) {
        KeyedTranslationRequest keyed;
        keyed.key = Json::required(members, "key", Json::asString);
        keyed.count = Json::optional(members, "count", Json::asInt32);
        return TranslationRequest{std::move(keyed)};
    }
    if (Json::find(members, "raw") != nullptr)
        return raw(Json::required(members, "raw", Json::asString));
    Json::raiseParse(krel::string("TranslationRequest must contain either 'key' or 'raw'"), KREL_LOCATION);
}

TranslationRequest TranslationRequest::keyed(krel::string key) {
    return TranslationRequest{KeyedTranslationRequest{std::move(key), {}, {}}};
}

TranslationRequest TranslationRequest::raw(krel::string text) {
    return TranslationRequest{RawTranslationRequest{std::move(text)}};
}

void TranslationRequest::format(krel::string& out, const TranslationRequest& value,
                                krel::array_const_ref<char>) {
    if (const auto* keyed = std::get_if<KeyedTranslationRequest>(&value.request))
        krel::format(out, "KeyedTranslationRequest{ .key =  %{} }", keyed->key);
    else if (const auto* text = std::get_if<RawTranslationRequest>(&value.request))
        krel::format(out, "RawTranslationRequest{ .raw =  %{} }", text->raw);
    else
        out.append(krel::string_ref("nullptr"));
}

krel::string TranslationRequest::toString() const {
    krel::string out;
    format(out, *this, {});
    return out;
}

} // namespace Rurezizer::Translations
