/*
 * Gives a button its pictures, tooltip and badge. Pictures come by one of two routes: image keys
 * resolved through the theme's resources, or a ButtonStyle whose icons are requested from the
 * asset manager and arrive through callbacks. Both routes store paths in the ThemedButton base and
 * end in applyPictures, which hands the stored paths to the widget. The key setters and theme
 * changes meet in the styleSheetChanged signal, which the constructor connects to updateImages.
 */
#include "Gui/Common/SidePanelButton/SidePanelButton.h"

#include "Gui/Translation.h"
#include "Services/Assets/AssetRequestManager.h"
#include "Themes/Resources.h"
#include "Utils/QWidgetUtils.h"
#include "gui.softphone/shared/Styles/ButtonStyle.h"
#include "shared/SdkServiceHolder.h"

#include "Qt/krel_qt_str_utils.h"

#include <QLabel>

#include <string>

namespace {

using Rurezizer::MediaProcessing::MediaProcessingResult;

QString translate(const Rurezizer::Translations::TranslationRequest& request) {
    using namespace Rurezizer::Translations;
    // The key's view is copied into a std::string to get a terminated C string; the temporary
    // lives until translated has returned.
    if (const auto* keyed = std::get_if<KeyedTranslationRequest>(&request.request))
        return Rurezizer::translated(std::string(keyed->key.view().begin(), keyed->key.view().end()).c_str());
    if (const auto* raw = std::get_if<RawTranslationRequest>(&request.request))
        return krel::qt::to_qstring(raw->raw.view());
    // A request of neither form gives an empty text, which applyStyle takes as a missing tooltip.
    return QString();
}

// Tells whether the value changed, so that setting the same key again does not reload the
// pictures.
bool store(QString& member, const QString& value) {
    if (member == value)
        return false;
    member = value;
    return true;
}

QString imageUrl(const QString& key) {
    return Resources::instance().getImageFileAsUrl(key, QString());
}

} // namespace

SidePanelButton::SidePanelButton(QWidget* parent) : ThemedButton(parent) {
    connect(this, &SidePanelButton::styleSheetChanged, this, &SidePanelButton::updateImages);
}

SidePanelButton::~SidePanelButton() = default;

void SidePanelButton::setDefaultImageKey(const QString& key) {
    if (store(_defaultKey, key))
        Q_EMIT styleSheetChanged();
}
void SidePanelButton::setHoverImageKey(const QString& key) {
    if (store(_hoverKey, key))
        Q_EMIT styleSheetChanged();
}
void SidePanelButton::setSelectedImageKey(const QString& key) {
    if (store(_selectedKey, key))
        Q_EMIT styleSheetChanged();
}
void SidePanelButton::setSelectedHoverImageKey(const QString& key) {
    if (store(_selectedHoverKey, key))
        Q_EMIT styleSheetChanged();
}

// The keys stay the same here but may lead to other images under the new theme, so the signal is
// sent without a comparison.
void SidePanelButton::onApplicationThemeUpdated() {
    Q_EMIT styleSheetChanged();
}

void SidePanelButton::updateImages() {
    // While keys are being set one after another, nothing is loaded until both the default and the
    // hover key are there. A button without keys also stops here, so a theme change leaves
    // pictures set by applyStyle alone.
    if (_defaultKey.isEmpty() || _hoverKey.isEmpty())
        return;
    const QString hover = imageUrl(_hoverKey);
    // Missing keys fall back in a chain, selected to hover and selected-hover to selected: with
    // only the default and hover keys set, the last three pictures are all the hover one.
    const QString selected = _selectedKey.isEmpty() ? hover : imageUrl(_selectedKey);
    const QString selectedHover = _selectedHoverKey.isEmpty() ? selected : imageUrl(_selectedHoverKey);
    setNormalImagePath(imageUrl(_defaultKey));
    setHoverImagePath(hover);
    setSelectedImagePath(selected);
    setSelectedHoverImagePath(selectedHover);
    applyPictures();
}

void SidePanelButton::applyPictures() {
    QWidgetUtils::setPushButtonImages(this, normalImagePath(), hoverImagePath(), selectedImagePath(),
                                      selectedHoverImagePath(), QString());
}

