// Preference keys: named, typed settings with a built-in default, held by a key ring and stored as
// text in the ring's storage (ValueText.h gives the text of every value type).
//
//   BasicKey                    the untyped interface and state of every key
//   GenericBasicROKey<T>        typed; its value is its default text; registers with its ring
//     ROKey<T>                  read-only key with an optional validator for default overrides
//     GenericBasicKey<T>        adds the typed setter
//       Key<T>                  read-write key backed by the ring's storage, optional validator
//
// A read-write key keeps no copy of its value: every read asks the storage. A write is validated,
// compared with the stored text (an equal text is dropped before it reaches the storage or any
// subscriber), stored, marked changed and published synchronously on the ring. A read-only key's
// value changes only through overrideDefault.
//
// Every key is watched through two streams (ValueStreams.h): the text stream getStringValueOnBelt
// and the typed stream getCurrentValueBelt. Both begin with the value read when the stream is made
// and then deliver each later different value of the key.
//
// Failures: an exception inside a key operation is rethrown with one more context line naming the
// key ("creating key %{}", "getting value of key %{}", "setting value of key %{}", "validating new
// value of key %{}"). A rejected write or override is logged at Error ("Failed to validate key",
// "Failed to validate key override", fields "Key" and "Value") and changes nothing; the value of a
// secret key (isSecret) is logged as "*****".
//
// Lifetime: a key lives as long as its key set; its ring must outlive it. A destroyed key leaves
// its ring (KeyRing::removeKey), so that the ring never hands out or walks a destroyed key, and its
// streams fall silent, so that a subscriber kept past a key set (one replaced by a restart of its
// service) is not handed a destroyed key's value when a new key of the same name changes.
//
// Thread: the ring's (the main thread); no lock, no posting; subscribers run inside the write.
#pragma once

#include <utility>

#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_exception.h"
#include "krel_location.h"
#include "krel_noncopyable.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include "shared/PreferenceKeys/KeyRing.h"
#include "shared/PreferenceKeys/KeyValidator.h"
#include "shared/PreferenceKeys/ValueText.h"

namespace PreferenceKeys {

// Whether the name is that of a key holding a secret (a password, a token, a client secret, an
// authorization code, an encryption key, a PIN), whose values stay out of the logs.
bool isSecretKeyName(krel::string_ref name) noexcept;

class BasicKey : krel::noncopyable {
public:
    virtual ~BasicKey();

    // Whether the key may take the text: true but for a read-write key whose validator refuses it.
    virtual bool validateValue(const krel::string& text) const;
    // The key's current text.
    virtual krel::string getStringValue() const = 0;
    // Writes the text (read-only keys ignore it).
    virtual void setStringValue(krel::string_ref text) = 0;
    // Replaces the default text.
    virtual void overrideDefault(krel::string_ref text);
    // The key's text as a belt: here the current text once, then completion; typed keys give the
    // live text stream instead.
    virtual krel::belts::belt<krel::string> getStringValueOnBelt() const;
    virtual void clearChanged();
    virtual void markChanged();

    // Descriptive name of the value type ("bool", "array<string>").
    const krel::string& typeName() const noexcept { return _typeName; }
    // The name the ring finds the key by and the storage keeps its text under.
    const krel::string& name() const noexcept { return _name; }
    const krel::string& defaultValue() const {
        settleDefault();
        return _defaultValue;
    }
    // Set by a stored write or a changed default of a read-only key; cleared by clearChanged.
    bool changed() const noexcept { return _changed; }
    bool readOnly() const noexcept { return _readOnly; }

    // Secret keys log "*****" in place of their values, and every value they read, take or refuse
    // joins the process's sensitive-fields list, so that every log sink masks it wherever it turns
    // up. Decided from the name at construction.
    bool isSecret() const noexcept { return _secret; }
    void setSecret(bool secret);

    // Expires when the key is destroyed: what refers to the key without owning it (its streams)
    // checks it before it reads the key.
    krel::weak_ptr<const char> lifetime() const noexcept { return krel::weak_ptr<const char>(_lifetime); }

protected:
    BasicKey(krel::string_ref typeName, krel::string_ref name, krel::string defaultValue, bool readOnly);

