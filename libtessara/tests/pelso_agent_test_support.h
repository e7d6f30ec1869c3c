// Test stand-ins for the relay agent's neighbours: a scripted socket table, a registrar whose posts the
// test finishes by hand, and a recorder of hand-over results. Used by the tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "krel_message.h"
#include "shared/Pelso/PelsoAgent.h"
#include "shared/UdpClient/UdpClientLink.h"

namespace pelso_test {

// What the scripted socket table saw; one socket, always connected once asked.
struct Script {
    std::set<int> connected;
    std::map<int, krel::callback<void(int)>> readable;
    std::deque<std::string> inbox;
    std::vector<std::string> written;
    krel::message::source poster;

    void deliver(const std::string& datagram) {
        inbox.push_back(datagram);
        wake();
    }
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
    std::int32_t createSocket() override { return _next++; }
    bool connect(std::int32_t id, const krel::network::address&, krel::callback<void(int)> done) override {
        Script& s = _s;
        _s.poster.post(krel::make_message([&s, id, done] {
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
        return bytes.size();
    }
    void close(std::int32_t id) override {
        _s.connected.erase(id);
        _s.readable.erase(id);
    }

private:
    Script& _s;
    int _next = 1;
};

// The registrar: each post is finished by the test through `pending`.
struct Registrars {
    std::string checksum = "C1";
    bool startFails = false;
    bool certificateRefused = false;
    bool exceptionExists = false;
    int started = 0;
    int checks = 0;
    std::vector<krel::callback<void(bool)>> pending;
};

class ScriptedPost final : public Rurezizer::Pelso::RegistrarPost {
public:
    explicit ScriptedPost(Registrars& r) : _r(r), _checksum(r.checksum) {}
    bool post(const Registrator::Account&, krel::callback<void(bool)> done) override {
        if (_r.startFails)
            return false;
        ++_r.started;
        _r.pending.push_back(std::move(done));
        return true;
    }
    krel::string postedChecksum() const override { return krel::string(_checksum); }
    bool serverCertificateRefused() const override { return _r.certificateRefused; }

private:
    Registrars& _r;
    std::string _checksum;
};

class ScriptedAccess final : public Rurezizer::Pelso::RegistrarAccess {
public:
    explicit ScriptedAccess(Registrars& r) : _r(r) {}
    krel::string checksum(const Registrator::Account&) override { return krel::string(_r.checksum); }
    std::unique_ptr<Rurezizer::Pelso::RegistrarPost> createPost() override {
        return std::make_unique<ScriptedPost>(_r);
    }
    bool certificateExceptionExists(const Registrator::Account&) override {
        ++_r.checks;
        return _r.exceptionExists;
    }

private:
    Registrars& _r;
};

struct Results {
    std::vector<Rurezizer::Pelso::Agent::PelsoRegResult> list;
    krel::callback<void(Rurezizer::Pelso::Agent::PelsoRegResult)> sink() {
        return [this](Rurezizer::Pelso::Agent::PelsoRegResult r) { list.push_back(r); };
    }
};

} // namespace pelso_test
