/*
 * Recolours the built-in SVG icons by plain text replacement and writes the copies into a folder
 * that the caller supplies. Keypad and provisioning icons are read and written straight away from
 * a read-only view of the tables. Application icons take two stages: IconJobs first records a
 * source path and its replacements for each icon in the shared tables, then one loop at the end
 * turns the recorded jobs into files. Colours come from the same tables by prefixed key, either
 * with a transparent fallback or through a lookup that adds the missing key, so the application
 * pass needs tables it may change.
 */
#include "Themes/ThemeIcons.h"

#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QFile>
#include <QFileInfo>

#include <initializer_list>

namespace Themes {

namespace {

// The placeholders are matched as exact text, upper-case digits included, so an icon drawn with
// "#7a7c7e" would keep its fixed colour.
const QString glyph = QStringLiteral("#7A7C7E");
const QString ring = QStringLiteral("#E2DAF4");
// The fallback for a colour the theme lacks. All eight digits are zero, so the alpha is zero
// whether a reader takes it from the first pair or the last.
const QString transparent = QStringLiteral("#00000000");
// A Qt resource path, compiled into the program and read-only, which is why recoloured icons go to
// a folder on disk instead of replacing their source.
const QString iconBase = QStringLiteral(":/Images/Resources/Images/");

// Callers pass the short name; "base_primary" is looked up as "desktopth_color_base_primary".
QString colorKey(const char* name) {
    return QStringLiteral("desktopth_color_") + QLatin1String(name);
}

// Replaces a file that already has this name. QFile does not create folders, so the target folder
// must exist before the first icon is written; otherwise the open fails and the result is false.
bool writeText(const QString& path, const QString& text) {
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    out.write(text.toUtf8());
    return true;
}

// The jobs of the main icon set, one row per group of icons that share their colours.
class IconJobs {
public:
    // Keeps a reference, not a copy: the tables must outlive this object, and the jobs and missing
    // colours it adds appear directly in the caller's tables.
    explicit IconJobs(ThemeTables& tables) : _tables(tables) {}

    // Reads without changing the tables, passing transparent as the fallback. Contrast with
    // stored(), which gives empty text for a missing key and leaves an entry behind.
    QString theme(const char* name) const { return themeColor(_tables, colorKey(name), transparent); }
    // Looks up the colour and, when the key is absent, inserts it with empty text, so the key
    // exists from then on. In an icon the empty text deletes the placeholder: fill="#7A7C7E"
    // becomes fill="". In prepareApplicationIcons the theme() reads of a key come before its first
    // stored() read, so they still see whether the theme really has it; keep that order when
    // adding icons.
    QString stored(const char* name) {
        const QString key = colorKey(name);
        auto it = _tables.colors.find(key);
        if (it == _tables.colors.end())
            it = _tables.colors.insert(key, QString());
        return it.value();
    }
    static QString shade(const QString& color, float factor) { return shadeColor(color, factor); }

    // Icons relative to the base folder, without ".svg"; "Folder/" followed by names in that folder.
    void glyphIn(const char* folder, std::initializer_list<const char*> names, const QString& color) {
        // With the folder "Wizard/" and the name "user", add() records
        // ":/Images/Resources/Images/Wizard/user.svg". An empty folder lets glyphOf pass names
        // that carry their own folder.
        for (const char* name : names)
            add(QLatin1String(folder) + QLatin1String(name), {{glyph, color}});
    }
    void glyphOf(std::initializer_list<const char*> paths, const QString& color) { glyphIn("", paths, color); }
    // For icons with two placeholders. Both replacements go into one job because the copy is made
    // from the source in a single run; two separate jobs would each start from the original
    // drawing.
    void both(const char* path, const QString& glyphColor, const QString& ringColor) {
        add(QLatin1String(path), {{glyph, glyphColor}, {ring, ringColor}});
    }

private:
    // Only records the job; no file is read or written until the loop at the end of
    // prepareApplicationIcons.
    void add(const QString& path, QMap<QString, QString> replacements) {
        _tables.vectorRecolorJobs.insert(iconBase + path + QLatin1String(".svg"), std::move(replacements));
    }

