// The company avatar: its banner for test and editable builds as a table of marks, the banner laid
// along its host (stretched when the host is shown again at another width, clicks passing through),
// and the 50 x 50 image place the theme styles.
#include "delegate_test_support.h"

#include "Gui/MainApplicationScreenWidgets/CompanyAvatar.h"
#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoStatus.h"

#include "Qt/krel_qt_str_utils.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QShowEvent>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

QString t(const char* key) {
    return krel::qt::to_qstring(krel::qt::translate(krel::array_const_ref<char>(key)));
}

class CompanyAvatarTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QCoreApplication::instance() == nullptr)
            _application = std::make_unique<QApplication>(_count, _vector);
    }

    static CompanyAvatar::BuildMarks marks(const char* portal, krel::optional<bool> editable) {
        CompanyAvatar::BuildMarks m;
        m.webPortalType = krel::string(krel::string_ref(portal));
        m.editableBuild = editable;
        return m;
    }

private:
    char _name[10] = "softphone";
    char* _vector[2] = {_name, nullptr};
    int _count = 1;
    std::unique_ptr<QApplication> _application;
};

TEST_F(CompanyAvatarTest, TheBannerNamesTestAndEditableBuilds) {
    struct Case {
        const char* portal;
        krel::optional<bool> editable;
        QString text; // empty: no banner
    };
    const Case cases[] = {
        {"production", {}, {}},
        {"production", false, {}},
        {"Production", true, t("editable_build")},
        {"beta", {}, t("test_buld_label")},
        {"BETA", false, t("test_buld_label")},
        {"alpha", true, QStringLiteral("%1 | %2").arg(t("test"), t("editable_build"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.portal) +
                     (c.editable ? (*c.editable ? " editable" : " not editable") : " no flag"));
        EXPECT_EQ(CompanyAvatar::bannerText(marks(c.portal, c.editable)).toStdString(), c.text.toStdString());
        QWidget host;
        new CompanyAvatar(&host, marks(c.portal, c.editable));
        auto* banner = host.findChild<QLabel*>("buildIndicatorLabel");
        if (c.text.isEmpty()) {
            EXPECT_EQ(banner, nullptr);
            continue;
        }
        ASSERT_NE(banner, nullptr);
        EXPECT_EQ(banner->parentWidget(), &host);
        EXPECT_EQ(banner->text().toStdString(), c.text.toUpper().toStdString());
    }
}

// A portal type that names none would have raised from the constructor: it counts as production.
TEST_F(CompanyAvatarTest, AnUnknownPortalTypeIsProductionWithAWarning) {
    delegate_test::LogLines log;
    QWidget host;
    new CompanyAvatar(&host, marks("staging", {}));
    EXPECT_EQ(host.findChild<QLabel*>("buildIndicatorLabel"), nullptr);
    EXPECT_TRUE(log.has("Warning Unknown web portal type, taken as production"));
    EXPECT_EQ(CompanyAvatar::bannerText(marks("", true)).toStdString(), t("editable_build").toStdString());
}

TEST_F(CompanyAvatarTest, TheBannerLiesAlongTheTopOfItsHostAndLetsClicksThrough) {
    QWidget host;
    host.resize(90, 400);
    auto* avatar = new CompanyAvatar(&host, marks("beta", true));
    auto* banner = host.findChild<QLabel*>("buildIndicatorLabel");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->geometry(), QRect(0, 0, 90, 12));
    EXPECT_TRUE(banner->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(banner->styleSheet().startsWith(
        "background-color: " + LoggedUserInfo::themeColor("desktopth_color_base_error") + ";"));
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(banner->graphicsEffect());
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->color(), QColor(0, 0, 0, 35));
    EXPECT_EQ(shadow->blurRadius(), 4);
    EXPECT_EQ(shadow->offset(), QPointF(0, 1));

    // Shown again after a resize: the new width, and above the avatar the host shows.
    host.resize(120, 400);
    host.show();
    EXPECT_EQ(banner->geometry(), QRect(0, 0, 120, 12));
    EXPECT_EQ(host.children().last(), banner);
    host.hide();
    host.resize(70, 400);
    QShowEvent shown;
    QCoreApplication::sendEvent(&host, &shown);
    EXPECT_EQ(banner->width(), 70);

    // The image place keeps its size whatever the image.
    auto* image = avatar->findChild<QLabel*>("companyAvatar");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->minimumSize(), QSize(50, 50));
    EXPECT_EQ(image->maximumSize(), QSize(50, 50));
    EXPECT_TRUE(image->hasScaledContents());

    // The banner goes with its host.
    QPointer<QLabel> kept(banner);
    delete avatar;
    EXPECT_FALSE(kept.isNull());
}

TEST_F(CompanyAvatarTest, WithoutAHostTheBannerIsTheAvatarsOwnAndWithoutSettingsThereIsNone) {
    CompanyAvatar alone(nullptr, marks("alpha", {}));
    EXPECT_NE(alone.findChild<QLabel*>("buildIndicatorLabel"), nullptr);
    EXPECT_EQ(alone.objectName(), "CompanyAvatar");
    // No SDK runs here: the marks are a production build's.
    const CompanyAvatar::BuildMarks now = CompanyAvatar::currentBuildMarks();
    EXPECT_EQ(now.webPortalType.view(), krel::string_ref("production"));
    EXPECT_FALSE(now.editableBuild.has_value());
    CompanyAvatar plain;
    EXPECT_EQ(plain.findChild<QLabel*>("buildIndicatorLabel"), nullptr);
}

} // namespace
