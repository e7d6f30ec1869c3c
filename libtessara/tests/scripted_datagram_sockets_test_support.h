// A scripted datagram socket table for the UDP client link and what is built on it: the test delivers
// datagrams, fails sockets and refuses connections by hand, and reads back what was written. Completions
// and readable notices are posted, as the real socket table's are. Used by tests and fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "krel_message.h"
#include "shared/UdpClient/UdpClientLink.h"

namespace udp_test {

// What the scripted socket table does and saw.
struct Script {
    int nextId = 1;
    bool createFails = false;
    bool connectRefused = false;
    bool connectFails = false;
    int shortWrites = 0;
    int created = 0;
    std::set<int> connected;
    std::vector<int> closed;
    std::map<int, krel::callback<void(int)>> readable;
    std::deque<std::string> inbox;
    std::vector<std::string> written;
    krel::message::source poster;

    // The datagram arrives on the current socket.
    void deliver(const std::string& datagram) {
        inbox.push_back(datagram);
        wake();
    }
    // The current socket fails: it reads nothing and is no longer connected.
    void fail() {
        connected.clear();
        wake();
    }
    // A readable notice (with nothing to read unless something was delivered).
    void wake() {
        for (auto& [id, fn] : readable) {
            krel::callback<void(int)> call = std::move(fn);
            const int socket = id;
            poster.post(krel::make_message([call, socket] { call(socket); }));
        }
        readable.clear();
    }
};

class ScriptedSockets final : public Rurezizer::UdpClient::DatagramSockets {
public:
    explicit ScriptedSockets(Script& script) : _s(script) {}
    std::int32_t createSocket() override {
        if (_s.createFails)
            return -1;
        ++_s.created;
        return _s.nextId++;
    }
    bool connect(std::int32_t id, const krel::network::address&, krel::callback<void(int)> done) override {
        if (id < 0 || _s.connectRefused)
            return false;
        Script& s = _s;
        _s.poster.post(krel::make_message([&s, id, done] {
            if (!s.connectFails)
                s.connected.insert(id);
            done(id);
        }));
        return true;
    }
    bool isConnected(std::int32_t id) override { return _s.connected.count(id) != 0; }
    bool notifyReadable(std::int32_t id, krel::callback<void(int)> fn) override {
        if (!isConnected(id))
            return false;
        _s.readable[id] = std::move(fn);
        if (!_s.inbox.empty())
            _s.wake();
        return true;
    }
    std::int32_t read(std::int32_t id, krel::array_ref<unsigned char> buffer) override {
        if (!isConnected(id) || _s.inbox.empty())
            return 0;
        const std::string d = _s.inbox.front();
        _s.inbox.pop_front();
        const std::size_t n = std::min<std::size_t>(d.size(), static_cast<std::size_t>(buffer.size()));
        std::memcpy(buffer.data(), d.data(), n);
        return static_cast<std::int32_t>(n);
    }
    std::int32_t write(std::int32_t id, krel::array_const_ref<unsigned char> bytes) override {
        if (!isConnected(id))
            return -1;
        _s.written.emplace_back(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
        if (_s.shortWrites > 0) {
            --_s.shortWrites;
            return bytes.size() - 1;
        }
        return bytes.size();
    }
    void close(std::int32_t id) override {
        _s.connected.erase(id);
        _s.readable.erase(id);
        _s.closed.push_back(id);
    }

private:
    Script& _s;
};

} // namespace udp_test
