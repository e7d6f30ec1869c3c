#include "Gui/MainApplicationScreenWidgets/CompanyAvatar.h"

#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoStatus.h"

#include "Qt/krel_qt_str_utils.h"
#include "krel_incident.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

QString translatedText(const char* key) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key)));
}

// Whether the portal is another than production.
bool isTestPortal(krel::array_const_ref<char> type) {
    if (krel::equals_nocase(type, "production"))
        return false;
    if (krel::equals_nocase(type, "beta") || krel::equals_nocase(type, "alpha"))
        return true;
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("Unknown web portal type, taken as production");
        s.add_field("Value", krel::string(type));
    }
    return false;
}

// Keeps the banner along the top of its host: at the host's width, above its siblings, each time
// the host is shown. A child of the banner, so it goes with it (and with the host, the banner's
// parent).
class BannerPlacer final : public QObject {
public:
    BannerPlacer(QLabel& banner, QWidget& host) : QObject(&banner), _banner(&banner), _host(&host) {
        host.installEventFilter(this);
        place();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _host && event->type() == QEvent::Show)
            place();
        return false;
    }

private:
    void place() {
        if (!_banner || !_host)
            return;
        _banner->setGeometry(0, 0, _host->width(), _banner->height());
        _banner->raise();
    }

    QPointer<QLabel> _banner;
    QPointer<QWidget> _host;
};

} // namespace

CompanyAvatar::BuildMarks CompanyAvatar::currentBuildMarks() {
    BuildMarks marks;
    const auto service =
        Rurezizer::SdkServiceHolder::get<Rurezizer::PreferenceKeys::PrefKeySettingsService>().lock();
    ::PreferenceKeys::Settings* settings = service ? service->settings() : nullptr;
    if (settings == nullptr)
        return marks;
    if (const ::PreferenceKeys::BasicKey* key = settings->findKey(krel::string_ref("vukzWebPortalType")))
        marks.webPortalType = key->getStringValue();
    return marks;
}

QString CompanyAvatar::bannerText(const BuildMarks& marks) {
    const bool test = isTestPortal(marks.webPortalType.view());
    const bool editable = marks.editableBuild.has_value() && *marks.editableBuild;
    if (test && editable)
        return QStringLiteral("%1 | %2").arg(translatedText("test"), translatedText("editable_build"));
    if (test)
        return translatedText("test_buld_label");
    if (editable)
        return translatedText("editable_build");
    return QString();
}

CompanyAvatar::CompanyAvatar(QWidget* parent) : CompanyAvatar(parent, currentBuildMarks()) {}

CompanyAvatar::CompanyAvatar(QWidget* parent, const BuildMarks& marks) : QWidget(parent) {
    buildForm();
    const QString text = bannerText(marks);
    if (!text.isEmpty())
        addBuildBanner(text);
}

CompanyAvatar::~CompanyAvatar() = default;

void CompanyAvatar::buildForm() {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CompanyAvatar"));
    resize(861, 239);
    setWindowTitle(QString());
    auto* outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("verticalLayout_2"));
    outer->setSpacing(0);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* container = new QWidget(this);
    container->setObjectName(QStringLiteral("companyAvatarContainerWidget"));
    container->setMinimumSize(0, 84);
    container->setMaximumSize(16777215, 84);
    auto* containerLayout = new QVBoxLayout(container);
    containerLayout->setObjectName(QStringLiteral("verticalLayout_9"));
    containerLayout->setSpacing(0);
    containerLayout->setContentsMargins(0, 18, 0, 16);

    auto* inner = new QWidget(container);
    inner->setObjectName(QStringLiteral("widget"));
    auto* row = new QHBoxLayout(inner);
    row->setObjectName(QStringLiteral("horizontalLayout_5"));
    row->setSpacing(0);
    row->setContentsMargins(0, 0, 0, 0);
    row->addItem(new QSpacerItem(28, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    // The image is the theme's: its style sheet styles this label.
    auto* image = new QLabel(inner);
    image->setObjectName(QStringLiteral("companyAvatar"));
    image->setFixedSize(50, 50);
    image->setScaledContents(true);
    row->addWidget(image);
    row->addItem(new QSpacerItem(28, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));

    containerLayout->addWidget(inner);
    outer->addWidget(container);
    QMetaObject::connectSlotsByName(this);
}

void CompanyAvatar::addBuildBanner(const QString& text) {
    QWidget* host = parentWidget() != nullptr ? parentWidget() : this;
    auto* banner = new QLabel(text.toUpper(), host);
    banner->setObjectName(QStringLiteral("buildIndicatorLabel"));
    banner->setAlignment(Qt::AlignCenter);
    banner->setFixedHeight(12);
    banner->setStyleSheet(QStringLiteral("background-color: ") +
                          LoggedUserInfo::themeColor("desktopth_color_base_error") +
                          QStringLiteral("; color: white; font-size: 9px; font-weight: bold;"));
    auto* shadow = new QGraphicsDropShadowEffect(banner);
    shadow->setColor(QColor(0, 0, 0, 35));
    shadow->setBlurRadius(4);
    shadow->setOffset(0, 1);
    banner->setGraphicsEffect(shadow);
    banner->setAttribute(Qt::WA_TransparentForMouseEvents);
    new BannerPlacer(*banner, *host);
}
