// The kinds of call-log entry the call-log lists and their filter tell apart. QML documents see the
// enumeration as "CallLogEntryType" of the module "Tarvento" 1.0 and cannot create the holder.
#pragma once

#include <QObject>

class CallLogEntryTypes {
    Q_GADGET

public:
    enum Value { AllCalls = 0, MissedCalls = 1, VoiceMail = 2 };
    Q_ENUM(Value)
};
