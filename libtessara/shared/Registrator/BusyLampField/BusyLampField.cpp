#include "shared/Registrator/BusyLampField/BusyLampField.h"

#include <algorithm>
#include <charconv>

#include "krel_mime.h"
#include "krel_multipart.h"

namespace Rurezizer::BusyLampField {

namespace {

std::string_view sv(krel::string_ref text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}
std::string_view sv(const krel::stable_array<char>& text) noexcept {
    return sv(text.view());
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// A whole signed 32-bit decimal, else 0.
std::int32_t decimal(std::string_view text) noexcept {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

const krel::xml::tree* child(const krel::xml::tree& node, std::string_view name) noexcept {
    const std::int32_t at = node.find_node_index(krel::string_ref(name));
    return at < 0 ? nullptr : &node.nodes[at];
}

Dialog readDialog(const krel::xml::tree& element) {
    Dialog dialog;
    dialog.id = element.attributes.value_of(krel::string_ref("id"));
    dialog.direction = parseDialogDirection(sv(element.attributes.value_of(krel::string_ref("direction"))));
    if (const auto* local = child(element, "local"))
        if (const auto* identity = child(*local, "identity"))
            dialog.localIdentity = identity->data;
    if (const auto* remote = child(element, "remote"))
        if (const auto* identity = child(*remote, "identity")) {
            dialog.remoteIdentity = identity->data;
            dialog.remoteDisplay = identity->attributes.value_of(krel::string_ref("display"));
        }
    if (const auto* state = child(element, "state"))
        dialog.state = parseDialogState(sv(state->data));
    if (const auto* duration = child(element, "duration"))
        dialog.duration = decimal(sv(duration->data));
    return dialog;
}

constexpr std::string_view dialogInfoType = "application/dialog-info+xml";

} // namespace

krel::location State::string_enum_location() noexcept {
    return KREL_LOCATION;
}

void State::string_enum_fill(krel::array<krel::string_enum::entry>& table) {
    static constexpr krel::string_enum::row rows[] = {
        {0, "Unknown"},        {1, "Waiting for First Status Update"},
        {2, "Not Found"},      {3, "Idle"},
        {4, "Ringing"},        {5, "Established"},
        {6, "Do not Disturb"}, {7, "Error"},
    };
    krel::string_enum::hidden::append_rows(table, rows,
                                           static_cast<std::int32_t>(sizeof rows / sizeof rows[0]));
}

DialogState parseDialogState(std::string_view text) noexcept {
    static constexpr std::string_view words[] = {"trying", "proceeding", "early", "confirmed", "terminated"};
    for (std::size_t i = 0; i < std::size(words); ++i)
        if (equalsIgnoringCase(text, words[i]))
            return static_cast<DialogState>(i + 1);
    return DialogState::None;
}

DialogDirection parseDialogDirection(std::string_view text) noexcept {
    if (equalsIgnoringCase(text, "initiator"))
        return DialogDirection::Initiator;
    if (equalsIgnoringCase(text, "recipient"))
        return DialogDirection::Recipient;
    return DialogDirection::None;
}

const char* dialogStateName(DialogState state) noexcept {
    switch (state) {
    case DialogState::None:
        return "";
    case DialogState::Trying:
        return "trying";
    case DialogState::Proceeding:
        return "proceeding";
    case DialogState::Early:
        return "early";
    case DialogState::Confirmed:
        return "confirmed";
    case DialogState::Terminated:
        return "terminated";
    }
    return "!!!";
}

const char* dialogDirectionName(DialogDirection direction) noexcept {
    switch (direction) {
    case DialogDirection::None:
        return "";
    case DialogDirection::Initiator:
        return "initiator";
    case DialogDirection::Recipient:
        return "recipient";
    }
    return "!!!";
}

const char* updateTypeName(UpdateType type) noexcept {
    switch (type) {
    case UpdateType::Error:
        return "Error";
    case UpdateType::WaitingForFirstStatusUpdate:
        return "Waiting for First Status Update";
    case UpdateType::Full:
        return "Full";
    case UpdateType::Partial:
        return "Partial";
    }
    return "!!!";
}

void insertDialog(std::vector<Dialog>& dialogs, Dialog dialog) {
    auto at = std::lower_bound(dialogs.begin(), dialogs.end(), dialog,
                               [](const Dialog& a, const Dialog& b) { return sv(a.id) < sv(b.id); });
    if (at != dialogs.end() && sv(at->id) == sv(dialog.id))
        *at = std::move(dialog);
    else
        dialogs.insert(at, std::move(dialog));
}

bool readDialogInfo(const krel::xml::tree& document, krel::string_ref accountId, DialogInfo& out,
                    krel::string& why) {
    if (sv(document.name) != "dialog-info") {
        why = krel::string("the document is not a dialog-info element");
        return false;
    }
    DialogInfo info;
    info.accountId = krel::stable_array<char>(accountId);
    info.entity = document.attributes.value_of(krel::string_ref("entity"));
    info.updateType = sv(document.attributes.value_of(krel::string_ref("state"))) == "full"
                          ? UpdateType::Full
                          : UpdateType::Partial;
    info.version = decimal(sv(document.attributes.value_of(krel::string_ref("version"))));
    std::int32_t count = 0;
    for (const krel::xml::tree& element : document.nodes) {
        if (sv(element.name) != "dialog" || element.attributes.value_of(krel::string_ref("id")).empty())
            continue;
        // Refused whole: a report cut to its first dialogs would show busy lines as idle.
        if (++count > maxDialogs) {
            why = krel::string("the document holds more dialogs than a report may carry");
            return false;
        }
        insertDialog(info.dialogs, readDialog(element));
    }
    out = std::move(info);
    return true;
}

krel::xml::tree writeDialogInfo(const DialogInfo& info) {
    using krel::stable_array;
    krel::xml::tree document{stable_array<char>(std::string_view("dialog-info"))};
    document.attributes.set(stable_array<char>(std::string_view("xmlns")),
                            stable_array<char>(std::string_view("urn:ietf:params:xml:ns:dialog-info")));
    document.attributes.set(stable_array<char>(std::string_view("version")),
                            stable_array<char>(std::string_view(std::to_string(info.version))));
    document.attributes.set(
        stable_array<char>(std::string_view("state")),
        stable_array<char>(std::string_view(info.updateType == UpdateType::Full ? "full" : "partial")));
    document.attributes.set(stable_array<char>(std::string_view("entity")), info.entity);
    for (const Dialog& dialog : info.dialogs) {
        krel::xml::tree& element = document.add_node(stable_array<char>(std::string_view("dialog")));
        element.attributes.set(stable_array<char>(std::string_view("id")), dialog.id);
        if (dialog.direction != DialogDirection::None)
            element.attributes.set(
                stable_array<char>(std::string_view("direction")),
                stable_array<char>(std::string_view(dialogDirectionName(dialog.direction))));
        if (dialog.state != DialogState::None)
            element.add_node(stable_array<char>(std::string_view("state")),
                             stable_array<char>(std::string_view(dialogStateName(dialog.state))));
        if (dialog.duration != 0)
            element.add_node(stable_array<char>(std::string_view("duration")),
                             stable_array<char>(std::string_view(std::to_string(dialog.duration))));
        if (!dialog.localIdentity.empty())
            element.add_node(stable_array<char>(std::string_view("local")))
                .add_node(stable_array<char>(std::string_view("identity")), dialog.localIdentity);
        if (!dialog.remoteIdentity.empty() || !dialog.remoteDisplay.empty()) {
            krel::xml::tree& identity =
                element.add_node(stable_array<char>(std::string_view("remote")))
                    .add_node(stable_array<char>(std::string_view("identity")), dialog.remoteIdentity);
            if (!dialog.remoteDisplay.empty())
                identity.attributes.set(stable_array<char>(std::string_view("display")),
                                        dialog.remoteDisplay);
        }
    }
    return document;
}

std::vector<krel::xml::tree> dialogInfoDocuments(const krel::xml::tree& contentType, krel::string_ref body,
                                                 std::vector<krel::string>& problems) {
    std::vector<krel::xml::tree> documents;
    if (body.size() > maxBodyBytes) {
        problems.push_back(krel::string("AgentWithDialogInfo::onDialogNotify: body too large, ignored"));
        return documents;
    }
    // Prefixed or default-namespace documents read alike.
    auto parseDocument = [&](krel::string_ref text, std::string_view problem) {
        krel::xml::tree document;
        if (!document.parse(text)) {
            problems.push_back(krel::string(problem));
            return;
        }
        document.normalize_namespaces();
        documents.push_back(std::move(document));
    };

    krel::mime::content_type type;
    if (type.parse(contentType.attributes.value_of(krel::string_ref("type")).view()) && type.is_multipart()) {
        krel::stable_array<char> boundary;
        if (const auto* params = child(contentType, "Params"))
            boundary = params->attributes.value_of(krel::string_ref("boundary"));
        if (boundary.empty())
            problems.push_back(
                krel::string("AgentWithDialogInfo::onDialogNotify: failed to find multipart boundary"));
        krel::mime::multipart parts;
        if (!parts.parse(body, boundary.view())) {
            problems.push_back(krel::string("AgentWithDialogInfo::onDialogNotify: multipart body without its "
                                            "closing delimiter, ignored"));
            return documents;
        }
        // Every dialog-info part counts: a list server may send several entities in one NOTIFY.
        for (std::int32_t i = 0; i < parts.parts.size(); ++i) {
            const krel::mime::multipart::part& part = *parts.parts[i];
            const krel::mime::parameter* header = part.headers.find(krel::string_ref("Content-Type"));
            if (header && sv(header->value) == dialogInfoType)
                parseDocument(part.body.view(), "Agent::onDialogNotify: failed to parse dialog XML");
        }
        return documents;
    }
    parseDocument(body, "AgentWithDialogInfo::onDialogNotify: failed to parse dialog XML");
    return documents;
}

} // namespace Rurezizer::BusyLampField
