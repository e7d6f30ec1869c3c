// A templated request: a text with placeholders (an account's user name, its password, ...) that
// the placeholder service resolves before the text is used as a URL or a request body, with how the
// resolved values are encoded, whose account fills them and whether secret values may appear in
// the result. Servers and provisioning send such requests as JSON (ReplacementRequestList.h).
//
// Value semantics: a copy shares the template text and the resolver list; a move takes both over
// and leaves the source with the empty template, no resolver list and the same kind of account
// selector with an empty id.
//
// JSON: {"maskSecrets": name, "original": template, "encoding": name, "accountId"?: id}. Reading
// raises krel::json::parse_exception: "Key not found: \"KEY\"", "Expected one of: [KIND], but
// was: KIND", "Invalid enum value. Expected one of: [NAMES], but was: \"TEXT\"" (names compared
// with letter case); nothing partly read is returned. The resolver list is never written or read.
//
// A plain value: not synchronised.
#pragma once

#include "krel_array.h"
#include "krel_exception.h"
#include "krel_optional.h"
#include "krel_json2.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "krel_variant.h"
#include "shared/Account/AccountService.h"
#include "shared/Placeholders/SynchronousResolver.h"

namespace Rurezizer::Placeholders {

KREL_STRING_ENUM(ParameterEncoding, (none, 0, "none"), (url, 1, "url"), (xml, 2, "xml"), (json, 3, "json"));

// The extra sources of placeholder values a request brings, asked in order.
using ResolverList = krel::array<krel::shared_ptr<SynchronousResolver>>;

class Request {
public:
    KREL_STRING_ENUM(MaskSecrets, (all, 0, "all"), (none, 1, "none"), (decideAfterReplacement, 2, "decideAfterReplacement"));

    // The default account, an account by id (owned or shared text), or (valueless) no account.
    using AccountSelector = krel::variant<Account::DefaultAccountMarker, krel::string, krel::stable_array<char>>;

    Request();
    Request(const Request& other);
    Request(Request&& other) noexcept;
    Request& operator=(const Request& other);
    Request& operator=(Request&& other) noexcept;
    ~Request();

    // Move-constructs a request at `place` (raw storage for a Request) and returns it.
    static Request* moveConstructAt(void* place, Request&& source) noexcept;

    MaskSecrets maskSecrets() const noexcept { return _maskSecrets; }
    Request& setMaskSecrets(MaskSecrets value) noexcept {
        _maskSecrets = value;
        return *this;
    }
    const krel::stable_array<char>& templateText() const noexcept { return _template; }
    Request& setTemplateText(krel::stable_array<char> text) noexcept {
        _template = std::move(text);
        return *this;
    }
    ParameterEncoding parameterEncoding() const noexcept { return _encoding; }
    Request& setParameterEncoding(ParameterEncoding value) noexcept {
        _encoding = value;
        return *this;
    }
    const AccountSelector& accountSelector() const noexcept { return _account; }
    // Takes the selector over; the given one holds nothing afterwards.
    Request& setAccountSelector(AccountSelector& selector);
    Request& setAccountSelector(AccountSelector&& selector);
    // The request then names no account.
    void clearAccountSelector() noexcept { _account.reset(); }
    const krel::shared_ptr<ResolverList>& resolvers() const noexcept { return _resolvers; }
    Request& setResolvers(krel::shared_ptr<ResolverList> resolvers) noexcept {
        _resolvers = std::move(resolvers);
        return *this;
    }

    // The account id the selector names (either text form); empty for the default account or none.
    krel::optional<krel::array_const_ref<char>> accountId() const noexcept;

    // "none" for a URL beginning "https://" or "app:", for a scheme "https" or "app" (ASCII letters
    // in any case); "all" otherwise.
    static MaskSecrets maskSecretsForUrl(krel::array_const_ref<char> url) noexcept;
    static MaskSecrets maskSecretsForScheme(krel::array_const_ref<char> scheme) noexcept;

    static Request fromJson(const krel::json2::object& value);
    krel::json2::dictionary toJson() const;

    // Same masking, template text, encoding and selector (kind and id text); resolver lists are not
    // compared.
    friend bool operator==(const Request& a, const Request& b) noexcept;

private:
    MaskSecrets _maskSecrets = MaskSecrets::all();
    krel::stable_array<char> _template;
    ParameterEncoding _encoding = ParameterEncoding::none();
    AccountSelector _account = AccountSelector(Account::DefaultAccountMarker{});
    krel::shared_ptr<ResolverList> _resolvers;
};

namespace detail {

// The JSON reading steps shared with ReplacementRequestList.
[[noreturn]] void raiseWrongKind(const char* expected, const krel::json2::object& found);
const krel::json2::dictionary& readDict(const krel::json2::object& value);
const krel::stable_array<char>& readString(const krel::json2::object& value);
// The member's value; "Key not found" when absent.
const krel::json2::object& requiredMember(const krel::json2::dictionary& members, const char* key);
void addKeyNote(krel::exception& e, krel::array_const_ref<char> key);

// Runs read(); a krel::exception leaving it gains the note "loading key: \"KEY\"".
template <class F> decltype(auto) underKey(krel::array_const_ref<char> key, F&& read) {
    try {
        return read();
    } catch (krel::exception& e) {
        addKeyNote(e, key);
        throw;
    }
}

} // namespace detail

} // namespace Rurezizer::Placeholders
