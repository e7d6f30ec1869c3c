// ContactItemData: the person behind one remote address as the call-log rows show it: the name, the
// initials and colours of the placeholder avatar, the avatar in two sizes, whether the initials show
// instead of a picture, and the busy-lamp (BLF) colour and text. QML knows it as "ContactItemData" of
// the module "Tarvento" 1.0 (creatable); each CallLogEntry owns one for its party.
//
// refresh() recomputes everything: the contact that matches the address for the default account
// names the party (else the fallback name, the server's name of the row, when there is one); initials
// and colours follow a name whose initials are Latin letters (others keep theirs); each size asks for
// its avatar picture and shows the theme's default avatar ("asset:" and its image) until, or instead
// of, a picture. A picture goes to the engine's image provider under the SHA-1 of its request's name
// and shows as "image://assetimage/<40 hex digits>". updateBlf() re-reads the BLF state.
//
// A picture that arrives for an item that is gone, or when no engine exists, is dropped; releasing an
// avatar request (a new one, or the item's end) cancels it.
//
// What it reads comes from an Environment (the SDK's unless a test puts its own in place).
//
// Thread: the GUI thread.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"

#include <QObject>
#include <QPixmap>
#include <QString>

#include <cstdint>
#include <functional>

class ContactItemData : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString displayName READ displayName WRITE set_displayName NOTIFY displayNameChanged)
    Q_PROPERTY(QString contactInitials READ contactInitials WRITE set_contactInitials NOTIFY contactInitialsChanged)
    Q_PROPERTY(QString titleColor READ titleColor WRITE set_titleColor NOTIFY titleColorChanged)
    Q_PROPERTY(QString backgroundColor READ backgroundColor WRITE set_backgroundColor NOTIFY backgroundColorChanged)
    Q_PROPERTY(QString blfColor READ blfColor WRITE set_blfColor NOTIFY blfColorChanged)
    Q_PROPERTY(QString blfText READ blfText WRITE set_blfText NOTIFY blfTextChanged)
    Q_PROPERTY(QString avatarPathLarge READ avatarPathLarge WRITE set_avatarPathLarge NOTIFY avatarPathLargeChanged)
    Q_PROPERTY(QString avatarPathThumb READ avatarPathThumb WRITE set_avatarPathThumb NOTIFY avatarPathThumbChanged)
    Q_PROPERTY(bool shouldShowInitialsLarge READ shouldShowInitialsLarge WRITE set_shouldShowInitialsLarge NOTIFY
                   shouldShowInitialsLargeChanged)
    Q_PROPERTY(bool shouldShowInitialsThumb READ shouldShowInitialsThumb WRITE set_shouldShowInitialsThumb NOTIFY
                   shouldShowInitialsThumbChanged)

public:
    enum class AvatarSize { Thumbnail = 0, Large = 1 };

    struct Match {
        bool found = false;
        QString displayName; // what the matching left as the party's name
    };
    struct Blf {
        bool known = false;
        QString color; // a theme colour key's value
        QString text;
    };
    // The avatar picture's result: a picture, or nothing (the default avatar shows).
    using AvatarDone = krel::callback<void(krel::optional<QPixmap>)>;
    struct Environment {
        // The contact behind the address for the default account.
        std::function<Match(const QString& remoteUri)> match;
        // The text and background colours of the initials avatar.
        std::function<std::pair<QString, QString>(const QString& remoteUri, const QString& displayName)> colors;
        // The theme's image file of the default avatar.
        std::function<QString()> defaultAvatarImage;
        // Starts the request of the party's avatar in a size; nothing when the party has none. The
        // name is what the picture's id is made from.
        struct AvatarRequest {
            QString name;
            krel::handle2 handle;
        };
        std::function<krel::optional<AvatarRequest>(const QString& remoteUri, AvatarSize size, AvatarDone done)>
            requestAvatar;
        std::function<Blf(const QString& remoteUri)> blf;
    };
    // The SDK's: the event history's contact matcher, the initials palette, the theme, the default
    // account's busy lamps. No avatar source reaches the desktop yet, so every party shows the default
    // avatar.
    static Environment sdkEnvironment();
    // The lamp a busy-lamp state shows (a value of Rurezizer::BusyLampField::State): known for idle,
    // ringing, on a call, do-not-disturb and error, with its theme colour and text; unknown otherwise.
    static Blf blfOf(std::int32_t state);
    // Puts an environment in place for the items made while it lives.
    class ScopedEnvironment {
    public:
        explicit ScopedEnvironment(Environment environment);
        ~ScopedEnvironment();

    private:
        Environment _previous;
    };

    explicit ContactItemData(QObject* parent = nullptr);
    ContactItemData(const QString& remoteUri, const QString& fallbackName, QObject* parent = nullptr);
    ~ContactItemData() override;

    QString displayName() const { return _displayName; }
    QString contactInitials() const { return _contactInitials; }
    QString titleColor() const { return _titleColor; }
    QString backgroundColor() const { return _backgroundColor; }
    QString blfColor() const { return _blfColor; }
    QString blfText() const { return _blfText; }
    QString avatarPathLarge() const { return _avatarPathLarge; }
    QString avatarPathThumb() const { return _avatarPathThumb; }
    bool shouldShowInitialsLarge() const { return _shouldShowInitialsLarge; }
    bool shouldShowInitialsThumb() const { return _shouldShowInitialsThumb; }

    const QString& remoteUri() const { return _remoteUri; }

    void refresh();
    void setAvatarAsset(AvatarSize size);
    void useDefaultAvatar(AvatarSize size);
    void updateBlf();

    // Not empty and only ASCII letters among its initials.
    static bool hasLatinInitials(const QString& name);
    // The id a picture of the named request is kept under: the SHA-1 of "large_" or "thumbnail_" and
    // the name, in lower-case hexadecimal.
    static QString pictureId(const QString& requestName, AvatarSize size);

Q_SIGNALS:
    void displayNameChanged();
    void contactInitialsChanged();
    void titleColorChanged();
    void backgroundColorChanged();
    void blfColorChanged();
    void blfTextChanged();
    void avatarPathLargeChanged();
    void avatarPathThumbChanged();
    void shouldShowInitialsLargeChanged();
    void shouldShowInitialsThumbChanged();

public Q_SLOTS:
    void set_displayName(const QString& value);
    void set_contactInitials(const QString& value);
    void set_titleColor(const QString& value);
    void set_backgroundColor(const QString& value);
    void set_blfColor(const QString& value);
    void set_blfText(const QString& value);
    void set_avatarPathLarge(const QString& value);
    void set_avatarPathThumb(const QString& value);
    void set_shouldShowInitialsLarge(bool value);
    void set_shouldShowInitialsThumb(bool value);

private:
    struct Avatar {
        QString path;
        bool isDefault = false;
        krel::handle2 request;
    };
    Avatar& avatar(AvatarSize size);
    void setAvatarPath(AvatarSize size, const QString& path);
    void setShowInitials(AvatarSize size, bool show);
    void storePicture(AvatarSize size, const QString& id, const QPixmap& pixmap);

    QString _displayName;
    QString _contactInitials;
    QString _titleColor;
    QString _backgroundColor;
    QString _blfColor;
    QString _blfText;
    QString _avatarPathLarge;
    QString _avatarPathThumb;
    bool _shouldShowInitialsLarge = false;
    bool _shouldShowInitialsThumb = false;
    QString _remoteUri;
    QString _fallbackName;
    Avatar _large;
    Avatar _thumbnail;
    Environment _environment;
};
