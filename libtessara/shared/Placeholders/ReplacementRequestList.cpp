#include "shared/Placeholders/ReplacementRequestList.h"

#include "krel_exception.h"
#include "krel_json2_writer.h"

namespace Rurezizer::Placeholders {

namespace {

bool isBlank(krel::array_const_ref<char> rest) noexcept {
    for (char c : rest)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    return true;
}

} // namespace

krel::json2::dictionary namedRequestsToJson(const NamedRequests& requests) {
    krel::json2::dictionary out;
    for (const auto& entry : requests)
        out.set(entry.first, krel::json2::object(entry.second.toJson()));
    return out;
}

NamedRequests namedRequestsFromJson(const krel::json2::object& value) {
    const krel::json2::dictionary& members = detail::readDict(value);
    NamedRequests out;
    // Both maps sort their keys by bytes, so the entries arrive in order.
    for (const auto& member : members) {
        const krel::array_const_ref<char> name(member.first.data(), member.first.size());
        out.set(member.first, detail::underKey(name, [&] { return Request::fromJson(member.second); }));
    }
    return out;
}

ReplacementRequestList ReplacementRequestList::fromJson(const krel::json2::object& value) {
    const krel::json2::dictionary& members = detail::readDict(value);
    ReplacementRequestList list;
    const krel::json2::object& message = detail::requiredMember(members, "message");
    detail::underKey("message", [&] {
        const krel::stable_array<char>& text = detail::readString(message);
        list.message = krel::string(krel::array_const_ref<char>(text.data(), text.size()));
    });
    const krel::json2::object& requests = detail::requiredMember(members, "requestList");
    list.requestList = detail::underKey("requestList", [&] { return namedRequestsFromJson(requests); });
    return list;
}

ReplacementRequestList ReplacementRequestList::fromJsonText(krel::array_const_ref<char> text) {
    krel::json2::object value;
    krel::array_const_ref<char> rest;
    if (!krel::json2::object::parse(value, text, &rest) || !isBlank(rest))
        krel::raise(krel::json::parse_exception("Invalid JSON"), KREL_LOCATION);
    return fromJson(value);
}

krel::json2::dictionary ReplacementRequestList::toJson() const {
    krel::json2::dictionary out;
    out.set(krel::stable_array<char>("message"), krel::json2::object(message.view()));
    out.set(krel::stable_array<char>("requestList"), krel::json2::object(namedRequestsToJson(requestList)));
    return out;
}

krel::string ReplacementRequestList::toJsonText() const {
    krel::string out;
    krel::json2::format_dictionary(out, toJson(), krel::json2::format_options());
    return out;
}

bool operator==(const ReplacementRequestList& a, const ReplacementRequestList& b) noexcept {
    if (a.message.view() != b.message.view() || a.requestList.size() != b.requestList.size())
        return false;
    for (std::int32_t i = 0; i < a.requestList.size(); ++i) {
        const auto& x = a.requestList.entry_at(i);
        const auto& y = b.requestList.entry_at(i);
        if (krel::array_const_ref<char>(x.first.data(), x.first.size()) !=
                krel::array_const_ref<char>(y.first.data(), y.first.size()) ||
            !(x.second == y.second))
            return false;
    }
    return true;
}

} // namespace Rurezizer::Placeholders
