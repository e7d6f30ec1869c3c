// Service codes typed into the dial pad in place of a number: diagnostic switches, reset and
// log-out, provisioning, the contact-data archive, the badges. DefaultCallHandler::handleSpecialNumber
// asks recognise with the dialled text before any call is placed; the helpers below carry out
// what of the codes' actions needs no service.
//
// Most codes are dialled as "*#" code "#" and compared with the text between; the archive and badge
// codes are compared with the whole dialled text. Every comparison is exact (bytes and length).
//
// Thread: none of its own; the handler's.
#pragma once

#include "krel_filesystem_path.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_uuid.h"
#include "shared/Mergeable/MergedTree.h"

#include <cstdint>
#include <string_view>

namespace Call::SpecialNumbers {

enum class Code : std::int32_t {
    SipTrafficLogging = 1,
    DropAccount = 2,
    GenericSmsLogging = 3,
    WebviewDebug = 4,
    ClearWebCache = 5,
    Crash = 6,
    Throw = 7,
    Reset = 8,
    Logout = 9,
    TranslationsMode = 10,
    ExternalProvisioning = 11,
    Reprovisioning = 12,
    ExportContactData = 13,
    RemoveBadges = 14,
};

// The codes are configuration of the build; these are the defaults. A code left empty is never
// recognised.
struct Codes {
    // Compared with the inner code, in this order.
    std::string_view sipTrafficLogging = "2091857";
    std::string_view dropAccount = "15048109";
    std::string_view genericSmsLogging = "38470261";
    std::string_view webviewDebug = "46018750";
    std::string_view clearWebCache = "58107619";
    std::string_view crash = "9150386";
    std::string_view throwException = "3025178";
    std::string_view reset = "5102984";
    std::string_view logout = "209317";
    std::string_view translationsMode = "736205129";
    std::string_view externalProvisioning = "6210458";
    std::string_view reprovisioning = "952013";
    // Compared with the whole dialled text.
    std::string_view exportContactData = "*#50917730146#";
    std::string_view removeBadges = "*#16094550812#";

    // The crash and exception codes are there to test crash reporting. Off, they are still taken
    // (no call goes out to them) but only logged: a user who stumbles on one loses neither the
    // running application nor the call path.
    bool faultInjection = false;
};

// The code the dialled text stands for; none when it is no code (also for "*#", "*##" and any text
// not of the form "*#...#").
krel::optional<Code> recognise(std::string_view dialled, const Codes& codes);

// A boolean preference's text read as the toggle reads it: "1", or "on" in any case, is true.
bool isOnText(std::string_view text);

// The account's generic SMS logging switched: "full" into its send, fetch and group-chat logging
// keys when the send and fetch keys are both empty or absent, else the empty text into all three;
// written as the settings screens write. Returns the value written.
krel::string toggleGenericSmsLogging(Rurezizer::Mergeable::MergedTree& account);

// Where the contact data lies.
struct ContactDataFolders {
    krel::filesystem2::path contactStore;
    krel::filesystem2::path data;
    // The archive goes here.
    krel::filesystem2::path temporary;
};

// The archive's file name for the identifier: "contact_data_<uuid>.tar".
krel::string contactDataArchiveName(const krel::uuid& id);

// Packs the contact store's "contacts" and "contactIndex" (folders, or files), the data folder's
// "webServiceContacts.bson" and the store's "sc.bson" into one archive in the temporary folder.
// A folder's files are named by their path from the folder's parent; names beginning with "." are
// left out, files and folders alike; what does not exist adds nothing. The path of the written
// archive; none when the write failed (nothing is left behind then).
krel::optional<krel::filesystem2::path> writeContactDataArchive(const ContactDataFolders& folders, const krel::uuid& id);

} // namespace Call::SpecialNumbers
