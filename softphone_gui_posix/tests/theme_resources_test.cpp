// The theme object: colour notations, fonts, initials and shades, the resolution of style-sheet
// placeholders, the order in which theme documents fill the tables, and the refresh that builds,
// applies and announces the application style sheet.
#include "theme_test_support.h"

#include "Themes/ThemeTables.h"
#include "Themes/ThemedStylesheet.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTimer>

#include <set>

namespace {

using Themes::ThemeTables;

// Text that does not parse, or whose top level is not an object, comes back as an empty object, so
// a typo in a case's document shows as missing entries and not as a parse error.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Runs the event loop until the object has announced `count` themes in all.
bool waitForThemes(QSignalSpy& spy, int count) {
    // The count is the spy's total since it was created, so signals from before the call count
    // too. Each wait ends at the next signal or after 100 ms; 200 rounds bound the whole wait to
    // about 20 seconds, after which the caller gets false instead of hanging.
    for (int i = 0; i < 200 && spy.count() < count; ++i)
        spy.wait(100);
    return spy.count() >= count;
}

TEST(ThemedStylesheet, ResolvesPlaceholdersWithColourNotationsAndFonts) {
    struct Case {
        const char* name;
        QString templ;
        QMap<QString, QString> colors;
        QMap<QString, QString> fonts;
        QString expected;
    } cases[] = {
        {"alpha last, eight digits, is cut to its last six", "c: %k%;", {{"k", "#AABBCCDD"}}, {}, "c: #BBCCDD;"},
        {"alpha last, four digits, moves to the front", "%k%", {{"k", "#abcd"}}, {}, "#dabc"},
        {"six digits pass", "%k%", {{"k", "#A1B2C3"}}, {}, "#A1B2C3"},
        {"a colour word passes", "%k%", {{"k", "red"}}, {}, "red"},
        {"rgba() is cut like any long text", "%k%", {{"k", "rgba(1,2,3,4)"}}, {}, "#2,3,4)"},
        {"the initials list goes in whole", "%desktopth_color_contact_initials%",
         {{"desktopth_color_contact_initials", "[#DADBDC:#515354],[#A3E4CF:#0D5E44]"}}, {},
         "[#DADBDC:#515354],[#A3E4CF:#0D5E44]"},
        {"the overrides document goes in whole, whatever its key's case", "%DESKTOPTH_COLOR_CUSTOM_JSON%",
         {{"DESKTOPTH_COLOR_CUSTOM_JSON", "{\"a\": \"#123456\"}"}}, {}, "{\"a\": \"#123456\"}"},
        {"colour then font, directly joined", "%desktopth_color_bg_main%%globalFont%",
         {{"desktopth_color_bg_main", "#EAE3F6"}}, {{"globalFont", "Segoe UI"}}, "#EAE3F6Segoe UI"},
        {"placeholders are case-sensitive", "%DESKTOPTH_COLOR_BG_MAIN%", {{"desktopth_color_bg_main", "#EAE3F6"}}, {},
         "%DESKTOPTH_COLOR_BG_MAIN%"},
        {"an empty colour removes its placeholder", "a%k%b", {{"k", ""}}, {}, "ab"},
        {"an unknown key stays", "%nobody%", {{"k", "#111111"}}, {}, "%nobody%"},
        {"colours go before fonts: a colour may bring a font placeholder", "%k%", {{"k", "%f%"}}, {{"f", "Serif"}},
         "Serif"},
        {"no placeholders", "QWidget {}", {{"k", "#111111"}}, {}, "QWidget {}"},
    };
    for (const Case& c : cases) {
        // The rows share the expectation below, so the row's name is what tells a failure apart
        // from the others.
        SCOPED_TRACE(c.name);
        ThemedStylesheet sheet(c.templ);
        // The tables are set after construction; resolve() has to work with what they hold when it
        // is called. For the row where a colour brings a font placeholder, that means %k% becomes
        // %f% in the colour pass and then Serif in the font pass.
        sheet.colors = c.colors;
        sheet.fonts = c.fonts;
        EXPECT_EQ(sheet.resolve().toStdString(), c.expected.toStdString());
    }
    // A sheet without a template resolves to nothing and needs no tables.
    EXPECT_TRUE(ThemedStylesheet().resolve().isEmpty());
}

TEST(ThemeTables, ColourLookUpsConvertNotationsAndFallBack) {
    ThemeTables tables;
    // Four kinds of entry: a plain colour, eight and four digits with the alpha last, and an empty
    // value, which the last row expects to be treated like a missing one.
    tables.colors = {{"desktopth_color_bg_main", "#EAE3F6"}, {"alpha8", "#AABBCCDD"}, {"alpha4", "#ABCD"}, {"empty", ""}};
    struct Case {
        // Unlike in the table above, the name is the argument under test as well as the label: a
        // literal colour, a key, or a key behind "@".
        const char* name;
        // Where the look-up should succeed the fallback is "x", which is no colour, so a row that
        // wrongly falls back cannot pass by chance.
        const char* fallback;
        const char* expected;
    } cases[] = {
        {"#7C4EDF", "x", "#7C4EDF"},
        {"#AABBCCDD", "x", "#DDAABBCC"},
        {"#ABCD", "x", "#DABC"},
        {"desktopth_color_bg_main", "x", "#EAE3F6"},
        {"@desktopth_color_bg_main", "x", "#EAE3F6"},
        {"alpha8", "x", "#DDAABBCC"},
        {"@alpha4", "x", "#DABC"},
        {"missing", "#010203", "#010203"},
        {"empty", "#010203", "#010203"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The alpha moves from the end to the front, the #AARRGGBB order that QColor reads:
        // #AABBCCDD gives #DDAABBCC, and #ABCD gives #DABC. Literals and table entries are
        // converted alike.
        EXPECT_EQ(Themes::themeColor(tables, QString::fromLatin1(c.name), QString::fromLatin1(c.fallback)).toStdString(),
                  c.expected);
    }
    bool ok = true;
    // A missing key gives opaque black. The value of ok after this call is not checked, just the
    // colour.
    EXPECT_EQ(Themes::themeQColor(tables, QStringLiteral("missing"), &ok), QColor(0, 0, 0, 255));
    // The digits 7C, 4E and DF are 124, 78 and 223; without alpha digits the colour is opaque.
    EXPECT_EQ(Themes::themeQColor(tables, QStringLiteral("#7C4EDF"), &ok), QColor(124, 78, 223, 255));
    EXPECT_TRUE(ok);
    // Z is no hexadecimal digit, so the flag must go from true to false. The returned colour is
    // left unchecked.
    Themes::themeQColor(tables, QStringLiteral("#7C4EZZ"), &ok);
    EXPECT_FALSE(ok);
    // A theme colour with alpha gives its red, green and blue.
    EXPECT_EQ(Themes::themeQColor(tables, QStringLiteral("alpha8"), &ok), QColor(0xAA, 0xBB, 0xCC, 255));
}

TEST(ThemeTables, FontsInitialsAndShades) {
    ThemeTables tables;
    // The tables are still empty here, so both answers are the built-in fallbacks: Arial, and one
    // fixed pair where there is no list to pick from.
    EXPECT_EQ(Themes::themeFont(tables, QStringLiteral("globalFont")).toStdString(), "Arial");
    EXPECT_EQ(Themes::contactInitialsColors(tables, "anyone"), (QPair<QString, QString>{"#515354", "#DADBDC"}));

    ASSERT_TRUE(Themes::loadThemeDefaults(tables));
    EXPECT_EQ(Themes::themeFont(tables, QStringLiteral("globalFont")).toStdString(), "Helvetica Neue");
    // An ASSERT, because the pair expected below depends on the length: 65 mod 10 is 5, and a list
    // of another length could lead to another pair.
    ASSERT_EQ(tables.contactInitialsColors.size(), 10);
    // A key whose digest begins with "A" (code 65) takes pair 65 mod 10.
    QByteArray key;
    // Tries contact0, contact1 and so on until the digest fits; about one in sixteen does, so the
    // search is short. Upper case matters: a small "a" has code 97 and would lead to index 7
    // instead of 5.
    for (int i = 0; key.isEmpty(); ++i) {
        const QByteArray candidate = "contact" + QByteArray::number(i);
        if (QCryptographicHash::hash(candidate, QCryptographicHash::Sha1).toHex().toUpper().startsWith('A'))
            key = candidate;
    }
    // Index 5, counted from zero, in the default list.
    EXPECT_EQ(Themes::contactInitialsColors(tables, key), (QPair<QString, QString>{"#7A7C7E", "#B5B7B9"}));

    // Each channel is multiplied by one minus the factor, cut to a whole number and capped at 255,
    // so a positive factor darkens and a negative one lightens. With 0.5, 128 becomes 64 (40);
    // with -0.6, 128 becomes 204.8, cut to 204 (cc), and 192 becomes 307, capped to ff. Text that
    // is no colour counts as black, which stays black under any factor.
    const struct {
        const char* color;
        float factor;
        const char* expected;
    } shades[] = {{"#808080", 0.5f, "#404040"}, {"#808080", -0.6f, "#cccccc"}, {"#C0C0C0", -0.6f, "#ffffff"},
                  {"#6E747B", -0.6f, "#b0b9c4"}, {"#F2EEFC", 0.3f, "#a9a6b0"},   {"#D33B58", 0.2f, "#a82f46"},
                  {"not a colour", -0.6f, "#000000"}};
    for (const auto& s : shades) {
        SCOPED_TRACE(s.color);
        // The comparison is of text, so the lower-case digits of the result are part of what is
        // expected.
        EXPECT_EQ(Themes::shadeColor(QString::fromLatin1(s.color), s.factor).toStdString(), s.expected);
    }
}

TEST(ThemeTables, DocumentsFillTheTablesSectionBySection) {
    struct Case {
        const char* name;
        const char* document;
        // What must land among the plain colours. The rows with the custom member expect nothing
        // here: that member is unpacked into the overrides and is not itself kept as a colour.
        QMap<QString, QString> colors;
        QMap<QString, QString> custom;
    } cases[] = {
        {"custom overrides by a name in capitals", R"({"values": {"DESKTOPTH_COLOR_CUSTOM_JSON": "{\"a\": \"#111111\"}"}})",
         {}, {{"a", "#111111"}}},
        {"custom text over several lines", "{\"values\": {\"desktopth_color_custom_json\": \"{\\n   \\\"a\\\":\\n \\\"#222222\\\"\\n}\"}}",
         {}, {{"a", "#222222"}}},
        {"custom overrides as an object", R"({"values": {"desktopth_color_custom_json": {"a": "#333333", "b": 5}}})", {},
         {{"a", "#333333"}, {"b", ""}}},
        {"an empty custom text does not parse", R"({"values": {"desktopth_color_custom_json": ""}})", {}, {}},
        {"members that are not strings are empty", R"({"values": {"x": 1, "y": "#444444"}})",
         {{"x", ""}, {"y", "#444444"}}, {}},
        {"a section that is not an object is empty", R"({"values": [1, 2]})", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh tables for each row, so that nothing loaded by one row can satisfy the next.
        ThemeTables tables;
        Themes::loadThemeColors(tables, json(c.document));
        // Whole maps are compared, so a stray extra entry fails a row just as a missing one does.
        EXPECT_EQ(tables.colors, c.colors);
        EXPECT_EQ(tables.customColors, c.custom);
    }

    // One set of tables serves all the steps from here to the end of the test, each building on or
    // replacing what the step before left.
    ThemeTables tables;
    // One piece of this list has exactly two parts and is kept. [#ABCDEF] has one part, [#1:#2:#3]
    // has three and the pieces around the last commas are empty, so they are skipped without
    // spoiling the good one.
    Themes::loadContactInitialsColors(
        tables, json(R"({"values": {"desktopth_color_contact_initials": "[#DADBDC:#515354],[#ABCDEF],[#1:#2:#3],,"}})"));
    // The halves are stored in reverse: the text has #DADBDC before the colon, and the pair has it
    // second.
    EXPECT_EQ(tables.contactInitialsColors, (QList<QPair<QString, QString>>{{"#515354", "#DADBDC"}}));
    // Without the member the list keeps what it holds.
    Themes::loadContactInitialsColors(tables, json(R"({"values": {}})"));
    EXPECT_EQ(tables.contactInitialsColors.size(), 1);

    // The document names a font under the Windows key alone, which does not supply globalFont
    // here, so the fallback stays.
    Themes::loadThemeFonts(tables, json(R"({"fonts": {"desktopth_font_windows": "Segoe UI"}})"));
    EXPECT_EQ(Themes::themeFont(tables, QStringLiteral("globalFont")).toStdString(), "Arial");

    // Both colours are set by hand so that each layer can be followed. The provisioned value
    // replaces both; the override then replaces bg_main again, which goes from #EAE3F6 over
    // #ABCDEF to #000001, while base_primary ends at #ABCDEF.
    tables.colors = {{"desktopth_color_base_primary", "#7C4EDF"}, {"desktopth_color_bg_main", "#EAE3F6"}};
    tables.customColors = {{"desktopth_color_bg_main", "#000001"}};
    // The callback is asked by colour name and answers with an empty string for a name it does not
    // define.
    Themes::applyProvisionedColors(tables, [](const QString& name) {
        return name == QLatin1String("desktopth_color_base_primary") || name == QLatin1String("desktopth_color_bg_main")
                   ? QStringLiteral("#ABCDEF")
                   : QString();
    });
    // Must come after the provisioned colours, so that an override has the last word where both
    // name the same key.
    Themes::applyCustomColors(tables);
    EXPECT_EQ(tables.colors.value("desktopth_color_base_primary").toStdString(), "#ABCDEF");
    EXPECT_EQ(tables.colors.value("desktopth_color_bg_main").toStdString(), "#000001");
}

TEST(ThemeTables, OversizedOrDeepDocumentsAreNotRead) {
    // Brackets inside a string are text and must not count towards the nesting depth, even when
    // they do not pair up.
    EXPECT_TRUE(Themes::parseThemeDocument(R"({"values": {"a": "[{{[not nesting]}}]"}})"));
    EXPECT_FALSE(Themes::parseThemeDocument(QByteArray(100, '[') + QByteArray(100, ']')));
    // The line above has an array at its top level, which is refused for that reason too. Here the
    // top level is an object and the brackets balance, so the depth, 60 arrays inside two objects,
    // is the one thing that can refuse it.
    EXPECT_FALSE(Themes::parseThemeDocument("{\"values\": {\"a\": " + QByteArray(60, '[') + QByteArray(60, ']') + "}}"));
    // The string value alone is as long as the limit, so the 21 bytes around it put the document
    // over. It is otherwise well formed and flat.
    QByteArray large = "{\"values\": {\"a\": \"" + QByteArray(Themes::maxThemeDocumentSize, 'x') + "\"}}";
    EXPECT_FALSE(Themes::parseThemeDocument(large));
    // Valid JSON, but the top level has to be an object.
    EXPECT_FALSE(Themes::parseThemeDocument("[]"));
}

using ThemeResources = ThemeTest;

TEST_F(ThemeResources, ARefreshLoadsDefaultsThenTheInstalledThemeThenTheOverrides) {
    // Before the first refresh the getters answer from empty tables: the fallback font, and a
    // fully transparent colour for a missing key.
    EXPECT_EQ(str(resources().getFont("globalFont")), "Arial");
    EXPECT_EQ(str(resources().getColor("desktopth_color_bg_main")), "#00000000");

    // With false the sheet is built and applied before the call returns, so the results can be
    // read on the next line without waiting for a signal.
    resources().refresh(false);
    EXPECT_EQ(str(resources().getColor("desktopth_color_bg_main")), "#EAE3F6");
    EXPECT_EQ(str(resources().getFont("globalFont")), "Helvetica Neue");
    // The same value that shading #6E747B by -0.6 gives in the shade test above.
    EXPECT_EQ(str(resources().getColor("streamDetailsThemedButtonDisabledColor")), "#b0b9c4");
    // The application's sheet is the resolved join of the built-in sheets.
    EXPECT_TRUE(application->styleSheet().contains("#EAE3F6"));
    EXPECT_FALSE(application->styleSheet().contains("%desktopth_color_bg_main%"));

    // The document fills three sections at once and carries its overrides as JSON text inside a
    // JSON string, hence the escaped quotes.
    writeMeta(R"({"values": {"desktopth_color_bg_main": "#101010", "desktopth_color_bg_detail": "#202020AA",
                             "desktopth_color_custom_json": "{\"desktopth_color_base_primary\": \"#303030\"}"},
                  "files": {"desktopth_tone_ring": "theme.wav"},
                  "fonts": {"desktopth_font_mac": "Serif"}})");
    resources().refresh(false);
    EXPECT_EQ(str(resources().getColor("desktopth_color_bg_main")), "#101010");
    // The look-up moves the alpha to the front here as well: #202020AA is read back as #AA202020.
    EXPECT_EQ(str(resources().getColor("desktopth_color_bg_detail")), "#AA202020");
    // This colour is not among the theme's plain values; it comes out of the nested overrides.
    EXPECT_EQ(str(resources().getColor("desktopth_color_base_primary")), "#303030");
    EXPECT_EQ(str(resources().getFont("globalFont")), "Helvetica Neue") << "the theme's fonts are not read";
    EXPECT_EQ(str(resources().tables().files.value("desktopth_tone_ring")), "theme.wav");
    EXPECT_TRUE(application->styleSheet().contains("#101010"));

    // An override outlives the theme that brought it; the theme's plain colours do not.
    writeMeta(R"({"values": {"desktopth_color_base_primary": "#404040"}})");
    // The new document leaves out bg_main, so the default returns in place of #101010. It does
    // name base_primary, but #404040 loses to the override kept from the theme before.
    resources().refresh(false);
    EXPECT_EQ(str(resources().getColor("desktopth_color_bg_main")), "#EAE3F6");
    EXPECT_EQ(str(resources().getColor("desktopth_color_base_primary")), "#303030");

    // A theme document that does not read leaves the defaults in force.
    writeMeta("{not json");
    resources().refresh(false);
    EXPECT_EQ(str(resources().getColor("desktopth_color_bg_main")), "#EAE3F6");
    // Well-formed JSON that is too long just because of its padding, so #505050 must not show up.
    // The blanks sit inside a string value and are part of the document's size.
    writeMeta("{\"values\": {\"desktopth_color_bg_main\": \"#505050\", \"pad\": \"" +
              QByteArray(Themes::maxThemeDocumentSize, ' ') + "\"}}");
    resources().refresh(false);
    EXPECT_EQ(str(resources().getColor("desktopth_color_bg_main")), "#EAE3F6");
}

TEST_F(ThemeResources, TheProvisioningScreensTakeTheDefinitionsColoursUnderTheOverrides) {
    QApplication& app = *static_cast<QApplication*>(QCoreApplication::instance());
    QSignalSpy changed(&resources(), &Resources::themeChanged);
    // The callback defines a single colour. The others have to come from the defaults, which the
    // check for leftover placeholders below confirms.
    resources().applyProvisioningStyleSheet(app, [](const QString& name) {
        return name == QLatin1String("desktopth_color_base_primary") ? QStringLiteral("#0A0B0C") : QString();
    });
    EXPECT_TRUE(app.styleSheet().contains("QWidget#ProvisioningScreen"));
    EXPECT_TRUE(app.styleSheet().contains("#0A0B0C"));
    EXPECT_FALSE(app.styleSheet().contains("%desktopth_color"));
    // This path sets the sheet directly: it neither announces a theme nor leaves a refresh
    // running.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(resources().refreshRunning());
    // The recoloured icons are prepared on this path too, without a refresh.
    EXPECT_TRUE(QFileInfo(themeFolder() + "/prepared/user_icon.svg").isFile());
}

TEST_F(ThemeResources, ARefreshAskedForWhileOneIsAppliedRunsOnceMoreAsynchronously) {
    // Connected before the handler below, so the spy has already counted an announcement when the
    // handler runs for it.
    QSignalSpy changed(&resources(), &Resources::themeChanged);
    int handled = 0;
    const QMetaObject::Connection again = QObject::connect(&resources(), &Resources::themeChanged, [&] {
        // Just the first announcement asks again. Without this condition each refresh would bring
        // on the next one and the test would not settle.
        if (++handled == 1) {
            // Any number of requests while one is applied give one more.
            resources().refresh(false);
            resources().refresh(false);
            EXPECT_TRUE(resources().refreshPending());
        }
    });
    // The handler runs inside this call, while the first theme is still being applied, so its two
    // requests can do no more than mark one refresh as pending.
    resources().refresh(false);
    EXPECT_EQ(changed.count(), 1);
    // The follow-up does not block although it was asked for with false: when the first call
    // returns, one theme is announced and the second is still under way.
    EXPECT_TRUE(resources().refreshRunning()) << "the second refresh is built on the pool";
    ASSERT_TRUE(waitForThemes(changed, 2));
    // Nothing is left to run: no third sheet can come.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_FALSE(resources().refreshRunning());
    EXPECT_FALSE(resources().refreshPending());
    // The handler refers to a local counter, so it has to be disconnected before the test returns.
    QObject::disconnect(again);
}

// The main thread goes on reading while a build runs on the pool: what it reads belongs to the old
// theme or to the new one, never to a mix or to half-filled tables.
TEST_F(ThemeResources, ReadsDuringAnAsynchronousBuildSeeOneWholeTheme) {
    writeMeta(R"({"values": {"desktopth_color_bg_main": "#111111", "desktopth_color_bg_detail": "#111112"}})");
    // Applied before the asynchronous build starts, so the reads begin from a known pair. Both
    // colours differ between the two themes, which makes any mixture, such as #111111/#222222,
    // recognisable.
    resources().refresh(false);
    writeMeta(R"({"values": {"desktopth_color_bg_main": "#222221", "desktopth_color_bg_detail": "#222222"}})");
    QSignalSpy changed(&resources(), &Resources::themeChanged);
    resources().refresh(true);
    std::set<std::string> seen;
    while (changed.count() == 0) {
        const std::string pair = str(resources().getColor("desktopth_color_bg_main")) + "/" +
                                 str(resources().getColor("desktopth_color_bg_detail"));
        // The first round reads before any event has been handled, so the old pair is in the set
        // even if the build finishes at once.
        seen.insert(pair);
        ASSERT_TRUE(pair == "#111111/#111112" || pair == "#222221/#222222") << pair;
        // Handling events between the reads lets the finished build be applied and announced,
        // which ends the loop. The limit of 5 ms a round keeps the reads frequent.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_EQ(str(resources().getColor("desktopth_color_bg_main")), "#222221");
    EXPECT_TRUE(seen.count("#111111/#111112")) << "the old theme stays readable while the new one is built";
    // The prepared folder was exchanged whole; no build folder is left behind.
    const QStringList left = QDir(themeFolder()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(left, QStringList{"prepared"});
}

// A plain TEST and not the fixture, because this case needs a process in which no application
// object exists; the first assertion checks that before anything else is touched.
TEST(ThemeResourcesWithoutApplication, ApplyingWithoutAnApplicationObjectAnnouncesNothing) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    Resources& resources = Resources::instance();
    // The object is one shared instance, so it is reset before the test, to start from a known
    // state, and again at the end, before the temporary data folder it points to is removed.
    resources.resetForTests();
    int announced = 0;
    const QMetaObject::Connection counting = QObject::connect(&resources, &Resources::themeChanged, [&] { ++announced; });
    QTemporaryDir data;
    resources.setDataDirectory(data.path());
    resources.refresh(false);
    EXPECT_EQ(announced, 0);
    EXPECT_FALSE(resources.refreshRunning()) << "the next request builds again";
    // If the first call had left itself marked as running, this one would have been queued behind
    // it instead of building.
    resources.refresh(false);
    EXPECT_FALSE(resources.refreshRunning());
    QObject::disconnect(counting);
    resources.resetForTests();
}

TEST_F(ThemeResources, QmlPropertiesCarryColoursFontsAndFiles) {
    QList<Resources::QmlProperty> published;
    // The publisher gets the complete list in one call and replaces the local copy, which
    // therefore holds the latest publication.
    resources().setQmlPublisher([&](const QList<Resources::QmlProperty>& properties) { published = properties; });
    resources().refresh(false);
    ASSERT_FALSE(published.isEmpty());
    QMap<QString, QVariant> byName;
    for (const auto& [name, value] : published)
        byName.insert(name, value);
    // Colours are published as QColor values and fonts and files as strings, all in the same list,
    // so each has to be read back with its own type.
    EXPECT_EQ(byName.value("desktopth_color_bg_main").value<QColor>(), QColor("#EAE3F6"));
    EXPECT_EQ(byName.value("globalFont").toString().toStdString(), "Helvetica Neue");
    EXPECT_EQ(byName.value("desktopth_tone_ring").toString().toStdString(), "defaultRingtone.wav");
}

TEST_F(ThemeResources, RethemingReportsEachOutcome) {
    struct Case {
        const char* name;
        // What updateThemeNow returns. When it is false the callback is not called, and the row's
        // result of 0 plays no part.
        bool starts;
        int result;
        bool banner;
        const char* message;
    } cases[] = {
        {"cannot start", false, 0, true, ""},
        {"success", true, 4, false, "theme_successfully_downloaded_and"},
        {"applied", true, 5, false, "theme_successfully_downloaded_and"},
        {"not modified", true, 3, false, "there_isn_t_any_new_theme_available"},
        {"not available", true, 7, false, "there_isn_t_any_new_theme_available"},
        {"applied with errors", true, 6, true, ""},
        {"busy", true, 8, true, ""},
        {"failure", true, 2, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as true, so a row that expects false passes just if hideBanner was really called.
        bool banner = true;
        QString message;
        Resources::RethemeEnvironment environment;
        // The callback runs before this function returns, so the whole outcome is in place when
        // rethemeApplication() comes back and nothing has to be waited for.
        environment.updateThemeNow = [&](std::function<void(int)> done) {
            if (c.starts)
                done(c.result);
            return c.starts;
        };
        environment.showBanner = [&] { banner = true; };
        environment.hideBanner = [&] { banner = false; };
        environment.showNotification = [&](const QString& text) { message = text; };
        // The functions refer to locals of this round, so each row installs its own set before it
        // starts the re-theming.
        resources().setRethemeEnvironment(environment);
        resources().rethemeApplication();
        // Results 4 and 5 hide the banner and report success; 3 and 7 hide it and report that
        // there is nothing new. The other results, and an update that does not start, leave the
        // banner up without a notification.
        EXPECT_EQ(banner, c.banner);
        // Without translations the key is the text.
        EXPECT_EQ(str(message), c.message);
    }
}

} // namespace
