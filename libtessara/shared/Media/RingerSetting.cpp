#include "shared/Media/RingerSetting.h"

#include "krel_number_text.h"

namespace Rurezizer {

namespace {

std::int32_t digitOf(std::int32_t component) noexcept {
    return component >= 0 && component <= 2 ? component + 1 : 0;
}

std::int32_t componentOf(char digit) noexcept {
    return digit == '2' ? 1 : (digit == '3' ? 2 : 0);
}

} // namespace

krel::string RingerSetting::text() const {
    krel::decimal_text digits;
    krel::append_int(digits, digitOf(first) * 10 + digitOf(second));
    return krel::string(digits.view());
}

RingerSetting RingerSetting::fromText(krel::string_ref text) noexcept {
    if (text.empty())
        return RingerSetting{0, 0};
    if (text == krel::string_ref("silent"))
        return RingerSetting{2, 2};
    if (text == krel::string_ref("vibrate"))
        return RingerSetting{1, 2};
    if (text == krel::string_ref("full"))
        return RingerSetting{1, 1};
    if (text == krel::string_ref("loud"))
        return RingerSetting{2, 1};
    if (text.size() == 2)
        return RingerSetting{componentOf(text[0]), componentOf(text[1])};
    return RingerSetting{2, 1};
}

} // namespace Rurezizer
