#!/usr/bin/env python3
"""Draws the program's built-in theme icons as SVG and lists them, with the style sheets and the theme
defaults, in softphone_gui_posix/Resources/theme.qrc.in.

The icons carry placeholder colours that each style-sheet build replaces by theme colours: the glyph
"#7A7C7E", a ring or background "#E2DAF4", and on the keypad keys "#FF0000" (outline), "#00FF00" (face)
and "#0000FF" (label). The default theme's own icons carry their final colours. Run it again after
changing the icon list; its output is deterministic."""
import os
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "softphone_gui_posix", "Resources")
GLYPH = "#7A7C7E"
RING = "#E2DAF4"


def glyph_icons():
    names = []
    def add(folder, items):
        names.extend(folder + i for i in items)
    add("Playback/", ["menu_btn", "menu_btn_hover"])
    add("", ["desktopth_icon_side_panel_btn_custom0_default", "desktopth_icon_side_panel_btn_custom0_hovered",
             "desktopth_icon_side_panel_btn_custom0_selected", "desktopth_icon_side_panel_tab_jaxter_messages_default",
             "desktopth_icon_side_panel_tab_jaxter_messages_hovered",
             "desktopth_icon_side_panel_tab_jaxter_messages_selected"])
    add("Icons/", ["call_icon_normal", "down_arrow", "call_icon_hover", "down_arrow_Hovered", "call_icon_pressed",
                   "down_arrow_Selected", "call_icon_disabled", "voicemail_icon_disabled", "down_arrow_Disabled",
                   "dial_msg_icon", "dial_msg_icon_hover", "dial_msg_icon_pressed", "voicemail_icon",
                   "voicemail_icon_hover", "voicemail_icon_pressed", "arrow_left", "arrow_right", "answerCall",
                   "ignoreCall", "forwardCall", "rejectCall", "holdCall", "unholdCall", "roundBack", "roundBack_hover",
                   "delete", "delete_Hovered", "scrollToBottom", "composechat_icon", "scrollToBottom_hover",
                   "composechat_icon_hover", "edit_pen", "delete_cross"])
    add("Keypad/", ["backspace", "backspaceHovered"])
    for s in ["About", "Account", "Accessibility", "Controls", "Help", "Logs", "Troubleshooting", "Notifications",
              "Recording", "Retheme", "Reprovision", "Logout", "Reset", "Sound"]:
        add("Settings/settings", [s, s + "Hovered", s + "Selected"])
    add("Settings/", ["sliderThumb", "switchOn", "switchOff"])
    add("Contacts/", ["reorder", "reorder_Selected", "reorder_Hovered", "deleteContactAvatar", "pinButton",
                      "pinButton_Hovered", "searchInContacts", "searchInContacts_Hovered", "closeSearch",
                      "closeSearch_Hovered", "addContactPlusButton", "addContactPlusButton_Hovered",
                      "contactEntryCallActionButton", "contactEntryMessageActionButton", "contactEntryCopyActionButton",
                      "contactEntryCallActionButton_Hovered", "contactEntryMessageActionButton_Hovered",
                      "contactEntryCopyActionButton_Hovered"])
    add("Wizard/", ["check_box", "location", "location_slash", "microphone", "microphone_slashed", "phone_call",
                    "video", "video_slashed", "monitor", "monitor_slashed", "bluetooth", "bluetooth_slashed",
                    "contacts", "contacts_slashed", "notification", "notification_slashed", "user", "progression_dot",
                    "progression_dot_selected"])
    add("CallProgress/CallActionBar/", [
        "audioRoutePicker", "microphoneUnMuted", "microphoneMuted", "switchToDialogLayoutButton",
        "callActionBarInCallKeypad", "callActionBarAddToCall", "callActionBarCancelAttendedTransfer",
        "callActionBarAttendedTransfer", "callActionBarBlind", "callActionBarMerge", "callActionBarSplit",
        "callActionBarCancelTransfer", "callActionCustomDefault", "callActionBarInCallKeypad_Hover",
        "callActionBarInCallKeypad_Selected", "callActionBarAddToCall_Hover", "callActionBarCancelAttendedTransfer_Hover",
        "callActionBarAttendedTransfer_Hover", "callActionBarBlind_Hover", "callActionBarMerge_Hover",
        "callActionBarSplit_Hovered", "callActionBarCancelTransfer_Hover", "switchToDialogLayoutButton_Hover",
        "audioRoutePicker_Hovered", "microphoneUnMuted_Hovered", "microphoneMuted_Hovered",
        "callActionCustomDefault_Hovered"])
    add("CallProgress/Screen/", ["callInfoButton", "callInfoButton_Selected", "callInfoButton_Hovered",
                                 "callInfoButton_Selected_Hovered"])
    add("ActiveCalls/", ["pickupCall", "pickupCall_Hovered"])
    add("WebPage/", ["roundNext", "refresh", "home", "roundNext_hover", "refresh_hover", "home_hover"])
    add("StreamEvents/", ["streamEventsCall", "streamEventsCall_Hovered", "streamEventsHistory",
                          "streamEventsHistory_Hovered", "addAttachment", "addAttachment_Hovered", "addEmoji",
                          "addEmoji_Hovered", "addVoiceMessage", "addVoiceMessage_Hovered", "addVoiceMessage_Disabled"])
    add("CallProgress/EnergyBars/", ["audio_%s_%d_bars" % (side, n) for n in range(5) for side in ("input", "output")])
    add("ContactPicker/", ["AddContactAvatar", "threeDots", "AddContactAvatar_Hover", "threeDotsHover",
                           "contactNumberSelectedCheckmark"])
    return names


