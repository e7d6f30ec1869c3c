// The offered audio codecs follow the "allCodecs" preference.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Posix/RTP/CodecServiceImpl_Posix.h"
#include "shared_keys_test_support.h"

namespace {

std::vector<std::string> names(const Rtp::AudioCodecList& list) {
    std::vector<std::string> out;
    for (const auto& codec : list) {
        const auto n = codec->encodingName();
        out.emplace_back(n.data(), static_cast<std::size_t>(n.size()));
    }
    return out;
}

TEST(CodecServicePosix, PayloadNumbersKeepTheirOrderAndSkipWhatIsNotCarried) {
    struct Case {
        const char* setting;
        std::vector<std::int32_t> numbers;
    } cases[] = {
        {"0,8,9,3,102,18,103", {0, 8, 9, 3, 102, 18, 103}},
        {" 0 , 8,\t9 ", {0, 8, 9}},
        {"0,0", {0, 0}},
        {"0,abc,8x,200,8", {0, 8}},
        {"107", {107}},
        {"", {}},
        {",,", {}},
        {"-0,+8,99999999999", {0}},
    };
    for (const Case& c : cases) {
        const auto got = Rurezizer::RTP::CodecServiceImpl_Posix::payloadNumbers(krel::string_ref(c.setting));
        EXPECT_EQ(std::vector<std::int32_t>(got.begin(), got.end()), c.numbers) << c.setting;
    }
}

TEST(CodecServicePosix, TheServiceBuildsTheListFromThePreferenceOrNoneWithoutIt) {
    auto keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
    Rurezizer::RTP::CodecServiceImpl_Posix service{
        krel::weak_ptr<Rurezizer::RTP::CodecServiceImpl_Posix::SharedKeysService>(keys)};

    const auto defaults = service.createAudioCodecs();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(names(*defaults), (std::vector<std::string>{"PCMU/8000", "PCMA/8000", "G722/8000", "GSM/8000",
                                                           "ILBC/8000", "G729/8000", "opus/48000"}));
    EXPECT_TRUE(service.createVideoCodecs().empty());

    // A read-only key changes only by a configured default.
    keys->keys().allCodecs.overrideDefault("9, 107,0");
    const auto chosen = service.createAudioCodecs();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(names(*chosen), (std::vector<std::string>{"G722/8000", "AMR-WB/16000", "PCMU/8000"}));

    keys.reset();
    EXPECT_FALSE(service.createAudioCodecs()) << "the preferences are gone";
}

} // namespace
