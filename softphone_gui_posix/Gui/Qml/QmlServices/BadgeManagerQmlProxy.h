// BadgeManagerQmlProxy: the singleton "BadgeManager" of the module "Tarvento" 1.0, over the badge
// key "calls". callsBadgesCount is the sum of the counts stored under it, or undefined (an invalid
// QVariant, not 0) when nothing is stored; it is asked on every read and never announced.
// clearCallsBadges removes every entry under the key.
//
// Thread: the GUI thread.
#pragma once

#include "krel_handle.h"

#include <QObject>
#include <QVariant>

#include "shared/Badges/BadgeManager.h"

#include <functional>

class BadgeManagerQmlProxy final : public QObject, public krel::enable_handle2_disposer {
    Q_OBJECT
    Q_PROPERTY(QVariant callsBadgesCount READ callsBadgesCount)

public:
    // The badge manager (looked up at each use).
    using Source = std::function<krel::shared_ptr<Rurezizer::BadgeManager>()>;
    static Source sdkSource();

    explicit BadgeManagerQmlProxy(QObject* parent = nullptr);
    BadgeManagerQmlProxy(Source source, QObject* parent);
    ~BadgeManagerQmlProxy() override;

    QVariant callsBadgesCount() const;
    Q_INVOKABLE void clearCallsBadges();

private:
    Source _source;
};
