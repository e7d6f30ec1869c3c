// The SDK's implementation of the public facade: builds one implementation object per feature area
// (the classes nested here, each in a header of its own beside this one) and holds the observer and
// the application interface the application registers.
//
// Construction builds the areas in the order state, system, network, registration, calls (with its
// conferences), contacts, audio, log, settings, dns, events, groupManagement, notifications,
// security, video, voiceUnitMonitor, playback, recording, dnd, permissions: a constructor may rely on
// the SDK's services, never on an area built after it. When one of them throws, everything built so
// far is destroyed (the application interface, the observer, then the areas, last built first) and
// the exception goes on: no facade is left half built.
//
// Destruction destroys the application interface, then the observer, then the areas in the reverse
// order of their members (video first, audio last); each area ends the subscriptions it made.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Rurezizer.h"

#include <memory>

namespace Rurezizer {

class Preferences;

class Implementation final : public Instance {
public:
    class Audio;
    class Calls;
    class Contacts;
    class DNS;
    class Events;
    class GroupManagement;
    class Log;
    class DND;
    class Network;
    class Notifications;
    class Playback;
    class Recording;
    class Registration;
    class Security;
    class Settings;
    class State;
    class System;
    class VoiceUnitMonitor;
    class Permissions;
    class Video;

    // `preferences` must outlive the facade (the SDK API service deletes the facade first).
    explicit Implementation(Preferences* preferences);
    ~Implementation() override;

    // Instance
    Observer* observer() override { return _observer.get(); }
    void setObserver(Observer* observer) override;
    AppInterface* appInterface() override { return _appInterface.get(); }
    void setAppInterface(AppInterface* appInterface) override;

    // The front end the settings area hands out.
    Preferences* preferences() const noexcept { return _preferences; }

private:
    Preferences* _preferences;
    std::unique_ptr<Observer> _observer;
    std::unique_ptr<AppInterface> _appInterface;
};

} // namespace Rurezizer
