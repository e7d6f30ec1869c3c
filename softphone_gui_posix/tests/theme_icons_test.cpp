// The theme's files: the recoloured icons of a style-sheet build, image look-ups through the theme,
// the prepared and built-in folders, vector pixmaps, tone files and settings forms.
#include "theme_test_support.h"

#include "Themes/ThemeIcons.h"
#include "Themes/ThemeTables.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>

#include <map>

namespace {

// Maps file names to SHA-256 digests, for the files directly in the folder. A file that cannot be
// opened is left out, so it shows up as a wrong count or an unequal map.
std::map<QString, QByteArray> folderDigests(const QString& folder) {
    std::map<QString, QByteArray> digests;
    for (QDirIterator it(folder, QDir::Files); it.hasNext();) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            digests[it.fileName()] = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    }
    return digests;
}

// A file that cannot be opened reads as empty, which makes a check that it contains some colour
// fail.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

using ThemeIcons = ThemeTest;

// The first refresh fills the prepared folder and the second must produce the same names and
// bytes. The table holds 204 jobs; without the two do-not-disturb icons, which have no built-in
// file, 202 are written, and the 36 keypad keys bring the folder to 238.
TEST_F(ThemeIcons, ABuildRecoloursEveryBuiltInIconTheSameWayEachTime) {
    resources().refresh(false);
    const QString prepared = themeFolder() + "/prepared";
    const auto first = folderDigests(prepared);
    // 202 built-in icons of the main set (the two do-not-disturb ones come only with a theme) and
    // 36 keypad keys.
    EXPECT_EQ(first.size(), 202u + 36u);
    EXPECT_EQ(resources().tables().vectorRecolorJobs.size(), 204);
    for (auto it = resources().tables().vectorRecolorJobs.cbegin(); it != resources().tables().vectorRecolorJobs.cend(); ++it) {
        // These two are listed as jobs although no built-in file backs them, so a job's source
        // must not be taken for granted.
        const bool dnd = it.key().contains("ContactActivity/contactDnd");
        EXPECT_EQ(QFileInfo(it.key()).isFile(), !dnd) << str(it.key());
    }
    resources().refresh(false);
    EXPECT_EQ(folderDigests(prepared), first);

    // The stored look-ups enter missing keys empty; the theme form falls back to transparent.
    EXPECT_TRUE(resources().tables().colors.contains("desktopth_color_blf_dnd"));
    // value() returns an empty string for a missing key too, so contains() above is what proves
    // that the key was entered.
    EXPECT_TRUE(resources().tables().colors.value("desktopth_color_blf_dnd").isEmpty());
    // The bytes are compared as they stand, so the letter case of a colour matters: some are
    // expected in capitals and some in small letters.
    EXPECT_TRUE(readAll(prepared + "/contactIdle.svg").contains("#B5B7B9"));
    EXPECT_TRUE(readAll(prepared + "/call_icon_disabled.svg").contains("#a9a6b0"));
    EXPECT_TRUE(readAll(prepared + "/recordCall_Selected_Hovered.svg").contains("#a82f46"));
    EXPECT_TRUE(readAll(prepared + "/addVoiceMessage_Disabled.svg").contains("#b0b9c4"));
    EXPECT_TRUE(readAll(prepared + "/desktopth_icon_keypad_key_5_hovered.svg").contains("#F7F2FF"));
    // No hovered border in the defaults: transparent.
    EXPECT_TRUE(readAll(prepared + "/desktopth_icon_keypad_key_5_hovered.svg").contains("#00000000"));
    // Goes through the complete folder and not a sample, so an icon whose recolouring left one of
    // these three colours behind is named in the failure.
    for (const auto& [name, digest] : first) {
        const QByteArray text = readAll(prepared + "/" + name);
        EXPECT_FALSE(text.contains("#7A7C7E") || text.contains("#E2DAF4") || text.contains("#00FF00")) << str(name);
    }
}

