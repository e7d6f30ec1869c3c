#include "shared/Account/AccountProps.h"

#include "krel_integer_text.h"

namespace Rurezizer::Account {

namespace {

bool isOne(const krel::stable_array<char>& text) noexcept {
    return text.view() == krel::array_const_ref<char>("1");
}

// The first position whose name is not below `name`.
std::int32_t lowerBound(const krel::array<AccountRecord::Property>& properties, krel::array_const_ref<char> name) {
    std::int32_t low = 0;
    std::int32_t high = properties.size();
    while (low < high) {
        const std::int32_t middle = low + (high - low) / 2;
        if (properties[middle].name.view() < name)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

std::uint8_t priorityOf(const krel::xml::tree& node) noexcept {
    std::uint64_t value = 0;
    krel::array_const_ref<char> rest;
    const krel::array_const_ref<char> text = node.attributes.value_of("priority").view();
    if (!krel::parse_decimal_unsigned(value, 0, 255, text, &rest) || !rest.empty())
        return 0;
    return static_cast<std::uint8_t>(value);
}

} // namespace

void AccountRecord::rebuild(const krel::xml::tree& root) {
    id = root.attributes.value_of("id");
    kind = kindFromTypeText(root.attributes.value_of("type").view());
    import = isOne(root.attributes.value_of("import"));
    enabled = !isOne(root.attributes.value_of("disabled")) && !import;
    properties.clear();
    for (const krel::xml::tree& child : root.nodes) {
        const std::int32_t at = lowerBound(properties, child.name.view());
        if (at < properties.size() && properties[at].name.view() == child.name.view())
            properties[at].node = child;
        else
            properties.insert(at, Property{child.name, child});
    }
}

const krel::xml::tree* AccountRecord::find(krel::array_const_ref<char> name) const noexcept {
    const std::int32_t at = lowerBound(properties, name);
    if (at < properties.size() && properties[at].name.view() == name)
        return &properties[at].node;
    return nullptr;
}

TypeErasedProp convertProp(const AccountRecord& record, krel::array_const_ref<char> name, PropType kind) {
    TypeErasedProp prop;
    const krel::xml::tree* node = record.find(name);
    if (!node)
        return prop;
    const krel::array_const_ref<char> text = node->data.view();
    switch (kind) {
    case PropType::Text:
    case PropType::RawText:
        if (!text.empty())
            prop.value = krel::string(text);
        break;
    case PropType::Integer: {
        std::int64_t number = 0;
        krel::array_const_ref<char> rest;
        if (!text.empty() && krel::parse_decimal_integer(number, INT32_MIN, INT32_MAX, text, &rest) && rest.empty())
            prop.value = static_cast<std::int32_t>(number);
        break;
    }
    case PropType::Bool:
        if (text == krel::array_const_ref<char>("1"))
            prop.value = true;
        else if (text == krel::array_const_ref<char>("0"))
            prop.value = false;
        break;
    case PropType::Xml:
    case PropType::SmsNumbers:
        prop.value = *node;
        break;
    }
    if (!prop.hasValue())
        return prop;
    const krel::xml::attribute* source = node->attributes.find("source");
    prop.source = source ? source->value : krel::stable_array<char>("default");
    prop.priority = priorityOf(*node);
    return prop;
}

TypeErasedPropPack propPack(const AccountRecord& record, const krel::array<krel::string_ref>& names,
                            const krel::array<PropType>& kinds) {
    TypeErasedPropPack pack;
    pack.accountId = record.id;
    for (std::int32_t i = 0; i < names.size(); ++i)
        pack.props.push_back(convertProp(record, names[i], i < kinds.size() ? kinds[i] : PropType(-1)));
    return pack;
}

bool admits(AccountFilter filter, const AccountRecord& record) noexcept {
    if (record.import)
        return false;
    switch (filter) {
    case allAccounts:
        return true;
    case enabledAccounts:
        return record.enabled;
    case disabledAccounts:
        return !record.enabled;
    default:
        return false;
    }
}

} // namespace Rurezizer::Account
