/*
 * Answers command-URI requests with nothing: the address builders ignore their argument and return
 * an empty string, and the support queries return false. The two groups have to agree, since a
 * caller may go by the flag or by the address. No state is kept, so the calls may come in any
 * order.
 */
#include "shared/CommandUri/Impl/CommandUriServiceImpl_Empty.h"

namespace Rurezizer::CommandUri {

void CommandUriServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CommandUriServiceImpl_Empty, CommandUriService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CommandUriServiceImpl_Empty>()); }));
}

krel::string CommandUriServiceImpl_Empty::callUri(krel::string_ref) {
    return krel::string();
}

krel::string CommandUriServiceImpl_Empty::videoCallUri(krel::string_ref) {
    return krel::string();
}

krel::string CommandUriServiceImpl_Empty::messageUri(krel::string_ref) {
    return krel::string();
}

krel::string CommandUriServiceImpl_Empty::emailUri(krel::string_ref) {
    return krel::string();
}

krel::string CommandUriServiceImpl_Empty::chatUri(krel::string_ref) {
    return krel::string();
}

krel::string CommandUriServiceImpl_Empty::meetingUri(krel::string_ref) {
    return krel::string();
}

krel::string CommandUriServiceImpl_Empty::contactUri(krel::string_ref) {
    return krel::string();
}

// Changing one of these answers to true also needs its builder above to return an address, here
// callUri.
bool CommandUriServiceImpl_Empty::supportsCall() {
    return false;
}

bool CommandUriServiceImpl_Empty::supportsVideoCall() {
    return false;
}

bool CommandUriServiceImpl_Empty::supportsMessage() {
    return false;
}

bool CommandUriServiceImpl_Empty::supportsEmail() {
    return false;
}

bool CommandUriServiceImpl_Empty::supportsChat() {
    return false;
}

bool CommandUriServiceImpl_Empty::supportsMeeting() {
    return false;
}

bool CommandUriServiceImpl_Empty::supportsContact() {
    return false;
}

} // namespace Rurezizer::CommandUri
