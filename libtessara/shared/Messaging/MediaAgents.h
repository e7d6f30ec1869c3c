// The media-transfer agents an account's registration agent keeps for message attachments, and the
// records they report through: the least the agents need until the attachment layer gives them
// their bodies.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_string.h"

namespace Rurezizer::EventHistory { class Event; }
namespace Registrator {
class Account;
}

namespace Rurezizer::Messaging {

struct AttachmentProgressInfo {
    krel::string eventId;
    std::int32_t index = 0;
    std::int64_t done = 0;
    std::int64_t total = 0;
};

struct AttachmentInfo {
    krel::string eventId;
    std::int32_t index = 0;
    bool success = false;
};

struct InboundComposingInfo {
    krel::string accountId;
    krel::string remote;
    bool active = false;
};

// A registry of {priority, acceptance test, creation} entries for one kind of media agent. Entries
// are asked in descending priority; the one that makes an agent moves to the front of its run of
// equal priority, so that it is asked first next time. Process-wide; main thread only.
template <class AgentType> class MediaAgentFactories {
public:
    using Accepts = krel::callback<bool(const Registrator::Account&)>;
    using Create = krel::callback<std::unique_ptr<AgentType>(const Registrator::Account&)>;

    // Returns the entry's id, for remove.
    std::int32_t add(std::int32_t priority, Accepts accepts, Create create) {
        const std::int32_t id = ++_lastId;
        // After the entries of higher or equal priority.
        auto at = std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.priority < priority; });
        _entries.insert(at, Entry{id, priority, std::move(accepts), std::move(create)});
        return id;
    }
    void remove(std::int32_t id) {
        _entries.erase(std::remove_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.id == id; }),
                       _entries.end());
    }
    // Whether any entry, in registry order, accepts the account.
    bool anyAccepts(const Registrator::Account& account) const {
        for (const Entry& e : std::vector<Entry>(_entries))
            if (e.accepts && e.accepts(account))
                return true;
        return false;
    }
    // The first agent an entry makes for the account; null when none does.
    std::unique_ptr<AgentType> create(const Registrator::Account& account) {
        const std::vector<Entry> snapshot = _entries;
        for (const Entry& e : snapshot) {
            if (!e.create)
                continue;
            std::unique_ptr<AgentType> made = e.create(account);
            if (!made)
                continue;
            moveToFrontOfItsPriority(e.id);
            return made;
        }
        return nullptr;
    }
    // Entry ids in the order they are asked.
    std::vector<std::int32_t> order() const {
        std::vector<std::int32_t> ids;
        for (const Entry& e : _entries)
            ids.push_back(e.id);
        return ids;
    }

private:
    struct Entry {
        std::int32_t id;
        std::int32_t priority;
        Accepts accepts;
        Create create;
    };
    void moveToFrontOfItsPriority(std::int32_t id) {
        auto at = std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.id == id; });
        if (at == _entries.end())
            return;
        auto front = std::find_if(_entries.begin(), at, [&](const Entry& e) { return e.priority == at->priority; });
        std::rotate(front, at, at + 1);
    }

    std::vector<Entry> _entries;
    std::int32_t _lastId = 0;
};

namespace MediaUpload {
class Agent {
public:
    // Told once whether the transfer succeeded.
    using Completion = krel::callback<void(bool success)>;
    virtual ~Agent() = default;
    // Uploads the event's attachments; releasing the handle cancels it. An agent that transfers
    // nothing (the default) answers an empty handle and releases the completion uncalled.
    virtual krel::handle2 upload(const Rurezizer::EventHistory::Event&, Completion) { return {}; }
    virtual bool isWorkInProgress() { return false; }

    // ---- history changes the agents collection passes on to the account's media agents
    virtual void historyAttachmentRemoved(const Rurezizer::EventHistory::Event&, std::uint32_t attachmentId) {}
    virtual void historyEventRemoved(const Rurezizer::EventHistory::Event&) {}

    // The agent's account changed.
    virtual void setAccount(const Registrator::Account&) {}
    // Raised with the progress of an upload; an empty slot is skipped.
    krel::callback<void(const AttachmentProgressInfo&)> onProgress;
};
// The upload agents' registry.
MediaAgentFactories<Agent>& factories();
} // namespace MediaUpload

namespace MediaDownload {
class Agent {
public:
    using Completion = krel::callback<void(bool success)>;
    virtual ~Agent() = default;
    // Downloads the attachment at `index` of the event (as the media layer numbers them); as upload.
    virtual krel::handle2 download(const Rurezizer::EventHistory::Event&, std::int32_t, Completion) { return {}; }

    // ---- history changes the agents collection passes on to the account's media agents
    virtual void historyAttachmentRemoved(const Rurezizer::EventHistory::Event&, std::uint32_t attachmentId) {}
    virtual void historyEventRemoved(const Rurezizer::EventHistory::Event&) {}

    virtual void setAccount(const Registrator::Account&) {}
    krel::callback<void(const AttachmentProgressInfo&)> onProgress;
    krel::callback<void(const AttachmentInfo&)> onFinished;
};
MediaAgentFactories<Agent>& factories();
} // namespace MediaDownload

} // namespace Rurezizer::Messaging