def ring_icons():
    # The do-not-disturb activity icons are not built in: a theme package brings them.
    names = []
    for a in ["Idle", "Ringing", "Established", "Error"]:
        names += ["ContactActivity/contact" + a, "ContactActivity/contact" + a + "HoverOrSelected"]
    names += ["CallProgress/Screen/recordCall", "CallProgress/Screen/recordCall_Hovered",
              "CallProgress/Screen/recordCall_Selected", "CallProgress/Screen/recordCall_Selected_Hovered"]
    return names


def shape(name, colour):
    # One of a few glyph shapes, picked by the name, so that icons side by side can be told apart.
    pick = sum(map(ord, name)) % 4
    if pick == 0:
        return '<circle cx="12" cy="12" r="7" fill="%s"/>' % colour
    if pick == 1:
        return '<rect x="5" y="5" width="14" height="14" rx="3" fill="%s"/>' % colour
    if pick == 2:
        return '<path d="M12 4 L20 19 L4 19 Z" fill="%s"/>' % colour
    return '<path d="M5 11 H19 V13 H5 Z M11 5 H13 V19 H11 Z" fill="%s"/>' % colour


def svg(body, size=24):
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n  %s\n</svg>\n'
            % (size, size, size, size, body))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def main():
    listed = []  # (prefix, alias, file relative to Resources)
    glyphs, rings = glyph_icons(), ring_icons()
    assert len(glyphs) == 190 and len(rings) == 12, (len(glyphs), len(rings))
    for name in glyphs:
        write(os.path.join(ROOT, "Images", name + ".svg"), svg(shape(name, GLYPH)))
        listed.append(("/Images", "Resources/Images/%s.svg" % name, "Images/%s.svg" % name))
    for name in rings:
        write(os.path.join(ROOT, "Images", name + ".svg"),
              svg('<circle cx="12" cy="12" r="10" fill="%s"/>\n  %s' % (RING, shape(name, GLYPH))))
        listed.append(("/Images", "Resources/Images/%s.svg" % name, "Images/%s.svg" % name))
    for key in [str(d) for d in range(10)] + ["asterisk", "pound"]:
        label = {"asterisk": "*", "pound": "#"}.get(key, key)
        name = "Keypad/desktopth_icon_keypad_key_%s" % key
        write(os.path.join(ROOT, "Images", name + ".svg"), svg(
            '<circle cx="32" cy="32" r="30" fill="#00FF00" stroke="#FF0000" stroke-width="2"/>\n'
            '  <text x="32" y="42" font-family="sans-serif" font-size="28" text-anchor="middle" fill="#0000FF">%s</text>'
            % label.replace("#", "&#35;"), 64))
        listed.append(("/Images", "Resources/Images/%s.svg" % name, "Images/%s.svg" % name))
    for name in ["user_icon", "passw_icon", "phone_icon", "show_icon", "show_icon_hover", "close_icon",
                 "close_icon_hover"]:
        write(os.path.join(ROOT, "Images", "Icons", name + ".svg"), svg(shape(name, GLYPH)))
        listed.append(("/Images", "Resources/Images/Icons/%s.svg" % name, "Images/Icons/%s.svg" % name))
    # The default theme's side-panel icons, in their final colours.
    default_theme = []
    for tab in ["dialpad", "contacts", "recents", "messages", "conferencing", "jaxter_messages"]:
        default_theme += ["desktopth_icon_side_panel_tab_%s_%s" % (tab, s) for s in ("default", "hovered", "selected")]
    default_theme += ["desktopth_icon_side_panel_btn_settings_%s" % s for s in ("default", "hovered", "selected")]
    default_theme += ["desktopth_icon_side_panel_btn_dnd_%s" % s
                      for s in ("deselected", "deselected_hovered", "selected", "selected_hovered")]
    default_theme += ["desktopth_icon_custom_avatar"]
    default_theme += ["desktopth_icon_side_panel_btn_custom0_%s" % s for s in ("default", "hovered", "selected")]
    default_theme += ["desktopth_icon_side_panel_tab_custom_%s" % s for s in ("default", "hovered", "selected")]
    colours = {"default": "#7C4EDF", "hovered": "#5D3BA7", "selected": "#FFFFFF"}
    # Do not disturb: a no-entry sign, grey while off and red while on.
    dnd = {"deselected": "#828991", "deselected_hovered": "#5D636A", "selected": "#D33B58",
           "selected_hovered": "#A12D44"}
    for name in default_theme:
        state = name.rsplit("_dnd_", 1)[-1]
        if "_dnd_" in name:
            body = ('<circle cx="12" cy="12" r="9" fill="%s"/>\n  <rect x="7" y="10.5" width="10" height="3" fill="#FFFFFF"/>'
                    % dnd[state])
        else:
            body = shape(name, next((c for s, c in colours.items() if name.endswith(s)), "#7C4EDF"))
        write(os.path.join(ROOT, "DefaultTheme", name + ".svg"), svg(body))
        listed.append(("/", "Resources/DefaultTheme/%s.svg" % name, "DefaultTheme/%s.svg" % name))
    for sheet in sorted(os.listdir(os.path.join(ROOT, "Styles"))):
        listed.append(("/", "Resources/Styles/" + sheet, "Styles/" + sheet))
    listed.append(("/", "Resources/Json/themeDefaults.json", "Json/themeDefaults.json"))

    lines = ['<!DOCTYPE RCC>',
             '<!-- The theme\'s built-in files: style sheets, defaults and icons (written by',
             '     scripts/generate_theme_icons.py). -->',
             '<RCC version="1.0">']
    for prefix in ("/", "/Images"):
        lines.append('    <qresource prefix="%s">' % prefix)
        for p, alias, path in listed:
            if p == prefix:
                lines.append('        <file alias="%s">@SOFTPHONE_RESOURCES@/%s</file>' % (alias, path))
        lines.append('    </qresource>')
    lines.append('</RCC>')
    write(os.path.join(ROOT, "theme.qrc.in"), "\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