// What a theme's colours do to the icons, drawn by a renderer other than Qt's.
TEST_F(ThemeIcons, PreparedIconsRenderInTheThemesColours) {
    const QString rsvg = QStandardPaths::findExecutable("rsvg-convert");
    // Without the external renderer the test is skipped and not failed.
    if (rsvg.isEmpty())
        GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    // The theme's colours are written first, because refresh() is what reads them and prepares the
    // icons.
    writeMeta(R"({"values": {"desktopth_color_text_main_headings": "#123456", "desktopth_color_blf_oncall": "#0A8F3C",
                             "desktopth_color_bg_main": "#F0E0D0", "desktopth_color_blf_dnd": "#AB0000"}})");
    resources().refresh(false);
    const QString prepared = themeFolder() + "/prepared";
    // contactEstablished.svg appears twice, since it must show both the on-call colour and the
    // main background colour.
    const struct {
        const char* icon;
        QRgb colour;
    } checks[] = {{"settingsAbout.svg", 0x123456}, {"arrow_left.svg", 0x123456}, {"searchInContacts.svg", 0x123456},
                  {"contactEstablished.svg", 0x0A8F3C}, {"contactEstablished.svg", 0xF0E0D0}};
    for (const auto& check : checks) {
        SCOPED_TRACE(check.icon);
        const QString png = data.path() + "/out.png";
        // The cases write to one output file. Stopping on a failed conversion keeps the picture of
        // the previous case from being examined in its place.
        ASSERT_EQ(QProcess::execute(rsvg, {"-o", png, prepared + "/" + check.icon}), 0);
        const QImage image(png);
        ASSERT_FALSE(image.isNull());
        int found = 0;
        // The mask drops the alpha byte before the colours are compared, and the alpha test leaves
        // out half-transparent edge pixels, so only solid areas are counted.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                found += (image.pixel(x, y) & 0xFFFFFF) == check.colour && qAlpha(image.pixel(x, y)) == 255;
        EXPECT_GT(found, 10);
    }
    // Every prepared icon is a document the renderer takes.
    for (QDirIterator it(prepared, {"*.svg"}, QDir::Files); it.hasNext();) {
        const QString icon = it.next();
        EXPECT_EQ(QProcess::execute(rsvg, {"-o", data.path() + "/any.png", icon}), 0) << str(icon);
    }
}

