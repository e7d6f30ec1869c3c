// libFuzzer target: the id a push announced an incoming call with, as the call repository splits it
// for the push processor. The first byte's low bit is the account's "useDialogId"; the rest is the
// "pushCallId" text. Checked against a plain split of the same text:
//  - one part: the whole text is the call id, no tags; three parts: the three, in order, and joined
//    with '|' they give the text back; any other count: all three empty;
//  - the dialog flag is the account's, except that a call id without tags never asks for a dialog;
//  - an empty text stands for the event's number, written in decimal.
// Seeds: the table of the arrival record in call_repository_calls_test.cpp.
#include "shared/Call/Impl/CallRepositoryImpl.h"

#include "fuzz_support.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

struct Split : Call::RepositoryImpl {
    using RepositoryImpl::ArrivedCall;
    using RepositoryImpl::arrivedCallFor;
};

std::vector<std::string> plainSplit(std::string_view text) {
    std::vector<std::string> parts(1);
    for (const char c : text) {
        if (c == '|')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

constexpr std::uint32_t eventNumber = 4294967295u;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    const bool useDialogId = (data[0] & 1) != 0;
    const krel::string_ref text = fuzz::chars(data + 1, size - 1);
    Rurezizer::EventHistory::CallEvent::Pointer event(new Rurezizer::EventHistory::CallEvent());
    event->eventId = eventNumber;
    if (!text.empty())
        event->setAttribute(krel::string_ref("pushCallId"), text);
    const Split::ArrivedCall record = Split::arrivedCallFor(*event, useDialogId);

    const std::string_view source = text.empty() ? std::string_view("4294967295") : fuzz::view(text);
    const std::vector<std::string> parts = plainSplit(source);
    if (parts.size() == 1) {
        FUZZ_CHECK(fuzz::view(record.callId) == source);
        FUZZ_CHECK(record.firstTag.empty() && record.secondTag.empty());
    } else if (parts.size() == 3) {
        FUZZ_CHECK(fuzz::view(record.callId) == parts[0]);
        FUZZ_CHECK(fuzz::view(record.firstTag) == parts[1]);
        FUZZ_CHECK(fuzz::view(record.secondTag) == parts[2]);
        const std::string joined = std::string(fuzz::view(record.callId)) + "|" +
                                   std::string(fuzz::view(record.firstTag)) + "|" +
                                   std::string(fuzz::view(record.secondTag));
        FUZZ_CHECK(joined == source);
    } else {
        FUZZ_CHECK(record.callId.empty() && record.firstTag.empty() && record.secondTag.empty());
    }
    const bool bare = record.firstTag.empty() && record.secondTag.empty() && !record.callId.empty();
    FUZZ_CHECK(record.dialog == (useDialogId && !bare));
    return 0;
}
