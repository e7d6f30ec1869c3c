// The call-log service while no synchronisation agent exists: both synchronisations stand Idle with a
// successful last fetch, and the voicemail requests fail (there is no server to carry them to), each
// told to its completion on the next turn of the loop.
//
// Thread: the core message loop's.
#pragma once

#include "shared/CallLog/CallLogService.h"

#include "krel_message.h"

namespace Rurezizer::CallLog {

class CallLogServiceImpl_Empty final : public CallLogService {
public:
    static void registerService(krel::service_collection& bundle);

    // CallLogService
    krel::belts::belt<BTP::State> getCallFetchStateOnBelt() override;
    krel::belts::belt<BTP::State> getVoiceMailFetchStateOnBelt() override;
    krel::belts::belt<krel::result<void, krel::error_stack>> getCallFetchResultOnBelt() override;
    krel::belts::belt<krel::result<void, krel::error_stack>> getVoiceMailFetchResultOnBelt() override;
    void deleteVoiceMail(std::uint64_t id, Completion done) override;
    void markVoiceMailAsRead(std::uint64_t id, Completion done) override;

private:
    void refuse(Completion done, krel::string_ref what);

    // Destroyed with the service: a completion still waiting is dropped.
    krel::message::source _completions;
};

} // namespace Rurezizer::CallLog
