// What a row of the rewriting-rule screen edits: one of the rule's conditions or one of its actions.
// QML documents see the enumeration as "ConfigureRewritingRuleScreenItemType" of the module
// "Tarvento" 1.0 and cannot create the holder.
#pragma once

#include <QObject>

class ConfigureRewritingRuleScreenItemTypes {
    Q_GADGET

public:
    enum Value { Condition = 0, Action = 1 };
    Q_ENUM(Value)
};
