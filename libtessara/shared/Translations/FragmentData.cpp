#include "shared/Translations/FragmentData.h"

#include "krel_hash_md5.h"

namespace Rurezizer::Translations {

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

krel::optional<FragmentData> makeFragmentData(krel::array_const_ref<char> name, krel::array_const_ref<char> text,
                                              bool isBaseline) {
    std::int32_t start = 0;
    while (start < text.size() && blank(text[start]))
        ++start;
    if (start == text.size() || text[start] != '{')
        return nullptr;
    krel::json2::object content;
    krel::array_const_ref<char> rest;
    if (!krel::json2::object::parse(content, text.sub(start), &rest))
        return nullptr;
    // A second document after the object would be merged by nobody: the file is not what its
    // author meant, so none of it is taken.
    for (const char c : rest)
        if (!blank(c))
            return nullptr;

    unsigned char digest[krel::hash::md5::computer_optimized::digest_size];
    krel::hash::md5::computer_optimized md5;
    md5.update(reinterpret_cast<const unsigned char*>(text.data()), static_cast<std::size_t>(text.size()));
    md5.finish(digest);

    FragmentData fragment;
    fragment.name = krel::string(name);
    fragment.hash = krel::string(krel::array_const_ref<char>(reinterpret_cast<const char*>(digest), sizeof digest));
    fragment.content = krel::make_shared<krel::json2::object>(std::move(content));
    fragment.isBaseline = isBaseline;
    return fragment;
}

} // namespace Rurezizer::Translations
