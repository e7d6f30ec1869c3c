// QmlUtils: file operations that QML lacks, as the singleton "QmlUtils" of the module "Tarvento" 1.0.
// One object per process, made on first use and never deleted.
//
// copyFile(source, destination) copies a local file; each side is a "file:" URL or a plain path,
// and any other URL (qrc:, http:) is refused. It never overwrites: an existing destination gives false
// and is left alone. The bytes go to a temporary file beside the destination, which takes the
// destination's name only once it is whole, so a failed copy leaves no half file. Nothing is logged
// here; the calling QML logs a failure.
//
// Thread: the GUI thread.
#pragma once

#include "krel_handle.h"

#include <QObject>
#include <QString>

class QmlUtils final : public QObject, public krel::enable_handle2_disposer {
    Q_OBJECT

public:
    static QmlUtils* instance();

    Q_INVOKABLE bool copyFile(const QString& sourcePath, const QString& destinationPath) const;

    // The local path a source or destination text names; empty for a URL of another scheme.
    static QString localPathOf(const QString& text);

private:
    QmlUtils() = default;
};
