#include "shared/Call/CallWithRateCheck.h"

#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/Registrator/Account.h"
#include "shared/SoftphoneContext.h"

namespace Call {

CallWithRateCheck::~CallWithRateCheck() = default;

bool CallWithRateCheck::checkRate(const Registrator::Account& account, Rurezizer::EventHistory::CallEvent::Pointer event) {
    // The new checker replaces the old one even when there is none: an answer to the earlier check
    // must not arrive after this one was asked.
    mRateChecker = makeChecker(account);
    if (!mRateChecker || !event)
        return false;
    const krel::string number = rateNumber(account, *event);
    return mRateChecker->start(number, Rate::Checker::Result(this, &CallWithRateCheck::onRate));
}

void CallWithRateCheck::onRate(const Rate::Record& record) {
    mRate = record;
    if (mRateNotification)
        mSource.post(std::move(mRateNotification));
}

std::unique_ptr<Rate::Checker> CallWithRateCheck::makeChecker(const Registrator::Account& account) {
    return Rate::makeChecker(account);
}

krel::string CallWithRateCheck::rateNumber(const Registrator::Account& account,
                                           const Rurezizer::EventHistory::CallEvent& event) {
    const ::NumberRewriting::Context context = ::NumberRewriting::ContextFactoryService::contextFor(account.id());
    std::string_view address = Rurezizer::EventHistory::getRemoteUser(event).transportUri.view();
    krel::string global(address);
    if (const NumberRewriting::PersistentRewriter* rules = Rurezizer::Context::currentRewriter())
        global = rules->rewrite(address, context).number;
    return account.rewriteNumber(global.view(), context);
}

} // namespace Call
