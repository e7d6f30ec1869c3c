#include "shared/Interface/Instance.h"

#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Contacts.h"
#include "shared/Interface/DND.h"
#include "shared/Interface/DNS.h"
#include "shared/Interface/Events.h"
#include "shared/Interface/GroupManagement.h"
#include "shared/Interface/Log.h"
#include "shared/Interface/Network.h"
#include "shared/Interface/Notifications.h"
#include "shared/Interface/Permissions.h"
#include "shared/Interface/Playback.h"
#include "shared/Interface/Recording.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Security.h"
#include "shared/Interface/Settings.h"
#include "shared/Interface/State.h"
#include "shared/Interface/System.h"
#include "shared/Interface/Video.h"
#include "shared/Interface/VoiceUnitMonitor.h"

namespace Rurezizer {

Instance::Instance() = default;

Instance::~Instance() = default;

} // namespace Rurezizer
