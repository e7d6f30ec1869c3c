#include "Rurezizer/Delegates/AccountDelegate.h"

AccountDelegate::~AccountDelegate() = default;

void AccountDelegate::onVoiceMail(const krel::string&, const Voicemail::Record&) {}
void AccountDelegate::onBalance(const krel::string&, const Balance::Record&) {}