// The look-ups below go from the most specific place to the least: a file of the installed theme,
// the prepared folder, the built-in default theme and, when nothing matches, the name itself.
TEST_F(ThemeIcons, ImagesResolveThroughTheThemeThePreparedFolderAndTheBuiltInOnes) {
    resources().refresh(false);
    const QString prepared = themeFolder() + "/prepared";
    // A built-in resource path is answered with its recoloured copy in the prepared folder,
    // matched by file name.
    EXPECT_EQ(str(resources().getImageFile(":/Images/Resources/Images/Icons/arrow_left.svg")),
              str(prepared + "/arrow_left.svg"));
    EXPECT_EQ(str(resources().getImageFile("desktopth_icon_keypad_key_1_hovered.svg")),
              str(prepared + "/desktopth_icon_keypad_key_1_hovered.svg"));
    // A name without an extension is enough; the answer carries the .svg ending.
    EXPECT_EQ(str(resources().getImageFile("desktopth_icon_side_panel_tab_dialpad_default")),
              ":/Resources/DefaultTheme/desktopth_icon_side_panel_tab_dialpad_default.svg");
    // The table is searched case-sensitively.
    EXPECT_EQ(str(resources().getImageFile("DESKTOPTH_ICON_SIDE_PANEL_TAB_DIALPAD_DEFAULT")),
              "DESKTOPTH_ICON_SIDE_PANEL_TAB_DIALPAD_DEFAULT");
    // A name that is found nowhere comes back with its backslashes turned into slashes.
    EXPECT_EQ(str(resources().getImageFile("a\\b\\missing.png")), "a/b/missing.png");

    // The installed theme's file wins over the default theme's; a name that is not plain is not
    // looked for in our folders.
    QFile themeIcon(themeFolder() + "/desktopth_icon_side_panel_tab_dialpad_default.svg");
    // An empty file will do, since look-ups go by a file's presence and not by its content.
    ASSERT_TRUE(themeIcon.open(QIODevice::WriteOnly));
    themeIcon.close();
    QFile outside(data.path() + "/secret.svg");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();
    // The entry names a path with a parent step. It is passed over, so the look-up returns the key
    // as it was given.
    writeMeta(R"({"files": {"desktopth_icon_a": "../secret.svg"}})");
    resources().refresh(false);
    EXPECT_EQ(str(resources().getImageFile("desktopth_icon_side_panel_tab_dialpad_default")), str(themeIcon.fileName()));
    EXPECT_EQ(str(resources().getImageFile("desktopth_icon_a")), "desktopth_icon_a");

    // Answers are kept until the next refresh, even when files appear in between.
    EXPECT_EQ(str(resources().getImageFile("late.png")), "late.png");
    QFile late(prepared + "/late.svg");
    ASSERT_TRUE(late.open(QIODevice::WriteOnly));
    late.close();
    EXPECT_EQ(str(resources().getImageFile("late.png")), "late.png");

    // A text that is already a url() passes through even when a default is given. A default is
    // returned bare, without url() around it, as the third line shows.
    EXPECT_EQ(str(resources().getImageFileAsUrl("url(x.png)", "d")), "url(x.png)");
    EXPECT_EQ(str(resources().getImageFileAsUrl("nowhere.png")), "url(\"nowhere.png\")");
    EXPECT_EQ(str(resources().getImageFileAsUrl("nowhere.png", "default.png")), "default.png");
    EXPECT_EQ(str(resources().getImageFile("nowhere.png", "default.png")), "default.png");

    const QPixmap pixmap = resources().getVectorAsPixmap(":/Images/Resources/Images/Icons/arrow_left.svg", QSize(15, 20));
    // The pixmap has twice the requested pixels and a device pixel ratio of 2, so it still covers
    // 15 x 20 in layout units.
    EXPECT_EQ(pixmap.size(), QSize(30, 40));
    EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
    // The point (15, 20) is the centre of the 30 x 40 image; a pixel value of 0 would be fully
    // transparent.
    EXPECT_NE(pixmap.toImage().pixel(15, 20), 0u) << "the vector is drawn";

    // Beginning with ":/" is not enough to count as a resource path: the style sheet path does and
    // is refused.
    const struct {
        const char* path;
        bool resource;
    } paths[] = {{"://Resources/Json/themeDefaults.json", true}, {":/Images/Resources/Images/Icons/a.svg", true},
                 {":/Sounds/Resources/Sounds/a.wav", true},     {":/Resources/Styles/a.css", false},
                 {"/home/user/a.svg", false}};
    for (const auto& p : paths)
        EXPECT_EQ(Resources::isResourcePath(p.path), p.resource) << p.path;
}

