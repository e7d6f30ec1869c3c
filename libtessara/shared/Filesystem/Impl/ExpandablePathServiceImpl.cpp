#include "shared/Filesystem/Impl/ExpandablePathServiceImpl.h"

#include "krel_net_http_headers.h"

namespace Rurezizer::Filesystem {

namespace {

// Raises the depth at "(", lowers it at ")" but never below zero.
void trackParenthesis(char c, std::int32_t& depth) {
    if (c == '(')
        ++depth;
    else if (c == ')' && depth > 0)
        --depth;
}

} // namespace

void ExpandablePathServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _pathService = resolver->resolve<PathService>();
}

void ExpandablePathServiceImpl::services_started() {
    (void)registerExpansion("data", Expansion([this](krel::string_ref, const krel::array<krel::string>&) {
                                return dataText({});
                            }));
    (void)registerExpansion("previews", Expansion([this](krel::string_ref, const krel::array<krel::string>&) {
                                return dataText("previews");
                            }));
}

krel::string ExpandablePathServiceImpl::dataText(krel::string_ref extra) {
    const krel::shared_ptr<PathService> service = _pathService.lock();
    if (!service)
        return {};
    krel::filesystem2::path data = service->getDataPath();
    if (!extra.empty())
        data.push_segment(extra);
    return data.to_string();
}

bool ExpandablePathServiceImpl::registerExpansion(krel::array_const_ref<char> name, Expansion expansion) {
    const std::int32_t at = _expansions.lower_bound(name);
    if (at < _expansions.size() && _expansions.entry_at(at).first == name)
        return false;
    _expansions.insert_at(at, {krel::string(name), std::move(expansion)});
    return true;
}

bool ExpandablePathServiceImpl::unregisterExpansion(krel::array_const_ref<char> name) {
    return _expansions.erase(name);
}

krel::filesystem2::path ExpandablePathServiceImpl::expandPath(krel::array_const_ref<char> text) {
    return krel::filesystem2::path(expand(text));
}

krel::string ExpandablePathServiceImpl::expand(krel::array_const_ref<char> text) {
    krel::string out;
    expandInto(out, text, 0);
    return out;
}

void ExpandablePathServiceImpl::expandInto(krel::string& out, krel::array_const_ref<char> text, std::int32_t depth) {
    std::int32_t pos = 0;
    const std::int32_t n = text.size();
    while (pos < n) {
        std::int32_t open = pos;
        while (open < n && text[open] != '%')
            ++open;
        if (open == n)
            break;
        std::int32_t close = -1;
        std::int32_t parentheses = 0;
        for (std::int32_t i = open + 1; i < n; ++i) {
            if (text[i] == '%' && parentheses == 0) {
                close = i;
                break;
            }
            trackParenthesis(text[i], parentheses);
        }
        if (close < 0)
            break;
        out.append(text.sub(pos, open - pos));
        pos = close + 1;
        if (close == open + 1) {
            out.push_back('%');
            continue;
        }

        const krel::string_ref token = text.sub(open + 1, close - open - 1);
        krel::string_ref name = token;
        krel::array<krel::string> arguments;
        std::int32_t paren = 0;
        while (paren < token.size() && token[paren] != '(')
            ++paren;
        if (paren < token.size() && token.back() == ')') {
            name = token.sub(0, paren);
            const krel::string_ref list = token.sub(paren + 1, token.size() - paren - 2);
            std::int32_t start = 0;
            std::int32_t nested = 0;
            for (std::int32_t i = 0; i <= list.size(); ++i) {
                if (i < list.size() && (list[i] != ',' || nested > 0)) {
                    trackParenthesis(list[i], nested);
                    continue;
                }
                const bool last = i == list.size();
                const krel::string_ref raw = list.sub(start, i - start);
                const krel::string_ref argument = last ? raw : krel::network::http::trimmed(raw);
                krel::string expanded;
                if (depth < maxNestingDepth)
                    expandInto(expanded, argument, depth + 1);
                else
                    expanded.append(argument);
                arguments.push_back(std::move(expanded));
                start = i + 1;
            }
        }
        // Called through a copy: an expansion may register or remove expansions, which moves the
        // registry's entries under the one running.
        if (const Expansion* expansion = _expansions.find(name)) {
            const Expansion call = *expansion;
            out.append(call(name, arguments));
        }
    }
    out.append(text.sub(pos, n - pos));
}

void ExpandablePathServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ExpandablePathServiceImpl, ExpandablePathService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ExpandablePathServiceImpl>()); }));
}

} // namespace Rurezizer::Filesystem
