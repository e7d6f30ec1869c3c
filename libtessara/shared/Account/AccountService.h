// The account registry, in the least form its present users need (the client-certificate choice of
// the certificate verifier service): the default account, which accounts are enabled, their types and
// their typed properties. The full registry implements this interface.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

#include <cstdint>
#include <optional>

namespace Rurezizer::Account {

// The kind read from an account's attribute "type": "sip" or empty, "xmpp", "gsm", anything else.
enum class AccountType : std::int32_t { Sip = 0, Xmpp = 1, Gsm = 2, Other = 3 };

class AccountService {
public:
    virtual ~AccountService() = default;

    // The id the default-account selector stands for; none when no default account is set.
    virtual std::optional<krel::string> resolveDefaultAccountId() = 0;
    // Its attribute "disabled" is not "1" and its attribute "import" is not "1"; false for an unknown id.
    virtual bool isAccountEnabled(krel::string_ref id) = 0;
    // The enabled accounts (imported ones never), in the registry's order.
    virtual krel::array<krel::string> enabledAccountIds() = 0;
    // None for an unknown id.
    virtual std::optional<AccountType> accountType(krel::string_ref id) = 0;
    // Typed values of one property; none when the account or the property is absent or the text does
    // not convert (a boolean is "1" or "0", case ignored).
    virtual std::optional<krel::string> textProperty(krel::string_ref id, krel::string_ref name) = 0;
    virtual std::optional<bool> boolProperty(krel::string_ref id, krel::string_ref name) = 0;
    virtual std::optional<krel::xml::tree> treeProperty(krel::string_ref id, krel::string_ref name) = 0;

protected:
    AccountService() = default;
    AccountService(const AccountService&) = default;
    AccountService& operator=(const AccountService&) = default;
};

} // namespace Rurezizer::Account