    // The text a log entry about this key may carry for a value.
    krel::string_ref loggableValue(krel::string_ref text) const noexcept;
    // A secret key's value goes on the sensitive-fields list (the empty text never does).
    void noteValue(krel::string_ref text) const;
    // The Error entry of a rejected write ("Failed to validate key") or override.
    void logRejected(const char* message, krel::string_ref text, const krel::location& where) const;
    // Whether a write or override may go on with the text: notes it (noteValue), then asks the
    // validator, when there is one, in the "validating new value of key" context; a refusal is logged
    // (logRejected with `refusal`, at `where`) and gives false.
    bool acceptsText(const KeyValidator* validator, krel::string_ref text, const char* refusal,
                     const krel::location& where) const;

    // A default given as its computation is worked out here, at its first use.
    void settleDefault() const {
        if (_deferredDefault)
            settleDeferredDefault();
    }
    // The default's text is then `compute`'s, at the first read of the key (see ROKey's constructor).
    void deferDefault(krel::callback<krel::string()> compute) { _deferredDefault = std::move(compute); }
    // Replaces the default text, computed or not.
    void replaceDefault(krel::string_ref text) {
        _deferredDefault = {};
        _defaultValue = text;
    }

    mutable krel::string _defaultValue;

private:
    void settleDeferredDefault() const;

