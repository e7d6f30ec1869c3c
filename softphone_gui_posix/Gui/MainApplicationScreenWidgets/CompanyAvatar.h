// The company avatar at the top of the main window's side panel: a 50 x 50 image that the theme's
// style sheet supplies (the label "companyAvatar"), and, for a build marked as a test build (a web
// portal other than production) or as an editable build, a thin coloured banner with that text along
// the top edge of the widget's host (its parent), decided once at construction. The banner lets
// clicks through to the host and follows the host's width each time the host is shown.
//
// The marks come from the cloud edition's settings: the key "vukzWebPortalType" ("production",
// "beta", "alpha", any letter case) and the provisioning's editable-build flag. A portal type that
// names none of the three is logged as a Warning and counts as production: no banner for a text that
// cannot be read. Without those settings (an edition without a portal) there is no banner.
//
// Thread: the main thread.
#pragma once

#include "krel_optional.h"
#include "krel_string.h"

#include <QString>
#include <QWidget>

class CompanyAvatar : public QWidget {
    Q_OBJECT

public:
    // What marks the build.
    struct BuildMarks {
        krel::string webPortalType = krel::string(krel::string_ref("production"));
        krel::optional<bool> editableBuild;
    };

    // The marks in force now, from the SDK's settings.
    static BuildMarks currentBuildMarks();
    // The banner's text for the marks (before it is put in upper case); empty for no banner.
    static QString bannerText(const BuildMarks& marks);

    explicit CompanyAvatar(QWidget* parent = nullptr);
    // The same with the marks given, for a host that knows them.
    CompanyAvatar(QWidget* parent, const BuildMarks& marks);
    ~CompanyAvatar() override;

private:
    void buildForm();
    void addBuildBanner(const QString& text);
};
