// libFuzzer target: the body of a device feature-key NOTIFY ("as-feature-event") as the feature-key
// client reads it.
//
// Input: the body. A body starting with "--" is taken as multipart/mixed with the boundary that
// follows up to the first line end; any other as application/x-as-feature-event+xml. Properties:
//  - an oversized body is refused;
//  - a refused body leaves the states as they were;
//  - every reported feature is on or off, and a feature not reported has no target;
//  - the report written back as a multipart body reads back as the same report, and so does each of
//    its event documents on its own, laid over the same states.
#include "fuzz_support.h"

#include <cstdint>
#include <string_view>

#include "krel_xml_tree.h"
#include "shared/BroadSoft/FeatureEvents.h"

namespace {

using Broadsoft::FeatureStates;

krel::string_ref ref(std::string_view t) {
    return krel::string_ref(t.data(), static_cast<std::int32_t>(t.size()));
}

bool validState(std::int32_t state) {
    return state == Broadsoft::featureNotReported || state == Broadsoft::featureOn || state == Broadsoft::featureOff;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(Broadsoft::maxFeatureEventBodyBytes) + 16)
        return 0;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string_view type = "application/x-as-feature-event+xml";
    std::string_view boundary;
    if (body.starts_with("--")) {
        const std::size_t end = body.find_first_of("\r\n");
        boundary = body.substr(2, end == std::string_view::npos ? body.size() - 2 : end - 2);
        type = "multipart/mixed";
    }

    FeatureStates before;
    before.forwardBusy = Broadsoft::featureOn;
    before.forwardBusyNumber = krel::string("100");
    FeatureStates read = before;
    const bool accepted = Broadsoft::readFeatureEventBody(ref(type), ref(boundary), ref(body), read);
    if (size > static_cast<std::size_t>(Broadsoft::maxFeatureEventBodyBytes))
        FUZZ_CHECK(!accepted);
    if (!accepted) {
        FUZZ_CHECK(read == before);
        return 0;
    }
    for (std::int32_t state : {read.doNotDisturb, read.forwardAlways, read.forwardBusy, read.forwardNoAnswer})
        FUZZ_CHECK(validState(state));
    for (Broadsoft::Forwarding which :
         {Broadsoft::Forwarding::Always, Broadsoft::Forwarding::Busy, Broadsoft::Forwarding::NoAnswer})
        if (read.state(which) == Broadsoft::featureNotReported)
            FUZZ_CHECK(read.number(which).empty());

    const Broadsoft::FeatureEventBody written = Broadsoft::writeFeatureEventBody(read, krel::string_ref("alice"));
    FeatureStates again;
    FUZZ_CHECK(Broadsoft::readFeatureEventBody(ref("multipart/mixed"), written.boundary.view(), written.text.view(),
                                               again));
    FUZZ_CHECK(again == read);

    FeatureStates fromDocuments;
    for (const krel::xml::tree& document : Broadsoft::writeFeatureEvents(read, krel::string_ref("alice")))
        FUZZ_CHECK(Broadsoft::readFeatureEvent(document, fromDocuments));
    FUZZ_CHECK(fromDocuments == read);
    return 0;
}
