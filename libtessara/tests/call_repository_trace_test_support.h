#pragma once
// What the call repository's tests read back: the Calls log category as lines, every change record
// and change notice as one trace (calls by their names), and refusals as their message texts.
#include "call_repository_test_support.h"

#include <functional>
#include <string>
#include <vector>

#include "krel_exception.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "shared/Logs/CallTrackingLogScope.h"

namespace call_repository_test {

using log_test::str;

inline std::string messageOf(const krel::exception& e) {
    krel::string out;
    e.message(out);
    return str(out);
}

template <class F> std::string raised(F&& f) {
    try {
        f();
    } catch (const krel::exception& e) {
        return messageOf(e);
    }
    return {};
}

inline krel::string text(const char* s) { return krel::string(krel::string_ref(s)); }

// The Calls category's entries as "Level message field=value; ...", their details apart. Entries
// reach consumers from the loop: reading them runs it first.
class CallsLog final : public krel::incident::consumer {
public:
    explicit CallsLog(krel::message_pump& pump)
        : consumer(krel::make_shared<krel::incident::filter_function>([](const krel::incident::filter_input& in) {
              return in.scope == &Rurezizer::callsLogScope ? krel::incident::filter_result::deliver
                                                           : krel::incident::filter_result::none;
          })),
          pump(pump) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string line = str(krel::incident::level_name(e->level)) + " " + str(e->message.view());
        const char* sep = " ";
        for (const auto* field : e->data) {
            line += sep + str(field->key.view()) + "=" + str(field->value.view());
            sep = "; ";
        }
        lines.push_back(line);
        details.push_back(str(e->details.view()));
    }
    std::vector<std::string> starting(const std::string& head) {
        pump.run_until_idle();
        std::vector<std::string> out;
        for (const auto& line : lines)
            if (line.rfind(head, 0) == 0)
                out.push_back(line);
        return out;
    }
    const std::vector<std::string>& all() {
        pump.run_until_idle();
        return lines;
    }
    krel::message_pump& pump;
    std::vector<std::string> lines;
    std::vector<std::string> details;
};

struct Fixture {
    krel::message_pump pump;
    Trace trace;
    Repo repo{trace};
    std::vector<krel::handle2> handles;

    // Every change record and every change notice goes into the trace, calls by their names.
    void follow() {
        auto name = [this](const Call::ObjectId& id) { return repo.nameOf(id); };
        auto list = [](const krel::array<krel::string>& ids) {
            std::string out;
            for (const auto& id : ids)
                out += (out.empty() ? "" : ",") + str(id);
            return "[" + out + "]";
        };
        handles.push_back(repo.subscribeToCallAdded([=, this](const Call::ObjectId& id) {
            trace.push_back("CallAdded " + name(id));
        }));
        handles.push_back(repo.subscribeToCallRemoved([=, this](const Call::ObjectId& id) {
            trace.push_back("CallRemoved " + name(id));
        }));
        handles.push_back(repo.subscribeToGroupCreated([this](const krel::string& g) {
            trace.push_back("GroupCreated " + str(g));
        }));
        handles.push_back(repo.subscribeToGroupGotNewCall([=, this](const krel::string& g, const Call::ObjectId& id) {
            trace.push_back("GroupGotNewCall " + str(g) + " " + name(id));
        }));
        handles.push_back(repo.subscribeToGroupLostCall([=, this](const krel::string& g, const Call::ObjectId& id) {
            trace.push_back("GroupLostCall " + str(g) + " " + name(id));
        }));
        handles.push_back(repo.subscribeToGroupRemoved([this](const krel::string& g) {
            trace.push_back("GroupRemoved " + str(g));
        }));
        handles.push_back(
            repo.subscribeToGroupSplit([=, this](const krel::string& g, const krel::array<krel::string>& to) {
                trace.push_back("GroupSplit " + str(g) + " -> " + list(to));
            }));
        handles.push_back(
            repo.subscribeToGroupMerged([=, this](const krel::array<krel::string>& from, const krel::string& g) {
                trace.push_back("GroupMerged " + list(from) + " -> " + str(g));
            }));
        handles.push_back(repo.addChangeCallback([this] { trace.push_back("changed"); }));
    }
    void settle() {
        pump.run_until_idle();
        trace.clear();
    }
};

inline std::string active(Repo& repo) {
    const auto id = repo.getActiveGroupId();
    return id ? str(*id) : "none";
}

} // namespace call_repository_test
