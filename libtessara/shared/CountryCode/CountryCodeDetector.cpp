/*
 * Detection works on two forms of the same number. The rewritten "+" form is walked through a
 * digit trie, built once from the prefix table, to find the country; the text as typed then
 * selects a format row, and formatNumber groups it. DetectedNumber parses a peer text first and
 * falls back to the address text for display, while normalizedNumber passes its text straight to
 * detection and falls back to the input.
 */
#include "shared/CountryCode/CountryCodeDetector.h"

#include <string_view>

#include "shared/CountryCode/NationalFormats.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

namespace Rurezizer::CountryCode {

namespace {

std::string_view sv(krel::array_const_ref<char> text) noexcept {
    return {text.data(), static_cast<std::size_t>(text.size())};
}
std::string_view sv(const krel::string& text) noexcept { return text.view(); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The rewriting context of the default account; without a running registry, the neutral one.
NumberRewriting::Context defaultRewritingContext() {
    // A registry that runs but has no factory falls through to the neutral context too. Exceptions
    // of other types still reach the caller.
    try {
        if (const auto factory = SdkServiceHolder::get<NumberRewriting::ContextFactoryService>().lock())
            return factory->defaultContext();
    } catch (const krel::exception&) {
        // No registry (a tool, a test bench, shutdown): the rules see no outside facts.
    }
    return NumberRewriting::Context();
}

} // namespace

// One trie step per digit. A null row marks a node that only leads on to longer prefixes.
struct DefaultDetector::PrefixNode {
    PrefixNode* children[10] = {};
    const PrefixRow* row = nullptr;
};

// Nodes are handed out from blocks of 256 and released together with the detector: the trie never
// changes after construction, so there is nothing to free one by one.
class DefaultDetector::NodeBlocks {
public:
    PrefixNode* make() {
        // The counter starts at the block size, so the first call allocates. Growing the vector
        // moves only the owning pointers, so nodes already handed out keep their addresses.
        if (_used == blockSize) {
            _blocks.push_back(std::make_unique<PrefixNode[]>(blockSize));
            _used = 0;
        }
        return &_blocks.back()[_used++];
    }

private:
    static constexpr std::size_t blockSize = 256;
    std::vector<std::unique_ptr<PrefixNode[]>> _blocks;
    std::size_t _used = blockSize;
};

Detector::~Detector() = default;

DefaultDetector::DefaultDetector(const NumberRewriting::Rewriter& rewriter, const krel::small_string_map& iddFormatting)
    : _nodes(std::make_unique<NodeBlocks>()), _rewriter(rewriter), _iddFormatting(iddFormatting) {
    _root = _nodes->make();
    for (const PrefixRow* row = prefixTable(); row->prefix != nullptr; ++row) {
        PrefixNode* node = _root;
        // A prefix containing a non-digit is dropped whole: nodes made before that character stay
        // in the trie but get no row from it.
        bool whole = true;
        for (const char* c = row->prefix; *c != '\0'; ++c) {
            if (!isDigit(*c)) {
                whole = false;
                break;
            }
            // A reference to the parent's slot, so that assigning a new node also links it in.
            PrefixNode*& child = node->children[*c - '0'];
            if (child == nullptr)
                child = _nodes->make();
            node = child;
        }
        // A later row with the same prefix replaces the earlier one.
        if (whole && node != _root)
            node->row = row;
    }
}

// Defined here because destroying the block owner needs the complete NodeBlocks type.
DefaultDetector::~DefaultDetector() = default;

const PrefixRow* DefaultDetector::longestPrefixRow(std::string_view digits) const noexcept {
    const PrefixRow* found = nullptr;
    const PrefixNode* node = _root;
    // Each row met on the way down replaces the shorter match. If 41 and 4179 both had rows, 41791
    // would give the row of 4179 and 41441 that of 41. A non-digit or a missing child ends the
    // walk but keeps what was found.
    for (const char c : digits) {
        if (!isDigit(c))
            break;
        node = node->children[c - '0'];
        if (node == nullptr)
            break;
        if (node->row != nullptr)
            found = node->row;
    }
    return found;
}

bool DefaultDetector::detect(krel::array_const_ref<char> number, DetectionResult& result,
                             const NumberRewriting::Context* context) {
    const std::string_view typed = sv(number);
    const NumberRewriting::Result rewritten =
        context != nullptr ? _rewriter.rewrite(typed, *context) : _rewriter.rewrite(typed, defaultRewritingContext());

    // An international prefix as the user typed it ("+" by default) is printed by its own pattern.
    krel::string normalised;
    krel::string iddPattern;
    bool internationallyTyped = false;
    // The first key that begins the typed text wins, in the map's own order. With a key "00",
    // 0041791234567 becomes +41791234567. A text shorter than the key simply compares unequal.
    for (const auto& entry : _iddFormatting) {
        const std::string_view key = sv(entry.first);
        if (typed.substr(0, key.size()) == key) {
            normalised = krel::string("+");
            normalised.append(typed.substr(key.size()));
            iddPattern = entry.second;
            internationallyTyped = true;
            break;
        }
    }

    const std::string_view international = sv(rewritten.number);
    // At least one character must follow the "+".
    if (international.size() < 2 || international[0] != '+')
        return false;
    const PrefixRow* country = longestPrefixRow(international.substr(1));
    if (country == nullptr)
        return false;

    // Both ways to fail lie above this point, which is what keeps the result unchanged on failure.
    result.label = krel::string(country->label);
    result.prefix = krel::string(country->prefix);
    result.countryCode = krel::string(country->countryCode);
    result.countryCode3 = krel::string(country->countryCode3);
    result.rewrittenNumber = rewritten.number;

    const PrefixRow* format = nullptr;
    if (internationallyTyped) {
        // This row can differ from the country's row, since it is matched on the typed digits. The
        // walk stops at a separator, so "+41 79" is matched by 41 alone.
        format = longestPrefixRow(sv(normalised).substr(1));
    } else if (const NationalFormatList* list = nationalFormatsFor(krel::array_const_ref<char>(country->countryCode))) {
        // List order decides, so a general prefix has to stand after the special ones it covers.
        for (const PrefixRow& entry : *list)
            if (typed.substr(0, std::char_traits<char>::length(entry.prefix)) == entry.prefix) {
                format = &entry;
                break;
            }
    }
    // The typed text is formatted, not the normalised one, so the IDD pattern has to consume the
    // typed international prefix before the row's groups begin.
    if (format != nullptr)
        result.formattedNumber = formatNumber(krel::string(typed), *format, iddPattern);
    return true;
}

// With groups of 3, 3, 2 and 2, each trailed by a space, 0791234567 becomes "079 123 45 67".
krel::string formatNumber(const krel::string& number, const PrefixRow& row, const krel::string& iddPattern) {
    const std::string_view text = sv(number);
    std::string out;
    if (text.empty())
        return krel::string();
    std::string pattern(sv(iddPattern));
    // Only the count byte ends a format. Groups are copied as three raw bytes because lead and
    // trail may be NUL.
    if (row.format != nullptr)
        for (const char* group = row.format; group[0] != '\0'; group += 3)
            pattern.append(group, 3);

    std::size_t cursor = 0;
    // Groups the number does not reach write nothing, not even their lead: 0791 gives "079 1".
    for (std::size_t g = 0; g + 3 <= pattern.size() && cursor < text.size(); g += 3) {
        const int count = pattern[g] - '0';
        if (pattern[g + 1] != '\0')
            out.push_back(pattern[g + 1]);
        // A count of '0' takes no characters, yet its lead and trail are still written.
        if (count > 0) {
            const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(count), text.size() - cursor);
            out.append(text.substr(cursor, take));
            cursor += take;
        }
        if (pattern[g + 2] != '\0')
            out.push_back(pattern[g + 2]);
    }
    // The last group's trail precedes the remainder: 07912345678 gives "079 123 45 67 8".
    out.append(text.substr(cursor));

