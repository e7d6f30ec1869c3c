#include "shared/Call/DialActionSheetRules.h"

#include "shared/DialAction/DialActionStorage.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/NumberRewriting/NumberRewriter.h"

#include <memory>
#include <string>
#include <vector>

namespace Call::DialActionSheets {

namespace {

std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Every stretch between commas, trimmed; empty ones stay.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t comma = text.find(',');
        out.push_back(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos)
            return out;
        text.remove_prefix(comma + 1);
    }
}

krel::string text(std::string_view view) { return krel::string(krel::string_ref(view)); }

} // namespace

bool evaluateCondition(std::string_view condition, const ConditionInputs& inputs) {
    for (std::string_view word : split(condition)) {
        const bool negated = !word.empty() && word.front() == '!';
        if (negated)
            word.remove_prefix(1);
        bool value = true;
        if (word == "net")
            value = inputs.network != Rurezizer::Network::Type::None;
        else if (word == "gsm")
            value = inputs.canPlaceGsmCalls;
        else if (word == "smart")
            value = inputs.smart;
        else if (word == "msg" || word == "call")
            value = word == inputs.kind;
        if (value == negated)
            return false;
    }
    return true;
}

std::int32_t collect(Rurezizer::DialActionSheet& sheet, const krel::xml::tree& description,
                     const Rurezizer::DialAction::Storage* storage, const ConditionInputs& inputs) {
    std::vector<std::string> ids;
    const auto options = Rurezizer::Mergeable::valueWithSource(description, "options").first;
    if (options) {
        for (std::string_view id : split(std::string_view(options->view())))
            ids.emplace_back(id);
    } else if (storage != nullptr) {
        for (std::int32_t i = 0; i < storage->count(); ++i)
            ids.emplace_back(Rurezizer::Mergeable::nodeId(storage->itemAt(i).root()).view());
    }
    std::int32_t unlisted = 0;
    for (const std::string& id : ids) {
        if (id == "videoCall")
            continue;
        const Rurezizer::Mergeable::MergedTree* stored = storage ? storage->find(krel::string_ref(id)) : nullptr;
        if (stored != nullptr) {
            const auto condition = Rurezizer::Mergeable::valueWithSource(stored->root(), "condition").first;
            if (evaluateCondition(condition ? std::string_view(condition->view()) : std::string_view(), inputs))
                sheet.actions.push_back(Rurezizer::DialActionSheet::Action{
                    text(id), text(Rurezizer::Mergeable::localizedValue(stored->root(), "displayName").view())});
        } else if (id != "off") {
            sheet.actions.push_back(Rurezizer::DialActionSheet::Action{text(id), krel::string()});
            ++unlisted;
        }
    }
    if (const auto message = Rurezizer::Mergeable::valueWithSource(description, "message").first)
        sheet.message = text(message->view());
    return unlisted;
}

bool isOverridden(const Rurezizer::DialAction::Storage* storage, std::string_view id) {
    if (storage == nullptr)
        return false;
    for (std::int32_t i = 0; i < storage->count(); ++i) {
        const std::unique_ptr<NumberRewriting::Rewriter> rules = Rurezizer::DialAction::itemRewriter(storage->itemAt(i));
        if (!rules)
            continue;
        for (const NumberRewriting::Rule& rule : rules->rules())
            for (const NumberRewriting::Action& action : rule.actions)
                if (action.type == NumberRewriting::Action::OverrideDialAction && std::string_view(action.param.view()) == id)
                    return true;
    }
    return false;
}

} // namespace Call::DialActionSheets
