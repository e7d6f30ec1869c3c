// libFuzzer target: the relay's NoIncomingCall body (a flag byte, '1' when the account uses dialog
// ids, then the body). Properties:
//  - both lists come ordered by Call-ID;
//  - an id keeps the dialog-id flag only with a tag (or with nothing at all);
//  - an answered-elsewhere entry means a reason was given;
//  - the lists written back as a body (each id's text, "AnsweredElsewhere" or another reason) read
//    again the same lists, as long as no Call-ID comes both with and without tags (their order is
//    then the Call-ID's alone).
// Seeds: the table of registrator_agent_for_push_test.cpp.
#include "shared/Registrator/RegistratorAgentForPush.h"

#include "fuzz_support.h"
#include "krel_xml_writer.h"

#include <cstdint>
#include <string>

namespace {

using Registrator::PushCallId;

bool plainText(const krel::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

bool checkList(const krel::array<PushCallId>& ids, bool& roundTrips) {
    for (std::int32_t i = 0; i < ids.size(); ++i) {
        const PushCallId& id = ids[i];
        if (id.useDialogId && id.firstTag.empty() && id.secondTag.empty() && !id.callId.empty()) return false;
        if (!plainText(id.text())) roundTrips = false;
        if (i == 0) continue;
        const PushCallId& before = ids[i - 1];
        if (krel::compare(before.callId.view(), id.callId.view()) > 0) return false;
        if (before.callId == id.callId && before.useDialogId != id.useDialogId) roundTrips = false;
    }
    return true;
}

void writeList(std::string& out, const krel::array<PushCallId>& ids, const char* reason) {
    for (const PushCallId& id : ids) {
        out += "<Call><MissedReason>";
        out += reason;
        out += "</MissedReason><CallId>";
        out += fuzz::view(krel::xml::escape(id.text().view()));
        out += "</CallId></Call>";
    }
}

bool sameList(const krel::array<PushCallId>& a, const krel::array<PushCallId>& b) {
    if (a.size() != b.size()) return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]) || a[i].text() != b[i].text().view()) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input) return 0;
    const bool useDialogId = data[0] == '1';
    const auto calls = Registrator::parseRelayIncomingCalls(fuzz::chars(data + 1, size - 1), useDialogId);
    if (!calls) return 0;

    bool roundTrips = true;
    FUZZ_CHECK(checkList(calls->missed, roundTrips));
    FUZZ_CHECK(checkList(calls->answeredElsewhere, roundTrips));
    FUZZ_CHECK(calls->anyReason || calls->answeredElsewhere.empty());
    if (!roundTrips) return 0;

    std::string body = "<Body><IncomingCalls>";
    writeList(body, calls->missed, calls->anyReason ? "Timeout" : "");
    writeList(body, calls->answeredElsewhere, "AnsweredElsewhere");
    body += "</IncomingCalls></Body>";
    const auto again = Registrator::parseRelayIncomingCalls(fuzz::chars(body), useDialogId);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->anyReason == (calls->anyReason && (!calls->missed.empty() || !calls->answeredElsewhere.empty())));
    FUZZ_CHECK(sameList(again->missed, calls->missed));
    FUZZ_CHECK(sameList(again->answeredElsewhere, calls->answeredElsewhere));
    return 0;
}
