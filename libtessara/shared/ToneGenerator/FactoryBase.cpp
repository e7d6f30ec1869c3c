#include "shared/ToneGenerator/FactoryBase.h"

#include "krel_array.h"
#include "krel_convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <typeinfo>

namespace ToneGenerator {

namespace {

constexpr std::string_view keywords[] = {"repeat", "compound", "periodic", "silence", "sine", "wav"};

bool isKeyword(std::string_view word) noexcept {
    return std::find(std::begin(keywords), std::end(keywords), word) != std::end(keywords);
}

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

// An optional sign and decimal digits at the start, anything after ignored; within int32.
std::optional<std::int32_t> readInteger(std::string_view text) noexcept {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    const std::size_t digits = i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > std::int64_t{1} << 31)
            return std::nullopt;
    }
    if (i == digits)
        return std::nullopt;
    if (negative)
        value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> readDuration(std::string_view text) noexcept {
    const auto value = readInteger(text);
    if (!value || *value < 1)
        return std::nullopt;
    return value;
}

double readDecimal(std::string_view text) {
    krel::convert::number_cursor cursor;
    krel::convert::parse_double_range(cursor, krel::array_const_ref<char>(text.data(), text.size()));
    return cursor.value;
}

float readLevel(std::string_view text) {
    const double level = readDecimal(text);
    if (level < 0)
        return static_cast<float>(std::pow(10.0, level / 20.0) * 32767.0);
    // Huge linear levels are clamped by the sine itself.
    return static_cast<float>(std::clamp(level, -1e9, 1e9));
}

float readFrequency(std::string_view text) {
    return static_cast<float>(readDecimal(text));
}

std::vector<std::string_view> splitLeaf(std::string_view leaf, std::string_view separators, std::string_view keyword) {
    std::vector<std::string_view> pieces;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= leaf.size(); ++i) {
        if (i < leaf.size() && separators.find(leaf[i]) == std::string_view::npos)
            continue;
        const std::string_view piece = leaf.substr(begin, i - begin);
        if (!piece.empty() && piece != keyword)
            pieces.push_back(piece);
        begin = i + 1;
    }
    return pieces;
}

std::unique_ptr<Base> parseSineElement(std::string_view leaf, float sampleRate) {
    const auto pieces = splitLeaf(leaf, "(),", "sine");
    if (pieces.size() < 3)
        return nullptr;
    const auto duration = readDuration(pieces[0]);
    if (!duration)
        return nullptr;
    const float level = readLevel(pieces[1]);
    if (pieces.size() == 3) {
        auto sine = std::make_unique<RecurentSine>(sampleRate, readFrequency(pieces[2]), level);
        sine->durationMs = *duration;
        return sine;
    }
    auto compound = std::make_unique<Compound>();
    compound->setSampleRate(sampleRate);
    for (std::size_t i = 2; i < pieces.size(); ++i) {
        auto sine = std::make_unique<RecurentSine>(sampleRate, readFrequency(pieces[i]), level);
        sine->durationMs = *duration;
        compound->addChild(std::move(sine));
    }
    compound->durationMs = *duration;
    return compound;
}

std::unique_ptr<Base> parseSilenceElement(std::string_view leaf, float sampleRate) {
    const auto pieces = splitLeaf(leaf, "()", "silence");
    if (pieces.size() != 1)
        return nullptr;
    const auto duration = readDuration(pieces[0]);
    if (!duration)
        return nullptr;
    auto silence = std::make_unique<Silence>();
    silence->setSampleRate(sampleRate);
    silence->durationMs = *duration;
    return silence;
}

std::int32_t saturatingSum(std::int32_t a, std::int32_t b) noexcept {
    const std::int64_t sum = static_cast<std::int64_t>(a) + b;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

// A pending entry of the evaluation: a generator's place, or a plain text (a count, a bracket).
struct Item {
    bool generator = false;
    std::string text;
};

} // namespace

bool isValidToneDescription(std::string_view description) {
    if (description.size() > maxToneDescriptionLength)
        return false;
    std::string word;
    std::size_t depth = 0;
    for (const char c : description) {
        if (c == '(') {
            if (!isKeyword(word) || depth == maxToneNesting)
                return false;
            ++depth;
            word.clear();
        } else if (c == ')') {
            if (depth == 0)
                return false;
            --depth;
            word.clear();
        } else if (c == ',') {
            word.clear();
        } else {
            word += c;
        }
    }
    return depth == 0;
}

