// The states of one connectivity test as the VoIP test screen shows them. QML documents see the
// enumeration as "TestState" of the module "Tarvento" 1.0 and cannot create the holder.
#pragma once

#include <QObject>

class TestStates {
    Q_GADGET

public:
    enum Value { NotRun = 0, InProgress = 1, Info = 2, Warning = 3, Error = 4 };
    Q_ENUM(Value)
};