void SidePanelButton::applyStyle(const Rurezizer::Styles::ButtonStyle& style,
                                 Rurezizer::Assets::AssetRequestManager* assets) {
    const QString titleText = translate(style.labels.normal);
    QString accessibleText = translate(style.tooltip);
    // A style without a tooltip uses its normal label as both tooltip and accessible name.
    if (accessibleText.isEmpty())
        accessibleText = titleText;
    setTitle(accessibleText);
    setAccessibleName(accessibleText);
    if (!style.icons) {
        // Dropping the handles cancels requests from an earlier style, whose late results would
        // otherwise replace the default pictures set here.
        _normalRequest = nullptr;
        _hoverRequest = nullptr;
        _selectedRequest = nullptr;
        setNormalImagePath(QString::fromLatin1(defaultNormalFile));
        setHoverImagePath(QString::fromLatin1(defaultHoveredFile));
        setSelectedImagePath(QString::fromLatin1(defaultHoveredFile));
        applyPictures();
        return;
    }
    // Keeps the manager alive until this method returns, since assets is only a plain pointer into
    // it.
    krel::shared_ptr<Rurezizer::Assets::AssetRequestManager> held;
    if (assets == nullptr) {
        held = Rurezizer::SdkServiceHolder::get<Rurezizer::Assets::AssetRequestManager>().lock();
        assets = held.get();
    }
    // Ties one icon request to its handle, setter and fallback file. It holds references and lives
    // only during this call, so the callback copies the setter and the fallback instead of keeping
    // the Picture.
    struct Picture {
        const Rurezizer::Assets::AssetRequest& request;
        krel::handle2& pending;
        void (ThemedButton::*set)(const QString&);
        const char* fallback;
    };
    const Picture pictures[] = {
        {style.icons->normal, _normalRequest, &ThemedButton::setNormalImagePath, defaultNormalFile},
        {style.icons->hover, _hoverRequest, &ThemedButton::setHoverImagePath, defaultHoveredFile},
        {style.icons->active, _selectedRequest, &ThemedButton::setSelectedImagePath, defaultHoveredFile},
    };
    for (const Picture& picture : pictures) {
        // The completion holds the button by plain reference: its handle goes with the button (and
        // with the next style), which cancels the request.
        auto done = [this, set = picture.set, fallback = picture.fallback](MediaProcessingResult result,
                                                                           krel::optional<QString> path) {
            (this->*set)(result == MediaProcessingResult::Success() && path ? *path : QString::fromLatin1(fallback));
            // Runs for each result, so the pictures appear one by one; a state still waiting keeps
            // its earlier path.
            applyPictures();
        };
        if (assets != nullptr) {
            // Storing the new handle releases the one from the previous style.
            picture.pending = assets->requestAssetPath(picture.request, std::move(done));
        } else {
            picture.pending = nullptr;
            // Without a manager the same callback runs at once with a failure, which selects the
            // fallback file.
            done(MediaProcessingResult::Unsupported(), {});
        }
    }
}

// Without a click action nothing is connected, not even the long press. The actions are copied
// into the lambdas, so the caller's object may go away, and the button as context ends the
// connections with it. A second call adds to the first, and both sets of actions then run.
void SidePanelButton::connectActions(QObject* button, const Actions& actions) {
    if (!actions.click || button == nullptr)
        return;
    auto* gestured = qobject_cast<GesturedButton*>(button);
    if (gestured == nullptr)
        return;
    QObject::connect(gestured, &GesturedButton::onUserClicked, gestured, [actions] { actions.click(); });
    QObject::connect(gestured, &GesturedButton::onUserLongPressed, gestured, [actions] {
        if (actions.longPress)
            actions.longPress();
    });
}

void SidePanelButton::setTitle(const QString& title) {
    _title = title;
    setToolTip(title);
}

void SidePanelButton::setBadgeVisible(bool visible) {
    // The two dots are made on the first call, even when it hides them. Their place is worked out
    // once from the width at that moment, so the button needs its final width by then: at width 40
    // the large dot starts at x 25 and the small one, stacked above it, at x 28.
    if (_badge == nullptr) {
        _badge = new QLabel(this);
        _badge->setObjectName(QStringLiteral("SidePanelButtonBadge"));
        _badge->setFixedSize(8, 8);
        _badge->move(width() - 15, 5);
        _badgeSmall = new QLabel(this);
        _badgeSmall->setObjectName(QStringLiteral("SidePanelButtonBadgeSmall"));
        _badgeSmall->setFixedSize(4, 4);
        _badgeSmall->move(width() - 12, 8);
    }
    _badge->setVisible(visible);
    _badgeSmall->setVisible(visible);
}

bool SidePanelButton::isBadgeVisible() const {
    // isHidden reflects what setBadgeVisible last asked for, even while the button itself is not
    // on screen, where isVisible would give false.
    return _badge != nullptr && !_badge->isHidden();
}