std::vector<std::string> tokenizeToneDescription(std::string_view description) {
    std::vector<std::string> tokens;
    std::string word;
    for (std::size_t i = 0; i < description.size(); ++i) {
        const char c = description[i];
        if (c == '(' || c == ')' || c == '*') {
            if (c != ')' && (word == "sine" || word == "wav" || word == "silence")) {
                // A leaf runs to its first ")" (or the end of a text that lacks one).
                const std::size_t close = description.find(')', i);
                const std::size_t end = close == std::string_view::npos ? description.size() : close + 1;
                word.append(description.substr(i, end - i));
                tokens.push_back(std::move(word));
                word.clear();
                i = end - 1;
                continue;
            }
            if (!word.empty())
                tokens.push_back(std::move(word));
            word.clear();
            tokens.emplace_back(1, c);
        } else if (c == ',') {
            if (!word.empty())
                tokens.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        tokens.push_back(std::move(word));
    return tokens;
}

std::unique_ptr<Base> FactoryBase::createTone(std::string_view description, std::int32_t sampleRate) {
    if (!isValidToneDescription(description))
        return nullptr;
    const auto rate = static_cast<float>(sampleRate);
    const std::vector<std::string> tokens = tokenizeToneDescription(description);
    // Both stacks hold their entries in text order from the top, because tokens are taken from the end.
    std::vector<std::unique_ptr<Base>> generators;
    std::vector<Item> items;
    for (std::size_t index = tokens.size(); index-- > 0;) {
        const std::string& token = tokens[index];
        std::unique_ptr<Base> leaf;
        bool isLeaf = true;
        if (startsWith(token, "sine"))
            leaf = parseSineElement(token, rate);
        else if (startsWith(token, "wav"))
            leaf = createFileTone(sampleRate, token);
        else if (startsWith(token, "silence"))
            leaf = parseSilenceElement(token, rate);
        else
            isLeaf = false;
        if (isLeaf) {
            if (leaf) {
                generators.push_back(std::move(leaf));
                items.push_back({true, {}});
            }
            continue;
        }
        if (token != "(") {
            items.push_back({false, token});
            continue;
        }
        // The structure check guarantees a keyword before every "("; a stray one builds nothing.
        std::string_view name;
        if (index > 0)
            name = tokens[--index];
        std::unique_ptr<Periodic> sequence;
        Repeat* repeat = nullptr;
        std::unique_ptr<Compound> compound;
        if (name == "periodic") {
            sequence = std::make_unique<Periodic>(rate, sampleRate / 64);
        } else if (name == "repeat") {
            auto made = std::make_unique<Repeat>(rate, sampleRate / 64);
            repeat = made.get();
            sequence = std::move(made);
        } else if (name == "compound") {
            compound = std::make_unique<Compound>();
            compound->setSampleRate(rate);
        }
        Base* construct = sequence ? static_cast<Base*>(sequence.get()) : compound.get();
        while (!items.empty()) {
            Item item = std::move(items.back());
            items.pop_back();
            if (item.generator) {
                std::unique_ptr<Base> element = std::move(generators.back());
                generators.pop_back();
                const std::int32_t duration = element->durationMs;
                if (sequence) {
                    sequence->addSegment(std::move(element), static_cast<float>(duration));
                    construct->durationMs = saturatingSum(construct->durationMs, duration);
                } else if (compound) {
                    compound->addChild(std::move(element));
                    construct->durationMs = std::max(construct->durationMs, duration);
                }
                continue;
            }
            if (item.text == ")")
                break;
            if (repeat)
                if (const auto count = readInteger(item.text))
                    repeat->maxRepetitions = *count;
        }
        // An empty sequence has no period to play: it is refused, and its construct keeps its other
        // elements.
        if (sequence && sequence->segments().empty())
            construct = nullptr;
        if (construct) {
            generators.push_back(sequence ? std::unique_ptr<Base>(std::move(sequence)) : std::unique_ptr<Base>(std::move(compound)));
            items.push_back({true, {}});
        }
    }
    if (generators.empty())
        return nullptr;
    return std::move(generators.back());
}

// ---- describeTone

namespace {

void appendNumber(std::string& out, double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

bool describeInto(std::string& out, const Base& generator) {
    if (typeid(generator) == typeid(RecurentSine)) {
        const auto& sine = static_cast<const RecurentSine&>(generator);
        // A negative amplitude would read back as decibels.
        if (generator.durationMs < 1 || (std::signbit(sine.amplitude()) && sine.amplitude() != 0.0f))
            return false;
        out += "sine(" + std::to_string(generator.durationMs) + ",";
        appendNumber(out, static_cast<double>(sine.amplitude()));
        out += ",";
        appendNumber(out, static_cast<double>(sine.frequency()));
        out += ")";
        return true;
    }
    if (typeid(generator) == typeid(Silence)) {
        if (generator.durationMs < 1)
            return false;
        out += "silence(" + std::to_string(generator.durationMs) + ")";
        return true;
    }
    if (typeid(generator) == typeid(Compound)) {
        const auto& compound = static_cast<const Compound&>(generator);
        out += "compound(";
        std::int32_t longest = 0;
        bool first = true;
        for (const auto& child : compound.children()) {
            if (!first)
                out += ",";
            first = false;
            if (!describeInto(out, *child))
                return false;
            longest = std::max(longest, child->durationMs);
        }
        out += ")";
        return longest == generator.durationMs;
    }
    if (typeid(generator) == typeid(Periodic) || typeid(generator) == typeid(Repeat)) {
        const auto& sequence = static_cast<const Periodic&>(generator);
        const bool isRepeat = typeid(generator) == typeid(Repeat);
        out += isRepeat ? "repeat(" : "periodic(";
        bool first = true;
        for (const auto& segment : sequence.segments()) {
            if (!first)
                out += ",";
            first = false;
            if (segment.durationMs != static_cast<float>(segment.generator->durationMs) ||
                !describeInto(out, *segment.generator))
                return false;
        }
        if (isRepeat) {
            const auto& repeat = static_cast<const Repeat&>(generator);
            if (repeat.maxRepetitions != -1) {
                if (!first)
                    out += ",";
                out += std::to_string(repeat.maxRepetitions);
            }
        }
        out += ")";
        return true;
    }
    return false;
}

} // namespace

std::optional<std::string> describeTone(const Base& generator) {
    std::string out;
    if (!describeInto(out, generator))
        return std::nullopt;
    return out;
}

} // namespace ToneGenerator
