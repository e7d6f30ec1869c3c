// ContactUtils, the settings and identities half: the initials and their colours by the key that
// keeps one person's colours the same on every screen, whether busy lamps are shown, how quick dial
// behaves, and whether two addresses name the same peer. The initials themselves come from
// Rurezizer/Utils/ContactUtils/ContactUtils.h.
//
// "quickdialMode" comes from provisioning: a text that names no mode is logged as a Warning and read
// as "editable", so that a bad value cannot throw inside a screen's slot.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Utils/ContactUtils/ContactUtils.h"

#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/EventHistory/RemoteUser.h"
#include "shared/PreferenceKeys/PreferenceKeysData.h"

#include <QPair>
#include <QString>

namespace ContactUtils {

// "Blue Sky" gives "BS", "river" "RI"; "--" without a letter or digit.
QString getInitials(const QString& name);
// The initials are ASCII letters only.
bool hasLatinInitials(const QString& name);

// The key a person's colours are chosen by: the contact id and its source's name, else the
// quick-dial record id and "qd", else the display name.
QByteArray initialsColorKey(const Rurezizer::EventHistory::RemoteUser& user);
// Without an id the caller's fallback (the person's name) is the key.
QByteArray initialsColorKey(const krel::optional<krel::string>& contactId,
                            const krel::optional<Rurezizer::Contacts::ContactSourceType>& source,
                            krel::string_ref fallback);
// Text colour first, background second, from the theme's palette.
QPair<QString, QString> getInitialsColors(const Rurezizer::EventHistory::RemoteUser& user);
QPair<QString, QString> getInitialsColors(const krel::optional<krel::string>& contactId,
                                          const krel::optional<Rurezizer::Contacts::ContactSourceType>& source,
                                          krel::string_ref fallback);

// "enableBlf" is "1" or "on" in any case.
bool isBlfEnabled();
bool isBlfEnabledText(krel::string_ref text);
Rurezizer::PreferenceKeys::Data::QuickdialMode getQuickdialMode();
// The mode a text names in any case; "editable" with a Warning for any other text.
Rurezizer::PreferenceKeys::Data::QuickdialMode quickdialModeOf(krel::string_ref text);
// Both parse as peer addresses that denote the same peer.
bool isSameAddress(krel::string_ref first, krel::string_ref second);

} // namespace ContactUtils
