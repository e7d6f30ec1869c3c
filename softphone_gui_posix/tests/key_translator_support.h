// A translator for tests: every text comes back as its key with its arguments and count, so that a
// test sees which text was asked for with what.
#pragma once

#include "krel_translator.h"

#include <cstdint>
#include <optional>
#include <string>

namespace key_translator {

// Both overloads end in render, which writes key, arguments and count into one string. Key "k"
// with the arguments "x" and 3 and the count 2 gives "k(x,3)#2"; without arguments and count it is
// just "k".
class KeyTranslator final : public krel::translation::translator {
public:
    krel::stable_array<char> translate(const krel::stable_array<char>& key,
                                       const krel::array<krel::translation::argument>& arguments) override {
        return render(key, arguments, std::nullopt);
    }
    krel::stable_array<char> translate(const krel::stable_array<char>& key, std::int32_t count,
                                       const krel::array<krel::translation::argument>& arguments) override {
        return render(key, arguments, count);
    }

private:
    static krel::stable_array<char> render(const krel::stable_array<char>& key,
                                           const krel::array<krel::translation::argument>& arguments,
                                           std::optional<std::int32_t> count) {
        std::string out(key.data(), static_cast<std::size_t>(key.size()));
        if (arguments.size() > 0) {
            out += '(';
            for (std::int32_t i = 0; i < arguments.size(); ++i) {
                if (i > 0)
                    out += ',';
                // An argument that is neither a string nor an int32 adds no text, but its comma
                // stays, so the later ones keep their positions: "k(x,,3)".
                if (const auto* text = arguments[i].get_if<krel::string>())
                    out += std::string(text->data(), static_cast<std::size_t>(text->size()));
                else if (const auto* number = arguments[i].get_if<std::int32_t>())
                    out += std::to_string(*number);
            }
            out += ')';
        }
        // Tests whether a count was passed, not its value: a count of 0 still gives "#0", which
        // tells it apart from the overload without a count.
        if (count)
            out += '#' + std::to_string(*count);
        return krel::stable_array<char>(krel::array_const_ref<char>(out));
    }
};

// Puts a KeyTranslator in place while it lives.
class KeyTranslatorScope {
public:
    // The member initializer has already made _translator when this body runs. The lookup holds it
    // weakly, so installing it does not prolong the translator's life, and it ignores the
    // location, so every caller gets the same translator. Nested scopes have to end in reverse
    // order, because each one puts back the lookup it replaced.
    KeyTranslatorScope() {
        krel::weak_ptr<KeyTranslator> weak(_translator);
        _previous = krel::translation::set_translator_lookup(
            [weak](const krel::location&) { return krel::weak_ptr<krel::translation::translator>(weak); });
    }
    // Runs before the members are destroyed, so the translator is still alive until the earlier
    // lookup is back in place.
    ~KeyTranslatorScope() { krel::translation::set_translator_lookup(std::move(_previous)); }

private:
    krel::shared_ptr<KeyTranslator> _translator = krel::make_shared<KeyTranslator>();
    krel::translation::translator_lookup _previous;
};

} // namespace key_translator