    std::size_t end = out.size();
    while (end > 0 && isSpace(out[end - 1]))
        --end;
    std::size_t begin = 0;
    while (begin < end && isSpace(out[begin]))
        ++begin;
    return krel::string(std::string_view(out).substr(begin, end - begin));
}

namespace {

// Peers that are not phone numbers skip detection. The text fallback also covers a recognised
// country without a matching format.
void detectInto(DetectedNumber& detected, Detector* detector, const NumberRewriting::Context* context) {
    if (detector != nullptr && detected.address.kind == krel::generic_peer_address::phone_number)
        detected.detected = detector->detect(detected.address.text, detected.result, context);
    if (detected.result.formattedNumber.empty())
        detected.result.formattedNumber = detected.address.text;
}

} // namespace

DetectedNumber::DetectedNumber(const krel::string& peer, Detector& detector, const NumberRewriting::Context* context)
    : address(krel::generic_peer_address::parse(peer)) {
    detectInto(*this, &detector, context);
}

DetectedNumber::DetectedNumber(krel::array_const_ref<char> peer, Detector& detector,
                               const NumberRewriting::Context* context)
    : DetectedNumber(krel::string(peer), detector, context) {}

// The context is tested first, so the detector is asked for only when a context exists.
DetectedNumber::DetectedNumber(krel::string peer) : address(krel::generic_peer_address::parse(std::move(peer))) {
    detectInto(*this, Context::currentOrNull() != nullptr ? Context::currentCountryCodeDetector() : nullptr, nullptr);
}

krel::string normalizedNumber(DefaultDetector* detector, krel::array_const_ref<char> number) {
    if (detector != nullptr) {
        DetectionResult result;
        if (detector->detect(number, result, nullptr) && !result.rewrittenNumber.empty())
            return std::move(result.rewrittenNumber);
    }
    return krel::string(number);
}

} // namespace Rurezizer::CountryCode