// In the first case the stored name differs from the default only in letter case, so the theme's
// "brand.wav" is used. The folder holds "brand.mp3", which is found by its base name, and its
// bytes are delivered under the name "brand.wav".
TEST_F(ThemeIcons, TonesComeFromTheChoiceOrTheThemeAndFormsFromTheProvisionedFolder) {
    struct Case {
        const char* name;
        bool ring;
        const char* stored;
        const char* themeTone; // the theme's files entry; null: none
        const char* themeFile; // a file in the theme folder; null: none
        const char* expectedName;
        bool fromTheme;
    } cases[] = {
        {"a default ring tone in another case takes the theme's", true, "DefaultRingtone.wav", "brand.wav", "brand.mp3",
         "brand.wav", true},
        {"another choice stays", true, "bl.wav", "brand.wav", "brand.mp3", "bl.wav", false},
        {"a short choice is never replaced", true, "dd.wav", "brand.wav", nullptr, "dd.wav", false},
        {"an empty ring choice takes the theme's", true, "", "brand.wav", "brand.wav", "brand.wav", true},
        {"the theme serves the default name by its base name", true, "defaultRingtone.wav", nullptr,
         "defaultRingtone.ogg", "defaultRingtone.wav", true},
        {"the built-in tone without a theme", true, "", nullptr, nullptr, "defaultRingtone.wav", false},
        {"a chosen message tone stays", false, "messageSend.wav", "other.wav", nullptr, "messageSend.wav", false},
        {"an empty message tone takes the theme's", false, "", "other.wav", "other.wav", "other.wav", true},
        {"a name that is not plain falls back", true, "../../x.wav", nullptr, nullptr, "defaultRingtone.wav", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the previous one's files; otherwise a tone prepared earlier
        // could satisfy a later check.
        QDir(themeFolder()).removeRecursively();
        writeMeta(c.themeTone ? QByteArray("{\"files\": {\"") + (c.ring ? "desktopth_tone_ring" : "desktopth_tone_text") +
                                    "\": \"" + c.themeTone + "\"}}"
                              : QByteArray("{}"));
        if (c.themeFile) {
            QFile file(themeFolder() + "/" + c.themeFile);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("theme tone");
        }
        resources().refresh(false);
        // The source captures by reference, so it must not outlive the case table; the one
        // installed after the loop takes its place. It ignores the key it is asked for and answers
        // with the stored choice.
        resources().setToneChoiceSource([&](const QString&) { return std::optional<QString>(QString::fromLatin1(c.stored)); });
        const krel::filesystem2::path tone = c.ring ? resources().getRingtoneFilePath() : resources().getTextToneFilePath();
        const QString path = QString::fromUtf8(tone.to_string().view().data(), tone.to_string().view().size());
        EXPECT_EQ(str(QFileInfo(path).fileName()), c.expectedName);
        // Built-in tones too are returned as files in the prepared folder, not as resource paths.
        EXPECT_EQ(str(QFileInfo(path).absolutePath()), str(themeFolder() + "/prepared"));
        // No partly written copy with the .part ending may stay behind.
        EXPECT_FALSE(QFileInfo(path + ".part").exists());
        const QByteArray bytes = readAll(path);
        const QString builtIn = ":/Sounds/Resources/Sounds/" + QString::fromLatin1(c.expectedName);
        if (c.fromTheme) {
            EXPECT_EQ(bytes, "theme tone");
        } else if (QFileInfo(builtIn).isFile()) {
            EXPECT_EQ(bytes, readAll(builtIn));
        } else {
            // The path is still returned when there is no such tone, so having a path does not
            // prove that a file exists.
            EXPECT_FALSE(QFileInfo(path).exists()) << "no tone of that name anywhere";
        }
    }
    // No answer is different from an empty choice: an empty one falls back to the theme's or the
    // built-in tone, while no answer gives an empty path.
    resources().setToneChoiceSource([](const QString&) { return std::nullopt; });
    EXPECT_TRUE(resources().getRingtoneFilePath().empty()) << "no settings, no tone";

    EXPECT_EQ(str(resources().getForm("notifications")), ":/Settings/Resources/Settings/notifications.json");
    QDir().mkpath(data.path() + "/provisioned/forms");
    QFile form(data.path() + "/provisioned/forms/notifications.json");
    ASSERT_TRUE(form.open(QIODevice::WriteOnly));
    form.close();
    // No refresh() comes before this second call, so unlike image answers the earlier form path is
    // not kept.
    EXPECT_EQ(str(resources().getForm("notifications")), str(form.fileName()));
}

TEST_F(ThemeIcons, TheThemeFoldersArePrivate) {
    resources().refresh(false);
    for (const QString& folder : {themeFolder(), themeFolder() + "/prepared"}) {
        SCOPED_TRACE(str(folder));
        const QFileDevice::Permissions permissions = QFileInfo(folder).permissions();
        // Execute permission on a folder is what lets someone reach files in it by name, so it is
        // checked for others along with reading.
        EXPECT_FALSE(permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther));
    }
}

} // namespace
