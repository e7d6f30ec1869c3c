// Test stand-ins for the relay agent's neighbours: the scripted socket table, a registrar whose posts the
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
#include "scripted_datagram_sockets_test_support.h"

namespace pelso_test {

using udp_test::Script;
using udp_test::ScriptedSockets;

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

// A relay datagram as the tests read it: its first line and its headers in order.
struct Seen {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& n) const {
        for (const auto& [k, v] : headers)
            if (k == n)
                return v;
        return "<none>";
    }
    int count(const std::string& n) const {
        int c = 0;
        for (const auto& h : headers)
            c += h.first == n;
        return c;
    }
};

inline Seen seen(const std::string& datagram) {
    Seen out;
    std::size_t start = 0;
    bool first = true;
    while (start < datagram.size()) {
        const std::size_t end = datagram.find("\r\n", start);
        const std::string line = datagram.substr(start, end - start);
        start = end == std::string::npos ? datagram.size() : end + 2;
        if (first) {
            out.name = line;
            first = false;
        } else if (line.empty()) {
            break;
        } else {
            const std::size_t colon = line.find(':');
            out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    return out;
}

} // namespace pelso_test
