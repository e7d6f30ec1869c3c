// The desktop storage over one SIP account's fields, for the account editor and for screens that
// read a field of the default account ("cloud_username", say): a working copy of the account's
// settings tree, each field a child element of its root "account" whose text is the field's value.
//
// Reads: every key is a text (isString true, isBool and isInt false); a field the account lacks reads
// as the empty text, false and 0; a field is true only when its text is exactly "1"; a number is the
// whole text in decimal, else 0.
// Writes go into the working copy only, as the user interface's (source "gui", priority 40), and each
// emits storageUpdated, also when the field already held the value. sync saves the working copy
// through the SDK (the account is created or replaced); clear drops what was not saved and reloads
// the working copy from the stored account.
//
// Which account: the default account after construction; setAccount chooses another (a reload unless
// the same account is being edited already); startNewAccount edits a SIP account that is not stored
// yet (the defaults of its kind). When no account is stored, or the chosen one is not found, the
// working copy is a new SIP account with those defaults; nothing is reported.
//
// Dependencies: the SDK's public interface (Rurezizer::instance(): its registration area) and
// Account::AccountService, asked at each reload and save; without them the working copy stays as it
// is and a save fails.
//
// Thread: the GUI thread, which runs the SDK's loop.
#pragma once

#include "Rurezizer/Utils/Storage/DesktopConfigurationStorage.h"

#include "krel_shared_ptr.h"
#include "krel_optional.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountService.h"
#include "shared/Mergeable/MergedTree.h"

class AccountXmlStorage final : public DesktopConfigurationStorage {
    Q_OBJECT

public:
    // Loads the default account (or the defaults of a new SIP account).
    AccountXmlStorage();
    ~AccountXmlStorage() override;

    // DesktopConfigurationStorage
    bool isString(krel::string_ref key) const override;
    bool isBool(krel::string_ref key) const override;
    bool isInt(krel::string_ref key) const override;
    // A QString.
    QVariant value(krel::string_ref key) const override;
    krel::string stringValue(krel::string_ref key) const override;
    bool boolValue(krel::string_ref key) const override;
    int intValue(krel::string_ref key) const override;
    void setIntValue(krel::string_ref key, int value) override;
    void setBoolValue(krel::string_ref key, bool value) override;
    void setStringValue(krel::string_ref key, krel::string_ref value) override;
    // Clears an imported account's import mark ("import" and "mustFinishSetup"), completes the copy
    // with its kind's defaults and stores it. False when the SDK stored nothing.
    bool sync() override;
    // The reload: the stored account again, unsaved changes dropped.
    void clear() override;

    // Edits the chosen account (an id, or the default-account marker).
    void setAccount(const Rurezizer::Account::AccountSelector& account);
    // Edits a new SIP account holding its kind's defaults; the stored accounts are not asked.
    void startNewAccount();
    // The working copy, for callers that read or change it directly; valid until the next reload.
    Rurezizer::Mergeable::MergedTree& accountTree() { return *_tree; }
    // Merges every child element of the document into the working copy, every field allowed.
    void mergeIntoAccount(const krel::xml::tree& document);

private:
    // A new SIP account's tree with its kind's defaults.
    void startFromDefaults();
    void write(krel::string_ref key, krel::string_ref text);

    krel::optional<Rurezizer::Account::AccountSelector> _account;
    bool _newAccount = false;
    krel::auto_ptr<Rurezizer::Mergeable::MergedTree> _tree;
};
