// Validators of settings values, built from "validator" definition elements, and the run of a rule
// list over a settings node.
//
// A definition element names its validator in "type" and gives its parameters as attributes and its
// messages as child elements (localizable texts with the defaults below):
//   required      allowWhitespace (on unless "0")                  message
//   numeric       min, max (signed 32-bit, the whole text)         message, message1 (too low), message2 (too high)
//   host          -                                                message
//   email         -                                                message
//   endsWith      text, ignoreCase, allowEmpty ("1" for on)        message
//   oneOf         list (split at ","), ignoreCase, allowEmpty      message
//   sameAs        prop                                             message
//   length        min, max                                         tooLowMessage, tooHighMessage
//   hostOneOf     list, allowEmpty                                 message
//   hostEndsWith  text (without a ":port"), allowEmpty             message
// Malformed parameters never fail: flags fall back, bounds are left out, a missing text is empty,
// a missing list matches nothing.
//
// A failing check fills the caller's error record (type, code, field, message) and returns false; a
// passing check leaves the record alone. Nothing is raised for any value or definition: both come from
// provisioning and are taken as untrusted.
//
// Validators do not change once built and keep no state a check changes: any thread.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

#include "shared/Media/LocalizableText.h"

namespace Rurezizer::Mergeable::Validator {

// The error codes.
inline constexpr char valueMissing[] = "valueMissing";
inline constexpr char notANumber[] = "notANumber";
inline constexpr char tooLow[] = "tooLow";
inline constexpr char tooHigh[] = "tooHigh";
inline constexpr char wrongHost[] = "wrongHost";
inline constexpr char wrongEmail[] = "wrongEmail";
inline constexpr char wrongValue[] = "wrongValue";

struct Error {
    // The failing validator's type name ("required", "numeric", ...).
    krel::string type;
    krel::string code;
    // The failing field; set by Mergeable::validate, empty when a validator is called directly.
    krel::string field;
    LocalizableText message;

    Error() = default;
    Error(krel::string_ref typeName, krel::string_ref errorCode, LocalizableText errorMessage);
    // Copies all four fields.
    void assign(const Error& other);
};

// Inclusive limits from a definition's "min" and "max" (signed 32-bit, the whole text; a missing or
// malformed one is left out), with the messages of a number below and above them.
struct Bounds {
    Bounds(const krel::xml::tree& definition, LocalizableText tooLow, LocalizableText tooHigh);

    bool hasMin = false;
    bool hasMax = false;
    std::int32_t min = 0;
    std::int32_t max = 0;
    LocalizableText tooLowMessage;
    LocalizableText tooHighMessage;
};

class Base {
public:
    virtual ~Base() = default;

    // A new validator of the same class with the same type name, parameters and messages.
    virtual krel::auto_ptr<Base> clone() const = 0;
    // Whether the value passes. `value` is the field's node (an empty node when the field is
    // missing), `parent` the settings node that holds it and its siblings.
    virtual bool validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const = 0;

    const krel::string& typeName() const noexcept { return _typeName; }

protected:
    explicit Base(krel::string_ref typeName) : _typeName(typeName) {}
    Base(const Base&) = default;

    // Fills the record with this validator's type, the code, an empty field and the message;
    // returns false.
    bool fail(Error& error, const char* code, const LocalizableText& message) const;
    // True for a number within the limits; otherwise fails with tooLow or tooHigh and its message.
    bool checkBounds(const Bounds& bounds, std::int64_t number, Error& error) const;

private:
    krel::string _typeName;
};

// The base of every validator below: its clone is a copy of the concrete validator.
template <class Derived> class Cloneable : public Base {
public:
    krel::auto_ptr<Base> clone() const final {
        return krel::auto_ptr<Base>(new Derived(static_cast<const Derived&>(*this)));
    }

protected:
    using Base::Base;
};

struct Rule {
    // The child node of the settings node that the rule checks.
    krel::string field;
    // Never empty.
    krel::shared_ptr<Base> validator;
};

class Required final : public Cloneable<Required> {
public:
    explicit Required(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const override;

private:
    bool _allowWhitespace;
    LocalizableText _message;
};

class Numeric final : public Cloneable<Numeric> {
public:
    explicit Numeric(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const override;

private:
    LocalizableText _notANumberMessage;
    Bounds _bounds;
};

class Host final : public Cloneable<Host> {
public:
    explicit Host(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const override;

private:
    LocalizableText _message;
};

class Email final : public Cloneable<Email> {
public:
    explicit Email(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const override;

private:
    LocalizableText _message;
};

class EndsWith final : public Cloneable<EndsWith> {
public:
    explicit EndsWith(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const override;

private:
    krel::string _text;
    bool _ignoreCase;
    bool _allowEmpty;
    LocalizableText _message;
};

class OneOf final : public Cloneable<OneOf> {
public:
    explicit OneOf(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const override;

private:
    krel::array<krel::string> _list;
    bool _ignoreCase;
    bool _allowEmpty;
    LocalizableText _message;
};

class SameAsOther final : public Cloneable<SameAsOther> {
public:
    explicit SameAsOther(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const override;

private:
    krel::string _prop;
    LocalizableText _message;
};

class Length final : public Cloneable<Length> {
public:
    explicit Length(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const override;

private:
    Bounds _bounds;
};

class HostOneOf final : public Cloneable<HostOneOf> {
public:
    explicit HostOneOf(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const override;

private:
    krel::array<krel::string> _list;
    bool _allowEmpty;
    LocalizableText _message;
};

class HostEndsWith final : public Cloneable<HostEndsWith> {
public:
    explicit HostEndsWith(const krel::xml::tree& definition);
    bool validate(const krel::xml::tree& value, const krel::xml::tree& parent, Error& error) const override;

private:
    krel::string _text;
    bool _allowEmpty;
    LocalizableText _message;
};

// A new validator for the definition element, or empty when its "type" names none of the above
// (type names compared exactly, letter case included).
krel::shared_ptr<Base> create(const krel::xml::tree& definition);

// Whether the value matches the pattern: an empty pattern matches nothing; "*x*" (at least two
// characters) means contains x ("**" any non-empty value); "*x" ends with x ("*" anything, the empty
// value included); "x*" begins with x; anything else equality. Bytes compared exactly, or with ASCII
// letters folded when ignoreCase. A "*" elsewhere is an ordinary character.
bool matchesPattern(krel::string_ref value, krel::string_ref pattern, bool ignoreCase) noexcept;

// Whether the text ends with the suffix, ASCII letters compared without case; an empty suffix always
// matches.
bool endsWithNoCase(krel::string_ref text, krel::string_ref suffix) noexcept;

} // namespace Rurezizer::Mergeable::Validator

namespace Rurezizer::Mergeable {

// Runs the rules in order over the settings node; the first failing rule stops the run, names its
// field in the record and gives false. True (the record untouched) when every rule passes.
bool validate(const krel::xml::tree& settings, krel::array_const_ref<Validator::Rule> rules, Validator::Error& error);

} // namespace Rurezizer::Mergeable
