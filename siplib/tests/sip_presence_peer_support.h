#pragma once

// kamailio as a presence notifier for the subscription tests: its presence modules (presence,
// presence_mwi) with their state in db_text tables of the server's own folder, on a free UDP port of
// 127.0.0.1, and the PUBLISH of a mailbox state it then NOTIFYs to message-summary subscribers.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "sip_peer_support.h"
#include "sip_shared_test_support.h"

namespace Sip::test {

// What a test adds to the notifier: `modules` loadmodule lines, `before_subscribe` script run on a
// SUBSCRIBE before the presence module handles it, `routes` further request branches.
struct presence_notifier_extras {
    std::string modules;
    std::string before_subscribe;
    std::string routes;
};

inline std::string kamailio_presence_config(std::uint16_t port, const std::string& db,
                                            const presence_notifier_extras& extras = {}) {
    const std::string p = std::to_string(port);
    return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
           "listen=udp:127.0.0.1:" + p + "\n"
           "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
           "loadmodule \"db_text.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"textops.so\"\n"
           "loadmodule \"siputils.so\"\nloadmodule \"pv.so\"\nloadmodule \"presence.so\"\n"
           "loadmodule \"presence_mwi.so\"\n" + extras.modules +
           "modparam(\"presence\", \"db_url\", \"text://" + db + "\")\n"
           "modparam(\"presence\", \"subs_db_mode\", 0)\n"
           "modparam(\"presence\", \"server_address\", \"sip:notifier@127.0.0.1:" + p + "\")\n"
           "request_route {\n"
           "    if (is_method(\"PUBLISH\")) {\n        handle_publish();\n        exit;\n    }\n"
           "    if (is_method(\"SUBSCRIBE\")) {\n" + extras.before_subscribe +
           "        handle_subscribe();\n        exit;\n    }\n" + extras.routes +
           "    sl_send_reply(\"404\", \"Not Here\");\n}\n";
}

// kamailio on a port of its own over fresh copies of the db_text `tables`, started again on another port
// when the port was taken meanwhile; null when it never came up. `config(port, db folder)` gives its
// configuration; `port` is the port it listens on.
template <class Config>
std::unique_ptr<kamailio_process> start_kamailio_over_tables(const std::string& tag, std::uint16_t& port,
                                                             std::initializer_list<const char*> tables,
                                                             const Config& config) {
    const std::filesystem::path templates = "/usr/share/kamailio/dbtext/kamailio";
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto server = std::make_unique<kamailio_process>(tag + std::to_string(attempt));
        const std::filesystem::path db = server->folder() / "db";
        std::filesystem::create_directories(db);
        for (const char* table : tables)
            std::filesystem::copy_file(templates / table, db / table);
        port = free_udp_port();
        server->start(config(port, db.string()));
        if (server->wait_for({{SOCK_DGRAM, port}}))
            return server;
    }
    return nullptr;
}

// The presence notifier, as started by start_kamailio_over_tables.
inline std::unique_ptr<kamailio_process> start_presence_notifier(const std::string& tag, std::uint16_t& port,
                                                                 const presence_notifier_extras& extras = {}) {
    return start_kamailio_over_tables(
        tag, port, {"version", "presentity", "active_watchers", "watchers", "xcap"},
        [&extras](std::uint16_t p, const std::string& db) { return kamailio_presence_config(p, db, extras); });
}

// The mailbox state as the voice-mail server would publish it for alice.
inline krel::auto_ptr<tree> message_summary_publish(Shared& e, const std::string& body) {
    krel::auto_ptr<tree> request = e.newRequest("PUBLISH");
    set_attribute(*request, "uri", "sip:alice@example.com");
    tree& headers = child_add(*request, "Headers");
    Uri alice;
    alice.user = "alice";
    alice.host = "example.com";
    alice.writeNameAddr(child_add(headers, "To"), "sip");
    child_add(headers, "Call-ID").data = krel::stable_array<char>(e.newCallId().view());
    set_attribute(child_add(headers, "Event"), "package", "message-summary");
    child_add(headers, "Expires").data = krel::stable_array<char>("3600");
    set_attribute(child_add(headers, "Content-Type"), "type", "application/simple-message-summary");
    request->add_node(shared_name("Body"),
                      krel::stable_array<char>(krel::string_ref(body.data(), static_cast<std::int32_t>(body.size()))));
    return request;
}

} // namespace Sip::test