    mutable krel::callback<krel::string()> _deferredDefault;
    krel::shared_ptr<const char> _lifetime;
    krel::string _typeName;
    krel::string _name;
    bool _changed = false;
    bool _readOnly;
    bool _secret;
};

namespace detail {

// Runs f; a krel::exception leaving it gets the context line `format` filled with the key's name.
template <class F> decltype(auto) withKeyContext(const char* format, krel::string_ref name, F&& f) {
    try {
        return f();
    } catch (krel::exception& e) {
        e.add_context(KREL_LOCATION, krel::string::format(format, name));
        throw;
    }
}

// The live stream of a key (ValueStreams.h).
template <class T, class Read>
krel::belts::belt<T> liveKeyStream(const KeyRing& ring, const BasicKey& key, T snapshot, Read read);

} // namespace detail

template <class T> class GenericBasicROKey : public BasicKey {
public:
    using value_type = T;

    GenericBasicROKey(KeyRing& ring, krel::string_ref name, const T& defaultValue, bool readOnly);
    ~GenericBasicROKey() override { _ring->removeKey(*this); }

    krel::string getStringValue() const override {
        this->settleDefault();
        return _defaultValue;
    }
    void setStringValue(krel::string_ref) override {}
    // Assigns a different text and marks the key changed (which publishes it); an equal text does
    // nothing.
    void overrideDefault(krel::string_ref text) override {
        this->settleDefault();
        if (text == _defaultValue.view())
            return;
        _defaultValue = text;
        markChanged();
    }
    krel::belts::belt<krel::string> getStringValueOnBelt() const override;
    // Sets the mark, then notifies the ring.
    void markChanged() override {
        BasicKey::markChanged();
        _ring->notifyKeyChanged(*this);
    }

    // The type's parser over getStringValue.
    T getCurrentValue() const { return ValueText<T>::parse(getStringValue().view()); }
    // The live typed stream (ValueStreams.h).
    krel::belts::belt<T> getCurrentValueBelt() const;

    KeyRing& ring() const noexcept { return *_ring; }

private:
    static krel::string formatDefault(krel::string_ref name, const T& value) {
        return detail::withKeyContext("creating key %{}", name, [&] { return ValueText<T>::format(value); });
    }

    KeyRing* _ring; // not owned; outlives the key
};

// A built-in default that costs to work out, asked for only when the key is first read.
template <class T> struct DeferredDefault {
    krel::callback<T()> compute;
};

template <class T> class ROKey : public GenericBasicROKey<T> {
public:
    ROKey(KeyRing& ring, krel::string_ref name, const T& defaultValue,
          krel::auto_ptr<KeyValidator> validator = krel::auto_ptr<KeyValidator>())
        : GenericBasicROKey<T>(ring, name, defaultValue, true), _validator(std::move(validator)) {}
    // The default is `deferred.compute`'s value at the first read: a start that never reads the key
    // never pays for it (the country's calling code loads the numbering plan's tables).
    ROKey(KeyRing& ring, krel::string_ref name, DeferredDefault<T> deferred,
          krel::auto_ptr<KeyValidator> validator = krel::auto_ptr<KeyValidator>())
        : GenericBasicROKey<T>(ring, name, T(), true), _validator(std::move(validator)) {
        const krel::string_ref keyName = this->name().view();
        this->deferDefault([compute = std::move(deferred.compute), keyName]() -> krel::string {
            return detail::withKeyContext("getting value of key %{}", keyName,
                                          [&] { return ValueText<T>::format(compute()); });
        });
    }

    // Validated first; a refused text is logged and the default stays.
    void overrideDefault(krel::string_ref text) override {
        if (!this->acceptsText(_validator.get(), text, "Failed to validate key override", KREL_LOCATION))
            return;
        GenericBasicROKey<T>::overrideDefault(text);
    }

private:
    krel::auto_ptr<KeyValidator> _validator;
};

template <class T> class GenericBasicKey : public GenericBasicROKey<T> {
public:
    using GenericBasicROKey<T>::GenericBasicROKey;

    // Formats the value and writes the text, so a typed write is validated and compared as a text
    // write is.
    void setValue(const T& value) {
        const krel::string text = detail::withKeyContext("setting value of key %{}", this->name().view(),
                                                         [&] { return ValueText<T>::format(value); });
        this->setStringValue(text.view());
    }
};

template <class T> class Key : public GenericBasicKey<T> {
public:
    Key(KeyRing& ring, krel::string_ref name, const T& defaultValue,
        krel::auto_ptr<KeyValidator> validator = krel::auto_ptr<KeyValidator>())
        : GenericBasicKey<T>(ring, name, defaultValue, false), _validator(std::move(validator)) {}

    bool validateValue(const krel::string& text) const override {
        if (!_validator)
            return true;
        const krel::string copy(text);
        return _validator->validate(copy);
    }

    // The storage's text under the key's name, read on every call.
    krel::string getStringValue() const override {
        krel::string text = detail::withKeyContext("getting value of key %{}", this->name().view(), [&] {
            return this->ring().keyStorage().readValue(this->name().view(), *this);
        });
        this->noteValue(text.view());
        return text;
    }

    void setStringValue(krel::string_ref text) override {
        if (!this->acceptsText(_validator.get(), text, "Failed to validate key", KREL_LOCATION))
            return;
        if (getStringValue().view() == text)
            return;
        detail::withKeyContext("setting value of key %{}", this->name().view(), [&] {
            this->ring().keyStorage().writeValue(this->name().view(), text);
            this->markChanged();
        });
    }

    // Validated first; then the default text is replaced without comparison, mark or notification:
    // the stored value is untouched, and the new default reaches the storage only when its owner
    // writes the defaults of the keys it lacks.
    void overrideDefault(krel::string_ref text) override {
        if (!this->acceptsText(_validator.get(), text, "Failed to validate key override", KREL_LOCATION))
            return;
        this->replaceDefault(text);
    }

private:
    krel::auto_ptr<KeyValidator> _validator;
};

template <class T>
GenericBasicROKey<T>::GenericBasicROKey(KeyRing& ring, krel::string_ref name, const T& defaultValue,
                                        bool readOnly)
    : BasicKey(ValueText<T>::typeName(), name, formatDefault(name, defaultValue), readOnly), _ring(&ring) {
    detail::withKeyContext("creating key %{}", name, [&] { ring.addKey(*this); });
}

template <class T> krel::belts::belt<krel::string> GenericBasicROKey<T>::getStringValueOnBelt() const {
    return detail::liveKeyStream<krel::string>(*_ring, *this, getStringValue(), [this] { return getStringValue(); });
}

template <class T> krel::belts::belt<T> GenericBasicROKey<T>::getCurrentValueBelt() const {
    return detail::liveKeyStream<T>(*_ring, *this, getCurrentValue(), [this] { return getCurrentValue(); });
}

} // namespace PreferenceKeys

#include "shared/PreferenceKeys/ValueStreams.h"
