// The editor a number-rewriting condition or action offers for its parameter. QML documents see the
// enumeration as "ParamEditor" of the module "Tarvento" 1.0 and cannot create the holder.
#pragma once

#include <QObject>

class ParamEditors {
    Q_GADGET

public:
    enum Value { TextParamEditor = 0, ComboBoxParamEditor = 1, NoParamEditor = 2 };
    Q_ENUM(Value)
};
