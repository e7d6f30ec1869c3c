// Which country a telephone number belongs to, and its display form grouped the way that country
// writes it. The country comes from the number as number rewriting turns it into "+" and digits (so
// national input is understood in the user's own country); the grouping follows the number as it
// was typed: by the matching prefix row when it was typed with an international prefix, otherwise
// by the detected country's national list.
//
// Thread: a detector never changes after construction; detect may run on any thread on which the
// rewriter and the rewriting-context factory may be used.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "krel_peer_address.h"
#include "krel_small_string_map.h"
#include "krel_string.h"
#include "shared/CountryCode/CountryCodePrefixTable.h"

namespace NumberRewriting {
class Context;
class Rewriter;
} // namespace NumberRewriting

namespace Rurezizer::CountryCode {

struct DetectionResult {
    krel::string label;
    // The matched row's digits without "+": longer than the calling code for a sub-prefix row.
    krel::string prefix;
    krel::string countryCode;
    krel::string countryCode3;
    // Empty when no format applies.
    krel::string formattedNumber;
    // The number as number rewriting returned it.
    krel::string rewrittenNumber;
};

class Detector {
public:
    virtual ~Detector();
    // Whether the number's rewritten form names a country. Only writes fields of the result (a
    // caller starts from an empty record) and leaves it untouched on failure. Without a context the
    // default account's rewriting context is used. Errors of the rewriter reach the caller.
    virtual bool detect(krel::array_const_ref<char> number, DetectionResult& result,
                        const NumberRewriting::Context* context) = 0;
};

class DefaultDetector : public Detector {
public:
    // The rewriter is referenced, not owned, and must outlive the detector: rules it loads later
    // apply to later detections. The formatting map is copied: its keys are international prefixes
    // as users type them, its values the patterns that print them.
    DefaultDetector(const NumberRewriting::Rewriter& rewriter, const krel::small_string_map& iddFormatting);
    ~DefaultDetector() override;
    DefaultDetector(const DefaultDetector&) = delete;
    DefaultDetector& operator=(const DefaultDetector&) = delete;

    bool detect(krel::array_const_ref<char> number, DetectionResult& result,
                const NumberRewriting::Context* context) override;

private:
    struct PrefixNode;
    class NodeBlocks;

    // The row of the longest prefix of the digits that names one; null when none does.
    const PrefixRow* longestPrefixRow(std::string_view digits) const noexcept;

    std::unique_ptr<NodeBlocks> _nodes;
    PrefixNode* _root = nullptr;
    const NumberRewriting::Rewriter& _rewriter;
    krel::small_string_map _iddFormatting;
};

// The number grouped by the IDD pattern (taken whole) followed by the row's format; the rest of a
// number longer than the groups is appended unseparated. White space is trimmed from both ends.
krel::string formatNumber(const krel::string& number, const PrefixRow& row, const krel::string& iddPattern);

// A peer text with what detection found in it. `formattedNumber` of the result always holds
// something to show: the address text when no format applied.
struct DetectedNumber {
    krel::generic_peer_address address;
    DetectionResult result;
    bool detected = false;

    DetectedNumber(const krel::string& peer, Detector& detector, const NumberRewriting::Context* context);
    DetectedNumber(krel::array_const_ref<char> peer, Detector& detector, const NumberRewriting::Context* context);
    // With the SDK context's detector; without one nothing is detected.
    explicit DetectedNumber(krel::string peer);
};

// The normalised form the event history matches by: the detected number's rewritten form, or the
// number itself when there is no detector or it names no country.
krel::string normalizedNumber(DefaultDetector* detector, krel::array_const_ref<char> number);

} // namespace Rurezizer::CountryCode