    ThemeTables& _tables;
};

// Each settings icon in its three looks.
void settingsIcons(IconJobs& jobs) {
    // These names are parts of file names: "Sound" yields settingsSound, settingsSoundHovered and
    // settingsSoundSelected, so the 14 names make 42 jobs. A new entry needs all three drawings
    // among the resources.
    static const char* const names[] = {"About", "Account", "Accessibility", "Controls", "Help", "Logs",
                                        "Troubleshooting", "Notifications", "Recording", "Retheme",
                                        "Reprovision", "Logout", "Reset", "Sound"};
    const QString normal = jobs.theme("text_main_headings");
    const QString hovered = jobs.theme("base_primary_focus");
    const QString selected = jobs.theme("base_primary");
    for (const char* name : names) {
        const QByteArray base = QByteArray("Settings/settings") + name;
        // The raw pointers, also those into the temporaries below, stay valid until the end of the
        // full statement. That suffices because add() builds its own QString path before glyphOf
        // returns.
        jobs.glyphOf({base.constData()}, normal);
        jobs.glyphOf({(base + "Hovered").constData()}, hovered);
        jobs.glyphOf({(base + "Selected").constData()}, selected);
    }
}

void energyBars(IconJobs& jobs) {
    const QString color = jobs.stored("text_conferencing_hint");
    // Five levels for each direction, "audio_input_0_bars" to "audio_input_4_bars" and the same
    // for output, ten jobs in one colour.
    for (int n = 0; n <= 4; ++n) {
        jobs.glyphOf({QByteArray("CallProgress/EnergyBars/audio_input_").append(QByteArray::number(n)).append("_bars").constData()}, color);
        jobs.glyphOf({QByteArray("CallProgress/EnergyBars/audio_output_").append(QByteArray::number(n)).append("_bars").constData()}, color);
    }
}

} // namespace

// Works on the whole file as text and does not parse the SVG, so a placeholder is replaced
// wherever it occurs, in attributes and in style text alike.
void recolorVectorFile(const QString& source, const QString& output, const QMap<QString, QString>& replacements) {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Failed to open source vector file for theaming");
            s.add_field("File", krel::qt::to_string(source));
        }
        // Leaves no output file for this icon and reports nothing to the caller, so a loop over
        // many icons carries on with the next one.
        return;
    }
    QString text = QString::fromUtf8(in.readAll());
    // QMap iterates in ascending key order, so with both placeholders present the glyph "#7A7C7E"
    // is replaced before the ring "#E2DAF4", whatever order the job listed them in.
    for (auto it = replacements.cbegin(); it != replacements.cend(); ++it)
        text.replace(it.key(), it.value(), Qt::CaseSensitive);
    writeText(output, text);
}

// Writes up to 36 files: 12 keys in three looks each. It records no jobs, since one source here
// yields several outputs while a job maps one source to one output.
void prepareKeypadIcons(const ThemeTables& tables, const QString& preparedFolder) {
    const auto color = [&](const char* name) { return themeColor(tables, colorKey(name), transparent); };
    struct Look {
        const char* state;
        QString border, background, content;
    };
    // The state becomes the last part of the file name, so it must match the name under which the
    // look is requested. The colours are fetched once here and reused for all keys.
    const Look looks[] = {
        {"default", color("keypad_digits_border_default"), color("keypad_digits_bg_default"),
         color("keypad_digits_content_default")},
        {"hovered", color("keypad_digits_border_hovered"), color("keypad_digits_bg_hovered"),
         color("keypad_digits_content_hovered")},
        {"selected", color("keypad_digits_border_selected"), color("keypad_digits_bg_selected"),
         color("keypad_digits_content_selected")},
    };
    QStringList keys;
    for (int digit = 0; digit <= 9; ++digit)
        keys.append(QString::number(digit));
    keys << QStringLiteral("asterisk") << QStringLiteral("pound");
    for (const QString& key : keys) {
        QFile in(QStringLiteral(":/Images/Resources/Images/Keypad/desktopth_icon_keypad_key_%1.svg").arg(key));
        // A key without a readable drawing is passed over without a log entry, and none of its
        // three looks is written.
        if (!in.open(QIODevice::ReadOnly))
            continue;
        const QString source = QString::fromUtf8(in.readAll());
        for (const Look& look : looks) {
            // Each look starts from the untouched source. Replacing in the source itself would use
            // up the placeholders on "default" and leave nothing to recolour for "hovered" and
            // "selected".
            QString text = source;
            text.replace(QLatin1String("#FF0000"), look.border, Qt::CaseSensitive);
            text.replace(QLatin1String("#00FF00"), look.background, Qt::CaseSensitive);
            text.replace(QLatin1String("#0000FF"), look.content, Qt::CaseSensitive);
            // The two-argument form of arg fills both places in one pass: key "7" in the hovered
            // look gives "desktopth_icon_keypad_key_7_hovered.svg".
            writeText(preparedFolder + QStringLiteral("/desktopth_icon_keypad_key_%1_%2.svg").arg(key, QLatin1String(look.state)),
                      text);
        }
    }
}

