#include "Sip_Call.h"

namespace Sip {

Call::Call(krel::auto_ptr<Dialog> dialog, krel::auto_ptr<MessageSessionDescription> theirOffer, const tree&,
           krel::auto_ptr<tree> ourResponse, text_ref logPrefix)
    : _engineReference(dialog->engine()),
      _engine(&dialog->engine()),
      _logContext(logPrefix),
      _stateChanged(_engine->dispatcher()),
      _remoteControlHoldRequest(_engine->dispatcher()),
      _remoteControlUnholdRequest(_engine->dispatcher()),
      _invite(_engine->dispatcher()),
      _transfer(_engine->dispatcher()),
      _infoSource(_engine->dispatcher()),
      _notifySource(_engine->dispatcher()),
      _dialog(std::move(dialog)),
      _remoteContactChanged(_engine->dispatcher()),
      _liveCall(*_engine),
      _source(_engine->dispatcher()) {
    _invite.theirOffer = std::move(theirOffer);
    _invite.pending2xx = std::move(ourResponse);
}

krel::auto_ptr<tree> Call::createResponse(Shared& engine, text_ref code, text_ref phrase, const tree& request) {
    return engine.createServerResponse(request, code, phrase);
}

void Call::respStartRetransmission() {}
void Call::respRetransmit() {}
void Call::respAckTimeout() {}
void Call::serverRequestACK(id_type, krel::auto_ptr<tree>) {}
void Call::serverRequestBYE(id_type, krel::auto_ptr<tree>) {}
void Call::writeResponse(id_type, const tree&, text_ref, text_ref) {}

} // namespace Sip
