// Operations of the default call handler that later work fills in. Each answers as a handler that
// cannot do it yet: a refusal (false).

#include "shared/Call/DefaultCallHandler.h"

// ---- file transfers
bool DefaultCallHandler::startFileTransfer(Rurezizer::EventHistory::Event::Pointer) { return false; }

bool DefaultCallHandler::composeMessageForCall(CallEventPointer, const krel::string&) { return false; }
