#include "shared/Interface/Implementation/Implementation.h"

#include "shared/Interface/Implementation/Audio.h"
#include "shared/Interface/Implementation/Calls.h"
#include "shared/Interface/Implementation/Contacts.h"
#include "shared/Interface/Implementation/DND.h"
#include "shared/Interface/Implementation/DNS.h"
#include "shared/Interface/Implementation/Events.h"
#include "shared/Interface/Implementation/GroupManagement.h"
#include "shared/Interface/Implementation/Log.h"
#include "shared/Interface/Implementation/Network.h"
#include "shared/Interface/Implementation/Notifications.h"
#include "shared/Interface/Implementation/Permissions.h"
#include "shared/Interface/Implementation/Playback.h"
#include "shared/Interface/Implementation/Recording.h"
#include "shared/Interface/Implementation/Registration.h"
#include "shared/Interface/Implementation/Security.h"
#include "shared/Interface/Implementation/Settings.h"
#include "shared/Interface/Implementation/State.h"
#include "shared/Interface/Implementation/System.h"
#include "shared/Interface/Implementation/Video.h"
#include "shared/Interface/Implementation/VoiceUnitMonitor.h"

namespace Rurezizer {

// A throwing area constructor unwinds this constructor: the observer and application-interface
// members go first, then the base's area members, which destroy the areas already built in reverse
// member order. So the rollback needs no code of its own, and must stay that way: the areas are
// members of the base, the two slots members of this class.
Implementation::Implementation(Preferences* preferences) : _preferences(preferences) {
    state = std::make_unique<State>();
    system = std::make_unique<System>();
    network = std::make_unique<Network>(*this);
    registration = std::make_unique<Registration>(*this);
    calls = std::make_unique<Calls>(*this);
    contacts = std::make_unique<Contacts>(*this);
    audio = std::make_unique<Audio>(*this);
    log = std::make_unique<Log>();
    settings = std::make_unique<Settings>(preferences, *this);
    dns = std::make_unique<DNS>(*this);
    events = std::make_unique<Events>(*this);
    groupManagement = std::make_unique<GroupManagement>();
    notifications = std::make_unique<Notifications>(*this);
    security = std::make_unique<Security>(*this);
    video = std::make_unique<Video>(*this);
    voiceUnitMonitor = std::make_unique<VoiceUnitMonitor>(*this);
    playback = std::make_unique<Playback>();
    recording = std::make_unique<Recording>();
    dnd = std::make_unique<DND>(*this);
    permissions = std::make_unique<Permissions>(*this);
}

Implementation::~Implementation() {
    // The application's objects go before the areas whose news they receive; the areas then go in
    // reverse member order with the base.
    _appInterface.reset();
    _observer.reset();
}

void Implementation::setObserver(Observer* observer) {
    if (observer == _observer.get())
        return;
    // Stored before the old one is destroyed, so that whatever its destructor triggers finds the
    // new one (or none).
    std::unique_ptr<Observer> old = std::move(_observer);
    _observer.reset(observer);
    old.reset();
}

void Implementation::setAppInterface(AppInterface* appInterface) {
    if (appInterface == _appInterface.get())
        return;
    std::unique_ptr<AppInterface> old = std::move(_appInterface);
    _appInterface.reset(appInterface);
    old.reset();
}

} // namespace Rurezizer
