// libFuzzer target: badges.bson's reader over arbitrary bytes. Properties:
//  - the counters read are sorted by channel then subchannel (bytes), with no key twice;
//  - the document written for them reads back as the same counters, and writing those again gives the
//    same bytes;
//  - bytes that are no well-formed document give no counter at all.
// Seeds: the files of badge_manager_test.cpp (ours and those Python's BSON library wrote).
#include "shared/Badges/Impl/BadgeManagerImpl.h"

#include "fuzz_support.h"

#include "krel_bson.h"

#include <cstdint>

using Rurezizer::BadgeManagerImpl;

namespace {

bool sameCounters(const krel::array<BadgeManagerImpl::Entry>& a, const krel::array<BadgeManagerImpl::Entry>& b) {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i) {
        if (a[i].key.channel.view() != b[i].key.channel.view() ||
            a[i].key.subchannel.view() != b[i].key.subchannel.view() ||
            !(a[i].value == b[i].value))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16)
        return 0;
    const krel::array_const_ref<unsigned char> input(data, static_cast<std::int32_t>(size));
    krel::array<BadgeManagerImpl::Entry> badges;
    const bool wellFormed = BadgeManagerImpl::deserialize(input, badges);
    FUZZ_CHECK(wellFormed || badges.empty());
    for (std::int32_t i = 1; i < badges.size(); ++i) {
        const int channel = krel::compare(badges[i - 1].key.channel.view(), badges[i].key.channel.view());
        FUZZ_CHECK(channel < 0 ||
                   (channel == 0 &&
                    krel::compare(badges[i - 1].key.subchannel.view(), badges[i].key.subchannel.view()) < 0));
    }

    krel::json::object document;
    BadgeManagerImpl::serialize(badges, document);
    krel::array<unsigned char> written;
    FUZZ_CHECK(krel::bson::serialize(written, document));
    krel::array<BadgeManagerImpl::Entry> again;
    FUZZ_CHECK(BadgeManagerImpl::deserialize(written.view(), again));
    FUZZ_CHECK(sameCounters(badges, again));
    krel::json::object redone;
    BadgeManagerImpl::serialize(again, redone);
    krel::array<unsigned char> rewritten;
    FUZZ_CHECK(krel::bson::serialize(rewritten, redone));
    FUZZ_CHECK(rewritten.view() == written.view());
    return 0;
}
