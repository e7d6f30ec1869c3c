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
    // What an earlier check answered is superseded: only this check's answer is still to be told.
    mRateUnannounced = false;
    if (!mRateChecker || !event)
        return false;
    const krel::string number = rateNumber(account, *event);
    return mRateChecker->start(number, Rate::Checker::Result(this, &CallWithRateCheck::onRate));
}

void CallWithRateCheck::setRateNotification(krel::auto_ptr<krel::message> notification) {
    mRateNotification = std::move(notification);
    if (mRateNotification && mRateUnannounced) {
        mRateUnannounced = false;
        mSource.post(std::move(mRateNotification));
    }
}

void CallWithRateCheck::onRate(const Rate::Record& record) {
    mRate = record;
    if (mRateNotification)
        mSource.post(std::move(mRateNotification));
    else
        mRateUnannounced = true;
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
