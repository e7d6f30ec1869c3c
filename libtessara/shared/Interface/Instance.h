// The SDK's public facade: the one object through which the application reaches the SDK. It owns one
// object per feature area, each an abstract interface nested here (defined in a header of its own
// beside this one) and implemented by the class of the same name nested in Rurezizer::Implementation.
// It also holds the two objects through which the SDK talks back to the application: the observer
// (notifications) and the application interface (requests).
//
// The application never keeps the facade: it asks Rurezizer::instance() (Rurezizer.h) each time,
// which is null while the SDK is not running. Every feature-area member exists for the facade's whole
// life; the observer and the application interface may be absent, registered or replaced at any time.
//
// Thread: the SDK's main thread; the facade takes no lock.
#pragma once

#include "krel_noncopyable.h"

#include <memory>

namespace Rurezizer {

class AppInterface;
class Observer;

class Instance : krel::noncopyable {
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

    // Destroys the members in the reverse of this order; each one ends the subscriptions it made.
    virtual ~Instance();

    // The registered observer, or null. Not owned by the caller.
    virtual Observer* observer() = 0;
    // Takes ownership of `observer` (may be null) and destroys the one it replaces. Passing the
    // registered observer again changes nothing.
    virtual void setObserver(Observer* observer) = 0;
    // The registered application interface, or null.
    virtual AppInterface* appInterface() = 0;
    // Same rule as setObserver.
    virtual void setAppInterface(AppInterface* appInterface) = 0;

    // The feature areas, filled by the implementation's constructor and never replaced.
    std::unique_ptr<Audio> audio;
    std::unique_ptr<Calls> calls;
    std::unique_ptr<Contacts> contacts;
    std::unique_ptr<DNS> dns;
    std::unique_ptr<Events> events;
    std::unique_ptr<GroupManagement> groupManagement;
    std::unique_ptr<Log> log;
    std::unique_ptr<DND> dnd;
    std::unique_ptr<Network> network;
    std::unique_ptr<Notifications> notifications;
    std::unique_ptr<Playback> playback;
    std::unique_ptr<Recording> recording;
    std::unique_ptr<Registration> registration;
    std::unique_ptr<Security> security;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<State> state;
    std::unique_ptr<System> system;
    std::unique_ptr<VoiceUnitMonitor> voiceUnitMonitor;
    std::unique_ptr<Permissions> permissions;
    std::unique_ptr<Video> video;

protected:
    Instance();
};

} // namespace Rurezizer
