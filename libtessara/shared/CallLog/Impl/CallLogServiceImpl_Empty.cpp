#include "shared/CallLog/Impl/CallLogServiceImpl_Empty.h"

namespace Rurezizer::CallLog {

void CallLogServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CallLogServiceImpl_Empty, CallLogService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<CallLogServiceImpl_Empty>()); }));
}

krel::belts::belt<BTP::State> CallLogServiceImpl_Empty::getCallFetchStateOnBelt() {
    return krel::belts::just_hanging(BTP::State::Idle());
}

krel::belts::belt<BTP::State> CallLogServiceImpl_Empty::getVoiceMailFetchStateOnBelt() {
    return krel::belts::just_hanging(BTP::State::Idle());
}

krel::belts::belt<krel::result<void, krel::error_stack>> CallLogServiceImpl_Empty::getCallFetchResultOnBelt() {
    return krel::belts::just_hanging(krel::result<void, krel::error_stack>::success());
}

krel::belts::belt<krel::result<void, krel::error_stack>> CallLogServiceImpl_Empty::getVoiceMailFetchResultOnBelt() {
    return krel::belts::just_hanging(krel::result<void, krel::error_stack>::success());
}

void CallLogServiceImpl_Empty::deleteVoiceMail(std::uint64_t, Completion done) {
    refuse(std::move(done), "No voicemail synchronisation to delete through");
}

void CallLogServiceImpl_Empty::markVoiceMailAsRead(std::uint64_t, Completion done) {
    refuse(std::move(done), "No voicemail synchronisation to mark as read through");
}

void CallLogServiceImpl_Empty::refuse(Completion done, krel::string_ref what) {
    if (!done)
        return;
    krel::error_stack errors;
    errors.push(krel::generic_error::make(krel::generic_error::precondition_violation), KREL_LOCATION,
                krel::string(what));
    _completions.post(krel::make_message([done = std::move(done), errors = std::move(errors)]() mutable {
        done(krel::result<void, krel::error_stack>::failure(std::move(errors)));
    }));
}

} // namespace Rurezizer::CallLog
