// The rate check of a call: what the number costs on the call's account, as the account's rate
// service answers. The registration agent that makes a call starts the check; the repository
// installs a one-shot notice that goes out when the answer arrives; the screens read the answer.
//
// An answer never reaches a call that is gone: the checker belongs to the call, and destroying it
// ends a lookup under way and withdraws an answer already posted from its cache. A new check
// replaces the checker and so abandons the earlier one.
//
// Thread: the main thread; no lock.
#pragma once

#include <memory>

#include "krel_message.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"
#include "shared/Rate/RateChecker.h"

namespace Registrator {
class Account;
}

namespace Call {

class Base;

class CallWithRateCheck {
public:
    CallWithRateCheck() = default;
    virtual ~CallWithRateCheck();
    CallWithRateCheck(const CallWithRateCheck&) = delete;
    CallWithRateCheck& operator=(const CallWithRateCheck&) = delete;

    // False when no checker kind takes the account, or the checker will not look the number up;
    // the stored answer is then left as it was.
    virtual bool checkRate(const Registrator::Account& account, Rurezizer::EventHistory::CallEvent::Pointer event);

    // Replaces (destroying) a notice installed before. An answer that came while none was installed
    // (before the call joined its repository, or after the notice went) posts the new one at once.
    void setRateNotification(krel::auto_ptr<krel::message> notification);
    bool hasRateNotification() const noexcept { return mRateNotification.get() != nullptr; }
    // The last answer; empty before the first.
    const Rate::Record& rate() const noexcept { return mRate; }

protected:
    // The answer, on the main thread: stored over the earlier one, then the notice (once).
    void onRate(const Rate::Record& record);

    // ---- where the check reaches outside the call; tests replace them
    virtual std::unique_ptr<Rate::Checker> makeChecker(const Registrator::Account& account);
    // The number the event's first remote party is dialled as: the global rewriting rules, then the
    // account's own.
    virtual krel::string rateNumber(const Registrator::Account& account, const Rurezizer::EventHistory::CallEvent& event);

private:
    // Declared first so that it goes last: the checker (and its pending answers) before the record.
    krel::auto_ptr<krel::message> mRateNotification;
    Rate::Record mRate;
    bool mRateUnannounced = false;
    std::unique_ptr<Rate::Checker> mRateChecker;
    krel::message::source mSource;
};

} // namespace Call