// Unlike the application pass it leaves the tables unchanged and records no jobs. The copies keep
// the source's file name, so "Icons/user_icon.svg" becomes "user_icon.svg" directly in the
// prepared folder.
void prepareProvisioningIcons(const ThemeTables& tables, const QString& preparedFolder) {
    const auto color = [&](const char* name) { return themeColor(tables, colorKey(name), transparent); };
    const QPair<const char*, QString> icons[] = {
        {"close_icon.svg", color("base_tertiary")},          {"close_icon_hover.svg", color("base_tertiary_focus")},
        {"passw_icon.svg", color("text_input_hint")},        {"phone_icon.svg", color("text_input_hint")},
        {"show_icon.svg", color("text_input_hint")},         {"show_icon_hover.svg", color("text_input")},
        {"user_icon.svg", color("text_input_hint")},
    };
    for (const auto& [name, replacement] : icons)
        recolorVectorFile(iconBase + QLatin1String("Icons/") + QLatin1String(name),
                          preparedFolder + QLatin1Char('/') + QLatin1String(name), {{glyph, replacement}});
}

void prepareApplicationIcons(ThemeTables& tables, const QString& preparedFolder) {
    IconJobs jobs(tables);
    // Computed once and used twice, for the table entry below and for the disabled voice-message
    // icon further down, so the two stay the same colour. The entry's key lacks the
    // "desktopth_color_" prefix, so theme() and stored() cannot reach it.
    const QString disabledSend = IconJobs::shade(jobs.theme("text_detail_hint"), -0.6f);
    tables.colors.insert(QStringLiteral("streamDetailsThemedButtonDisabledColor"), disabledSend);

    // Icons with the glyph placeholder only.
    jobs.glyphOf({"Playback/menu_btn"}, jobs.theme("side_panel_tab_other_default"));
    jobs.glyphOf({"Playback/menu_btn_hover"}, jobs.theme("side_panel_tab_other_hovered"));
    jobs.glyphOf({"desktopth_icon_side_panel_btn_custom0_default", "desktopth_icon_side_panel_tab_jaxter_messages_default"},
                 jobs.theme("side_panel_tab_other_default"));
    jobs.glyphOf({"desktopth_icon_side_panel_btn_custom0_hovered", "desktopth_icon_side_panel_btn_custom0_selected",
                  "desktopth_icon_side_panel_tab_jaxter_messages_hovered"},
                 jobs.theme("side_panel_tab_other_hovered"));
    jobs.glyphOf({"desktopth_icon_side_panel_tab_jaxter_messages_selected"}, jobs.theme("side_panel_tab_other_selected"));
    jobs.glyphOf({"Icons/call_icon_normal", "Icons/down_arrow"}, jobs.theme("keypad_dial_content_default"));
    jobs.glyphOf({"Icons/call_icon_hover", "Icons/down_arrow_Hovered"}, jobs.theme("keypad_dial_content_hovered"));
    jobs.glyphOf({"Icons/call_icon_pressed", "Icons/down_arrow_Selected"}, jobs.theme("keypad_dial_content_selected"));
    // The disabled look has no theme key of its own; it is derived from the default dial colour,
    // so it follows a theme that changes only that one.
    jobs.glyphOf({"Icons/call_icon_disabled", "Icons/voicemail_icon_disabled", "Icons/down_arrow_Disabled"},
                 IconJobs::shade(jobs.theme("keypad_dial_content_default"), 0.3f));
    jobs.glyphOf({"Icons/dial_msg_icon"}, jobs.theme("keypad_message_content_default"));
    jobs.glyphOf({"Icons/dial_msg_icon_hover"}, jobs.theme("keypad_message_content_hovered"));
    jobs.glyphOf({"Icons/dial_msg_icon_pressed"}, jobs.theme("keypad_message_content_selected"));
    jobs.glyphOf({"Icons/voicemail_icon"}, jobs.theme("keypad_voicemail_content_default"));
    jobs.glyphOf({"Icons/voicemail_icon_hover"}, jobs.theme("keypad_voicemail_content_hovered"));
    jobs.glyphOf({"Icons/voicemail_icon_pressed"}, jobs.theme("keypad_voicemail_content_selected"));
    jobs.glyphOf({"Keypad/backspace", "Keypad/backspaceHovered"}, jobs.theme("text_conferencing_hint"));
    settingsIcons(jobs);
    jobs.glyphOf({"Settings/sliderThumb"}, jobs.theme("base_primary"));
    jobs.glyphOf({"Settings/switchOn"}, jobs.theme("base_secondary"));
    jobs.glyphOf({"Settings/switchOff"}, jobs.theme("text_detail_hint"));
    jobs.glyphOf({"Contacts/reorder"}, jobs.theme("text_conferencing_hint"));
    jobs.glyphOf({"Contacts/reorder_Selected", "Contacts/reorder_Hovered"}, jobs.theme("base_primary_focus"));
    jobs.glyphOf({"Icons/arrow_left", "Icons/arrow_right"}, jobs.theme("text_main_headings"));
    jobs.glyphIn("Wizard/",
                 {"check_box", "location", "location_slash", "microphone", "microphone_slashed", "phone_call", "video",
                  "video_slashed", "monitor", "monitor_slashed", "bluetooth", "bluetooth_slashed", "contacts",
                  "contacts_slashed", "notification", "notification_slashed", "user"},
                 jobs.theme("text_main_hint"));
    jobs.glyphOf({"Wizard/progression_dot"}, jobs.theme("bg_input"));
    jobs.glyphOf({"Wizard/progression_dot_selected"}, jobs.theme("text_input"));
    jobs.glyphIn("CallProgress/CallActionBar/", {"audioRoutePicker", "microphoneUnMuted", "microphoneMuted", "switchToDialogLayoutButton"},
                 jobs.theme("text_conferencing_hint"));
    jobs.glyphIn("CallProgress/Screen/", {"callInfoButton", "callInfoButton_Selected"}, jobs.theme("text_conferencing_hint"));
    jobs.glyphIn("CallProgress/CallActionBar/",
                 {"callActionBarInCallKeypad", "callActionBarAddToCall", "callActionBarCancelAttendedTransfer",
                  "callActionBarAttendedTransfer", "callActionBarBlind", "callActionBarMerge", "callActionBarSplit",
                  "callActionBarCancelTransfer", "callActionCustomDefault"},
                 jobs.theme("text_conferencing_headings"));
    // Held in a variable because three groups share it: the hovered action bar icons, the hovered
    // call info icons and the ring of the hovered record icon.
    const QString highlight = jobs.theme("text_conferencing_headings_highlight");
    jobs.glyphIn("CallProgress/CallActionBar/",
                 {"callActionBarInCallKeypad_Hover", "callActionBarInCallKeypad_Selected", "callActionBarAddToCall_Hover",
                  "callActionBarCancelAttendedTransfer_Hover", "callActionBarAttendedTransfer_Hover",
                  "callActionBarBlind_Hover", "callActionBarMerge_Hover", "callActionBarSplit_Hovered",
                  "callActionBarCancelTransfer_Hover", "switchToDialogLayoutButton_Hover", "audioRoutePicker_Hovered",
                  "microphoneUnMuted_Hovered", "microphoneMuted_Hovered", "callActionCustomDefault_Hovered"},
                 highlight);
    jobs.glyphIn("CallProgress/Screen/", {"callInfoButton_Hovered", "callInfoButton_Selected_Hovered"}, highlight);
    jobs.glyphOf({"Icons/answerCall"}, jobs.theme("call_action_answer_content"));
    jobs.glyphOf({"Icons/ignoreCall"}, jobs.theme("call_action_ignore_content"));
    jobs.glyphOf({"Icons/forwardCall"}, jobs.theme("call_action_forward_content"));
    jobs.glyphOf({"Icons/rejectCall"}, jobs.theme("call_action_reject_content"));
    jobs.glyphOf({"Icons/holdCall"}, jobs.theme("call_action_hold_content"));
    jobs.glyphOf({"Icons/unholdCall"}, jobs.theme("call_action_unhold_content"));
    jobs.glyphOf({"ActiveCalls/pickupCall", "ActiveCalls/pickupCall_Hovered"}, jobs.theme("blf_oncall"));
    jobs.glyphOf({"Icons/roundBack", "WebPage/roundNext", "WebPage/refresh", "WebPage/home"}, jobs.theme("base_primary"));
    jobs.glyphOf({"Icons/roundBack_hover", "WebPage/roundNext_hover", "WebPage/refresh_hover", "WebPage/home_hover"},
                 jobs.theme("base_primary_focus"));
    jobs.glyphIn("StreamEvents/",
                 {"streamEventsCall", "streamEventsCall_Hovered", "streamEventsHistory", "streamEventsHistory_Hovered",
                  "addAttachment", "addAttachment_Hovered", "addEmoji", "addEmoji_Hovered", "addVoiceMessage",
                  "addVoiceMessage_Hovered"},
                 jobs.theme("text_detail_hint"));
    jobs.glyphOf({"Icons/delete", "Icons/delete_Hovered"}, jobs.theme("text_detail_hint"));
    jobs.glyphOf({"StreamEvents/addVoiceMessage_Disabled"}, disabledSend);
    jobs.glyphOf({"Icons/scrollToBottom", "Icons/composechat_icon"}, jobs.theme("base_primary"));
    jobs.glyphOf({"Icons/scrollToBottom_hover", "Icons/composechat_icon_hover"}, jobs.theme("base_primary_focus"));
    jobs.glyphOf({"Icons/edit_pen", "Contacts/deleteContactAvatar"}, jobs.theme("text_detail_headings"));
    jobs.glyphOf({"Contacts/pinButton", "Contacts/pinButton_Hovered"}, jobs.theme("base_secondary"));
    // From here the colours are read mostly with stored(), so a colour the theme lacks ends up as
    // empty text in the tables and the icons, not as transparent.
    jobs.glyphIn("Contacts/",
                 {"searchInContacts", "searchInContacts_Hovered", "closeSearch", "closeSearch_Hovered",
                  "addContactPlusButton", "addContactPlusButton_Hovered"},
                 jobs.stored("text_main_headings"));
    energyBars(jobs);
    jobs.glyphIn("Contacts/",
                 {"contactEntryCallActionButton", "contactEntryMessageActionButton", "contactEntryCopyActionButton",
                  "contactEntryCallActionButton_Hovered", "contactEntryMessageActionButton_Hovered",
                  "contactEntryCopyActionButton_Hovered"},
                 jobs.stored("text_detail_hint"));
    jobs.glyphOf({"ContactPicker/AddContactAvatar", "ContactPicker/threeDots"}, jobs.stored("text_main_hint"));
    jobs.glyphOf({"ContactPicker/AddContactAvatar_Hover", "ContactPicker/threeDotsHover"}, jobs.stored("text_main_headings"));
    jobs.glyphOf({"Icons/delete_cross"}, jobs.stored("base_tertiary"));
    jobs.glyphOf({"ContactPicker/contactNumberSelectedCheckmark"}, jobs.stored("base_primary"));

    // Icons with a ring or background as well.
    const struct {
        const char* name;
        const char* glyphKey;
    } activities[] = {{"Idle", "blf_idle"}, {"Ringing", "blf_ringing"}, {"Established", "blf_oncall"},
                      {"Error", "blf_error"}, {"Dnd", "blf_dnd"}};
    // Two icons for each state: "Ringing" gives contactRinging with the ring in bg_main and
    // contactRingingHoverOrSelected with the ring in bg_detail, both with the glyph in
    // blf_ringing.
    for (const auto& activity : activities) {
        const QByteArray base = QByteArray("ContactActivity/contact") + activity.name;
        jobs.both(base.constData(), jobs.stored(activity.glyphKey), jobs.stored("bg_main"));
        jobs.both((base + "HoverOrSelected").constData(), jobs.stored(activity.glyphKey), jobs.stored("bg_detail"));
    }
    const QString error = jobs.stored("base_error");
    jobs.both("CallProgress/Screen/recordCall", error, jobs.stored("text_conferencing_hint"));
    jobs.both("CallProgress/Screen/recordCall_Hovered", error, highlight);
    jobs.both("CallProgress/Screen/recordCall_Selected", error, error);
    // The glyph and the ring get the same shade, so this look differs from the plain selected one
    // by the shading of the error colour alone.
    jobs.both("CallProgress/Screen/recordCall_Selected_Hovered", IconJobs::shade(error, 0.2f), IconJobs::shade(error, 0.2f));

    // Runs last because it needs the complete job list. The output drops the source folder:
    // ":/Images/Resources/Images/Icons/delete.svg" is written as "delete.svg". File names must
    // therefore be unique across the icon folders, or one copy would overwrite another.
    for (auto it = tables.vectorRecolorJobs.cbegin(); it != tables.vectorRecolorJobs.cend(); ++it)
        recolorVectorFile(it.key(), preparedFolder + QLatin1Char('/') + QFileInfo(it.key()).fileName(), it.value());
}

} // namespace Themes
