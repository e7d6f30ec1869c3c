#include "shared/Call/SpecialNumbers.h"

#include "krel_file.h"
#include "krel_folder.h"
#include "krel_formatter.h"
#include "krel_tar_writer.h"
#include "shared/Account/AccountService.h"
#include "shared/Account/MergeableFilters.h"

#include <algorithm>
#include <utility>

namespace Call::SpecialNumbers {

namespace {

bool same(std::string_view dialled, std::string_view code) { return !code.empty() && dialled == code; }

// A folder's regular files below `name` (relative to the folder's parent), depth first; hidden
// names are left out. Entries go in name order, so that the same store gives the same archive.
void addFolder(krel::file_archive::tar::writer& writer, krel::filesystem2::path& folder, krel::filesystem2::path& name) {
    krel::array<krel::filesystem2::folder::entry> entries = krel::filesystem2::folder::list(folder);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name.view() < b.name.view(); });
    for (const auto& entry : entries) {
        if (entry.name.view().empty() || entry.name.view().front() == '.')
            continue;
        folder.push_segment(entry.name);
        name.push_segment(entry.name);
        if (entry.kind == krel::filesystem2::folder::entry::folder)
            addFolder(writer, folder, name);
        else if (krel::filesystem2::get_kind(folder.to_string()) == krel::filesystem2::kind::file)
            writer.add(name, krel::file_archive::tar::entry_source::from_file(folder));
        name.pop_segment();
        folder.pop_segment();
    }
}

void addMember(krel::file_archive::tar::writer& writer, krel::filesystem2::path member) {
    if (member.segment_count() == 0)
        return;
    const krel::string last = member.segments()[member.segment_count() - 1];
    switch (krel::filesystem2::get_kind(member.to_string())) {
    case krel::filesystem2::kind::file:
        writer.add(krel::filesystem2::path(last), krel::file_archive::tar::entry_source::from_file(member));
        break;
    case krel::filesystem2::kind::folder: {
        krel::filesystem2::path name(last);
        addFolder(writer, member, name);
        break;
    }
    default:
        break;
    }
}

} // namespace

krel::optional<Code> recognise(std::string_view dialled, const Codes& codes) {
    if (dialled.size() < 3 || dialled.substr(0, 2) != "*#" || dialled.back() != '#')
        return {};
    const std::string_view inner = dialled.substr(2, dialled.size() - 3);
    if (inner.empty())
        return {};
    const std::pair<std::string_view, Code> innerCodes[] = {
        {codes.sipTrafficLogging, Code::SipTrafficLogging},
        {codes.dropAccount, Code::DropAccount},
        {codes.genericSmsLogging, Code::GenericSmsLogging},
        {codes.webviewDebug, Code::WebviewDebug},
        {codes.clearWebCache, Code::ClearWebCache},
        {codes.crash, Code::Crash},
        {codes.throwException, Code::Throw},
        {codes.reset, Code::Reset},
        {codes.logout, Code::Logout},
        {codes.translationsMode, Code::TranslationsMode},
        {codes.externalProvisioning, Code::ExternalProvisioning},
        {codes.reprovisioning, Code::Reprovisioning},
    };
    for (const auto& [code, meaning] : innerCodes)
        if (same(inner, code))
            return meaning;
    if (same(dialled, codes.exportContactData))
        return Code::ExportContactData;
    if (same(dialled, codes.removeBadges))
        return Code::RemoveBadges;
    return {};
}

bool isOnText(std::string_view text) {
    if (text == "1")
        return true;
    return text.size() == 2 && (text[0] == 'o' || text[0] == 'O') && (text[1] == 'n' || text[1] == 'N');
}

krel::string toggleGenericSmsLogging(Rurezizer::Mergeable::MergedTree& account) {
    const bool bothEmpty = !Rurezizer::Mergeable::valueWithSource(account.root(), "genericSmsSendLogging").first &&
                           !Rurezizer::Mergeable::valueWithSource(account.root(), "genericSmsFetchLogging").first;
    const krel::string value(krel::string_ref(bothEmpty ? "full" : ""));
    const Rurezizer::Mergeable::Filter::AllAllowed everything;
    for (const char* key : {"genericSmsSendLogging", "genericSmsFetchLogging", "genericSmsGroupChatLogging"})
        Rurezizer::Mergeable::mergeXml(account, krel::stable_array<char>(key), krel::stable_array<char>(value.view()),
                                       Rurezizer::Account::Sources::gui(), everything);
    return value;
}

krel::string contactDataArchiveName(const krel::uuid& id) {
    krel::string text;
    krel::uuid::to_string(text, id);
    krel::string name;
    krel::format(name, "contact_data_%{}.tar", text);
    return name;
}

krel::optional<krel::filesystem2::path> writeContactDataArchive(const ContactDataFolders& folders, const krel::uuid& id) {
    if (folders.temporary.empty())
        return {};
    krel::file_archive::tar::writer writer;
    // An unknown folder stays unknown: its members are not looked for relative to the working folder.
    const auto member = [&writer](const krel::filesystem2::path& folder, const char* name) {
        if (!folder.empty())
            addMember(writer, folder / name);
    };
    member(folders.contactStore, "contacts");
    member(folders.contactStore, "contactIndex");
    member(folders.data, "webServiceContacts.bson");
    member(folders.contactStore, "sc.bson");
    krel::filesystem2::path archive = folders.temporary / contactDataArchiveName(id);
    // A new file (mode 0600, the user's alone): a name already taken fails rather than being replaced.
    writer.write(archive, 0);
    if (writer.state() != krel::file_archive::tar::writer::finished)
        return {};
    return archive;
}

} // namespace Call::SpecialNumbers
