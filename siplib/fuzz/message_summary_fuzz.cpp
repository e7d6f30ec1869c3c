// libFuzzer target: message-summary bodies, as voice-mail servers send them in NOTIFY requests.
//
// Properties: reading never fails and never reads outside the body; the record written back as a
// canonical body reads back to the same record.
#include "Sip_MessageSummary.h"

#include "siplib_fuzz_support.h"

#include <cstdint>
#include <string>

namespace {

void append_counts(std::string& out, const char* name, const Sip::MessageSummary::Counts& c) {
    out += name;
    out += std::to_string(c.newMessages) + "/" + std::to_string(c.oldMessages) + " (" + std::to_string(c.newUrgent) +
           "/" + std::to_string(c.oldUrgent) + ")\r\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000)
        return 0;
    const krel::array_const_ref<char> body(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size));
    Sip::MessageSummary first;
    SIPLIB_FUZZ_CHECK(Sip::parseMessageSummary(first, body));

    std::string canonical = first.messagesWaiting ? "Messages-Waiting: yes\r\n" : "Messages-Waiting: no\r\n";
    canonical += "Message-Account: " + std::string(first.messageAccount.data(), first.messageAccount.size()) + "\r\n";
    append_counts(canonical, "Voice-Message: ", first.voice);
    append_counts(canonical, "Email: ", first.email);
    append_counts(canonical, "Fax: ", first.fax);
    append_counts(canonical, "Video: ", first.video);
    Sip::MessageSummary again;
    SIPLIB_FUZZ_CHECK(Sip::parseMessageSummary(
        again, krel::array_const_ref<char>(canonical.data(), static_cast<std::int32_t>(canonical.size()))));
    SIPLIB_FUZZ_CHECK(again.messagesWaiting == first.messagesWaiting);
    SIPLIB_FUZZ_CHECK(again.messageAccount.view() == first.messageAccount.view());
    SIPLIB_FUZZ_CHECK(again.voice == first.voice && again.email == first.email);
    SIPLIB_FUZZ_CHECK(again.fax == first.fax && again.video == first.video);

    Sip::MessageSummary::Counts counts;
    (void)Sip::parseMessageSummaryCounts(counts, body);
    return 0;
}
