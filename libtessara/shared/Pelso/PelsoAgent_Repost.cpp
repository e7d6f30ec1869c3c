// Reposting the account's settings document when the relay does not know it or says it changed.
#include "shared/Pelso/PelsoAgent.h"

#include "krel_incident.h"
#include "krel_time.h"

namespace Rurezizer::Pelso {

namespace {

double nowSeconds() { return static_cast<double>(krel::time::current_clock().realtime_us()) / 1e6; }

void logRepost(const char* text) {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        krel::string m("Rurezizer::Pelso::Agent::handleAboutToRegisterUnknown\n");
        m.append(text);
        s.message(m);
    }
}

} // namespace

void Agent::recordRegPost() {
    mLastRegPostTime = nowSeconds();
    mLastRegPostChecksum = mRegistrar ? mRegistrar->postedChecksum() : krel::string();
}

void Agent::postRegistrationFailure(const char* text) {
    if (!onRegistrationFailure)
        return;
    onRegistrationFailure->text = text;
    mPoster.post(krel::auto_ptr<krel::message>(onRegistrationFailure.release()));
}

void Agent::handleAboutToRegisterUnknown(const Packet& response) {
    bool repost = false;
    if (pushMode()) {
        repost = nowSeconds() - mLastRegPostTime > repostWindowSeconds ||
                 mRegistrars->checksum(mAccount).view() != mLastRegPostChecksum.view();
    }
    if (repost) {
        mRegistrar = mRegistrars->createPost();
        if (mRegistrar->post(mAccount, [this](bool success) { onRegPostDone(success); })) {
            recordRegPost();
            logRepost("PELSO handleAboutToRegisterUnknown, unknown(on) -> regpost");
        } else {
            logRepost("PELSO handleAboutToRegisterUnknown, unknown(on) - regpost FAILED");
            postRegistrationFailure(registrationFailedToStart);
            mRegistrar.reset();
        }
    } else {
        logRepost("PELSO handleAboutToRegisterUnknown, regpost skipped");
    }
    // From a copy: the callback may start the next request, which replaces the member.
    if (krel::callback<void(PelsoRegResult)> done = mOnAboutToRegisterDone)
        done(regResult(Success, PelsoNotRegistered, AboutToRegisterOutcome::NothingToYield(), &response));
}

bool Agent::processModified(const Packet& response) {
    if (mRegistrar || !pushMode())
        return false;
    const Header* modified = response.findHeader("Modified");
    if (modified == nullptr || modified->value.view() != krel::string_ref("1"))
        return false;
    mRegistrar = mRegistrars->createPost();
    if (!mRegistrar->post(mAccount, [this](bool success) { onRegPostDone(success); })) {
        mRegistrar.reset();
        return false;
    }
    recordRegPost();
    return true;
}

void Agent::onRegPostDone(bool success) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Rurezizer::Pelso::Agent::onRegPostDone\nPELSO onRegPostDone");
        s.add_field("Success", success ? 1 : 0);
    }
    const bool certificateRefused = !success && mRegistrar && mRegistrar->serverCertificateRefused();
    // The registrar is calling us: it goes once its call has returned.
    retireLater(nullptr, std::move(mRegistrar));
    if (onRegPostResult)
        onRegPostResult(success);
    if (success)
        return;
    postRegistrationFailure(registrationUnsuccessful);
    if (certificateRefused)
        mPoster.post_delayed(krel::make_message([this] { retryRegPostAfterCertificate(); }), certificateWaitMs);
}

void Agent::retryRegPostAfterCertificate() {
    // No limit: the wait ends with a started repost or with the agent.
    if (mRegistrars->certificateExceptionExists(mAccount)) {
        std::unique_ptr<RegistrarPost> post = mRegistrars->createPost();
        if (post->post(mAccount, [this](bool success) { onRegPostDone(success); })) {
            retireLater(nullptr, std::move(mRegistrar));
            mRegistrar = std::move(post);
            recordRegPost();
            return;
        }
    }
    mPoster.post_delayed(krel::make_message([this] { retryRegPostAfterCertificate(); }), certificateWaitMs);
}

} // namespace Rurezizer::Pelso
