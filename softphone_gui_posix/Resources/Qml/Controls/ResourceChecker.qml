import QtQuick
import Tarvento 1.0

// The theme's colours, one row per key: its name and a swatch of the colour the theme gives it.
ListView {
    id: root
    clip: true
    model: [
        "desktopth_color_badge_count_bg", "desktopth_color_badge_count_text", "desktopth_color_base_error",
        "desktopth_color_base_primary", "desktopth_color_base_primary_focus", "desktopth_color_base_secondary",
        "desktopth_color_base_secondary_focus", "desktopth_color_base_success", "desktopth_color_base_tertiary",
        "desktopth_color_base_tertiary_focus", "desktopth_color_bg_conferencing", "desktopth_color_bg_detail",
        "desktopth_color_bg_input", "desktopth_color_bg_main", "desktopth_color_bg_side_panel",
        "desktopth_color_blf_dnd", "desktopth_color_blf_error", "desktopth_color_blf_idle",
        "desktopth_color_blf_oncall", "desktopth_color_blf_ringing"
    ].concat(["answer", "forward", "hold", "ignore", "reject", "unhold"].reduce(function (keys, action) {
        return keys.concat(["background_default", "background_hovered", "background_selected", "content"].map(function (part) {
            return "desktopth_color_call_action_" + action + "_" + part;
        }));
    }, [])).concat(["desktopth_color_contact_initials"]).concat(["dial", "digits", "message", "voicemail"].reduce(function (keys, group) {
        return keys.concat(["bg_default", "bg_hovered", "bg_selected", "border_default", "content_default",
                            "content_hovered", "content_selected"].map(function (part) {
            return "desktopth_color_keypad_" + group + "_" + part;
        }));
    }, [])).concat([
        "desktopth_color_registration_error", "desktopth_color_registration_forwarding",
        "desktopth_color_registration_registered", "desktopth_color_registration_registering",
        "desktopth_color_registration_state_idle", "desktopth_color_registration_unregistering",
        "desktopth_color_side_panel_btn_avatar_bg", "desktopth_color_side_panel_btn_avatar_text",
        "desktopth_color_side_panel_btn_avatar_title"
    ]).concat(["dialpad", "other"].reduce(function (keys, group) {
        return keys.concat(["default", "highlight", "hovered", "selected"].map(function (part) {
            return "desktopth_color_side_panel_tab_" + group + "_" + part;
        }));
    }, [])).concat([
        "desktopth_color_text_button", "desktopth_color_text_conferencing_headings",
        "desktopth_color_text_conferencing_headings_highlight", "desktopth_color_text_conferencing_hint",
        "desktopth_color_text_detail_headings", "desktopth_color_text_detail_hint", "desktopth_color_text_input",
        "desktopth_color_text_input_hint", "desktopth_color_text_main_headings",
        "desktopth_color_text_main_headings_highlight", "desktopth_color_text_main_hint"
    ])
    spacing: 8
    delegate: Item {
        width: root.width
        height: 40
        Text {
            anchors.right: swatch.left
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignRight
            text: modelData
            font.family: globalFont
            font.pointSize: pt(18)
        }
        Rectangle {
            id: swatch
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            height: parent.height * 0.8
            width: height
            radius: height / 2
            border.width: 1
            border.color: "black"
            color: Resources.getColor(modelData, "#00000000")
        }
    }
}
