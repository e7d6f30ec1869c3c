#include "shared/PreferenceKeys/Key.h"

#include <utility>

#include "krel_incident.h"

#include "shared/Security/Impl/krel_sensitive_fields.h"

namespace PreferenceKeys {

namespace {

constexpr char maskedValue[] = "*****";

// Is `word` (lower case) inside the name, ASCII letters compared without case?
bool containsNoCase(krel::string_ref name, krel::string_ref word) noexcept {
    for (std::int32_t start = 0; start + word.size() <= name.size(); ++start)
        if (krel::equals_nocase(name.sub(start, word.size()), word))
            return true;
    return false;
}

} // namespace

bool isSecretKeyName(krel::string_ref name) noexcept {
    // The key sets name their secrets with these words ("natBridgePassword", "googleRefreshToken",
    // "googleClientSecret", "office365AuthorizationCode", "encryptionKey", "webAccessPIN"). A key
    // that merely mentions one ("peekPasswordOption") loses its values from the logs too, which
    // costs a diagnostic detail and never a secret.
    static constexpr const char* words[] = {"password", "passwd", "secret", "token", "authorizationcode",
                                            "encryptionkey", "protectionkey", "privatekey"};
    for (const char* word : words)
        if (containsNoCase(name, krel::string_ref(word)))
            return true;
    // "PIN" only as the capitalised last word, so that "mapping" and "pinned" stay readable.
    return name.size() >= 3 && name.sub(name.size() - 3) == krel::string_ref("PIN");
}

BasicKey::BasicKey(krel::string_ref typeName, krel::string_ref name, krel::string defaultValue, bool readOnly)
    : _defaultValue(std::move(defaultValue)), _lifetime(krel::make_shared<const char>('\0')), _typeName(typeName), _name(name), _readOnly(readOnly),
      _secret(isSecretKeyName(name)) {
    noteValue(_defaultValue.view());
}

BasicKey::~BasicKey() = default;

void BasicKey::setSecret(bool secret) {
    _secret = secret;
    if (!_deferredDefault)
        noteValue(_defaultValue.view());
}

void BasicKey::noteValue(krel::string_ref text) const {
    if (_secret && !text.empty())
        Security::SensitiveFieldsServiceImpl::instance().add(text);
}

bool BasicKey::validateValue(const krel::string&) const {
    return true;
}

void BasicKey::overrideDefault(krel::string_ref text) {
    replaceDefault(text);
}

void BasicKey::settleDeferredDefault() const {
    // Taken out first, so that a computation that reads the key, or raises, runs once only.
    const krel::callback<krel::string()> compute = std::move(_deferredDefault);
    _deferredDefault = {};
    _defaultValue = compute();
    noteValue(_defaultValue.view());
}

krel::belts::belt<krel::string> BasicKey::getStringValueOnBelt() const {
    return krel::belts::just<krel::string>(getStringValue());
}

void BasicKey::clearChanged() {
    _changed = false;
}

void BasicKey::markChanged() {
    _changed = true;
}

krel::string_ref BasicKey::loggableValue(krel::string_ref text) const noexcept {
    return _secret ? krel::string_ref(maskedValue) : text;
}

void BasicKey::logRejected(const char* message, krel::string_ref text, const krel::location& where) const {
    if (auto s = krel::incident::log_error(where)) {
        s.message(krel::string_ref(message));
        s.add_field("Key", _name.view());
        s.add_field("Value", loggableValue(text));
    }
}

bool BasicKey::acceptsText(const KeyValidator* validator, krel::string_ref text, const char* refusal,
                           const krel::location& where) const {
    noteValue(text);
    if (validator == nullptr)
        return true;
    const krel::string copy(text);
    const bool accepted = detail::withKeyContext("validating new value of key %{}", _name.view(),
                                                 [&] { return validator->validate(copy); });
    if (!accepted)
        logRejected(refusal, text, where);
    return accepted;
}

} // namespace PreferenceKeys
