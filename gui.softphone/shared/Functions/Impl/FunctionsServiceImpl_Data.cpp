// The data functions: scope variables, values taken from JSON documents, log lines of their own.
#include "gui.softphone/shared/Functions/Impl/FunctionsLog.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsServiceImpl.h"
#include "gui.softphone/shared/Scopes/ScopesService.h"
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_json2.h"
#include "krel_json2_path.h"
#include "gui/shared/PreferenceKeys/GuiSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Templates/TemplateService.h"

namespace Rurezizer::Functions {

namespace {

using Placeholders::ParameterEncoding;
using MaskSecrets = Placeholders::Request::MaskSecrets;

krel::string resolve(const FunctionsServiceImpl::EvaluationScope& scope, krel::string_ref text, MaskSecrets mask) {
    if (!scope.scopes)
        return krel::string(text);
    return scope.scopes->resolvePlaceholders(scope.scope, text, ParameterEncoding::none(), mask);
}

krel::string textOf(const krel::json2::object& value) {
    if (value.is_string())
        return krel::string(value.get<krel::stable_array<char>>().view());
    krel::string out;
    krel::json2::format_value(out, value, {});
    return out;
}

// Every text value and key of the value, at any depth, with its placeholders put in.
krel::json2::object resolveTexts(const FunctionsServiceImpl::EvaluationScope& scope, const krel::json2::object& value) {
    if (value.is_string())
        return krel::json2::object(resolve(scope, value.get<krel::stable_array<char>>().view(), MaskSecrets::none()).view());
    if (value.is_array()) {
        krel::array<krel::json2::object> out;
        for (const krel::json2::object& element : value.get<krel::array<krel::json2::object>>())
            out.push_back(resolveTexts(scope, element));
        return krel::json2::object(std::move(out));
    }
    if (value.is_dict()) {
        krel::json2::dictionary out;
        for (const auto& member : value.get<krel::json2::dictionary>())
            out.set(krel::stable_array<char>(resolve(scope, member.first.view(), MaskSecrets::none())),
                    resolveTexts(scope, member.second));
        return krel::json2::object(std::move(out));
    }
    return value;
}

// "A[1]B[2]" as ["A[1]", "B[2]"].
krel::json2::object correlationOf(krel::string_ref context) {
    krel::array<krel::json2::object> segments;
    std::int32_t start = 0;
    for (std::int32_t i = 0; i < context.size(); ++i) {
        if (context[i] == ']') {
            segments.push_back(krel::json2::object(context.sub(start, i + 1 - start)));
            start = i + 1;
        }
    }
    return krel::json2::object(std::move(segments));
}

krel::string_ref trimmed(krel::string_ref text) {
    std::int32_t from = 0, to = text.size();
    while (from < to && (text[from] == ' ' || text[from] == '\t'))
        ++from;
    while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t'))
        --to;
    return text.sub(from, to - from);
}

} // namespace

krel::handle2 FunctionsServiceImpl::invokeSetTemplateVariable(EvaluationScope scope,
                                                              const Function::SetTemplateVariable& definition) {
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("SetTemplateVariable"));
        log.add_field("variableName", definition.name);
    }
    const auto templates = _templates.lock();
    if (!templates) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
            log.message("TemplateService not available");
        return scope.continuation.complete(false);
    }
    krel::json2::dictionary context;
    krel::json2::dictionary variables;
    scope.scope.exportVariables(variables);
    context.set(krel::stable_array<char>("scopes"), krel::json2::object(std::move(variables)));
    context.set(krel::stable_array<char>("extras"), resolveTexts(scope, krel::json2::object(definition.extras)));
    context.set(krel::stable_array<char>("correlationId"), correlationOf(scope.logContext.view()));
    krel::optional<krel::string> account = scope.scopes ? scope.scopes->getAccountId(scope.scope) : krel::optional<krel::string>();
    context.set(krel::stable_array<char>("accountId"),
                account ? krel::json2::object(account->view()) : krel::json2::object());
    Templates::RenderResult rendered =
        templates->render(definition.actl.view(), krel::json2::object(std::move(context)), {}, krel::actl::filter_table());
    if (!rendered) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
            log.message("Failed to render template for SetTemplateVariable function");
            log.add_field("templateName", definition.actl);
            if (rendered.has_error())
                log.add_field("error", rendered.error());
        }
        return scope.continuation.complete(false);
    }
    if (!scope.scope.set(definition.name.view(), rendered.value().view())) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
            log.message("Failed to write template variable to memory");
            log.add_field("variableName", definition.name);
        }
        return scope.continuation.complete(false);
    }
    return scope.continuation.complete(true);
}

krel::handle2 FunctionsServiceImpl::invokeSetPrefKey(EvaluationScope scope, const Function::SetPrefKey& definition) {
    const auto fail = [&](krel::string_ref message) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
            log.message(message);
        return scope.continuation.complete(false);
    };
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        krel::string text;
        Function::SetPrefKey::format(text, definition, {});
        log.add_field("definition", text);
    }
    const auto keys = _guiKeys.lock();
    if (!keys || !keys->isLoaded())
        return fail("GuiSharedKeysService not available");
    // Nothing changes unless provisioning lists the key: "functionsEditableKeys", comma-separated.
    const krel::string editable = keys->keys().functionsEditableKeys.getStringValue();
    bool listed = false;
    std::int32_t start = 0;
    for (std::int32_t i = 0; i <= editable.size() && !listed; ++i) {
        if (i < editable.size() && editable[i] != ',')
            continue;
        const krel::string_ref name = trimmed(editable.view().sub(start, i - start));
        listed = !name.empty() && name == definition.name.view();
        start = i + 1;
    }
    if (!listed) {
        krel::string message;
        krel::format(message, "PrefKey %{} is not editable by functions", definition.name);
        return fail(message);
    }
    const auto settings = _prefSettings.lock();
    if (!settings || !settings->settingsCreated() || !settings->settings())
        return fail("PrefKeySettingsService not available");
    ::PreferenceKeys::BasicKey* key = settings->settings()->findKey(definition.name.view());
    if (!key) {
        krel::string message;
        krel::format(message, "PrefKey %{} not found", definition.name);
        return fail(message);
    }
    key->setStringValue(definition.value.view());
    return scope.continuation.complete(true);
}

krel::handle2 FunctionsServiceImpl::invokeSetVariable(EvaluationScope scope, const Function::SetVariable& definition) {
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("SetVariable"));
        log.add_field("variableName", definition.name);
        log.add_field("variableValue before replacement", definition.value);
    }
    const krel::string value = resolve(scope, definition.value.view(), MaskSecrets::none());
    if (!scope.scope.set(definition.name.view(), value.view())) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
            log.message("Failed to write variable to memory");
            log.add_field("variableName", definition.name);
        }
        return scope.continuation.complete(false);
    }
    return scope.continuation.complete(true);
}

krel::handle2 FunctionsServiceImpl::invokeExtractJsonValue(EvaluationScope scope,
                                                           const Function::ExtractJsonValues& definition) {
    if (!scope.scope.memory) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
            log.message("Memory bank not available");
        return scope.continuation.complete(false);
    }
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("ExtractJsonValue"));
        log.add_field("jsonValue before replacement", definition.value);
    }
    const krel::string resolved = resolve(scope, definition.value.view(), MaskSecrets::none());
    krel::json2::object document;
    if (!krel::json2::object::parse(document, resolved.view())) {
        // The resolved text may hold what placeholders put in: logged masked, and whole only at Debug.
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
            log.message("Failed to parse JSON value");
            log.add_field("jsonValue", resolve(scope, definition.value.view(), MaskSecrets::all()));
        }
        if (auto log = functionsLogScope.log_debug(KREL_LOCATION, scope.logContext)) {
            log.message("Unparsable JSON value");
            log.add_field("jsonValue", resolved);
        }
        return scope.continuation.complete(false);
    }
    krel::array<std::pair<krel::string, krel::string>> extracted;
    for (const auto& mapping : definition.mappings) {
        krel::array<krel::json2::object> matches;
        try {
            krel::json2::evaluate_path(matches, document, krel::json2::path(mapping.path.view()));
        } catch (const krel::exception& e) {
            if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
                log.message("Failed to evaluate JSON path");
                log.add_field("jsonPath", mapping.path);
                log.add_field("exception", e.to_string());
            }
            return scope.continuation.complete(false);
        }
        if (matches.empty()) {
            if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
                log.message("No value found at specified JSON path");
                log.add_field("jsonPath", mapping.path);
            }
            continue;
        }
        if (matches.size() > 1) {
            if (auto log = functionsLogScope.log_warning(KREL_LOCATION, scope.logContext)) {
                log.message("Multiple values found at specified JSON path; using the first one");
                log.add_field("jsonPath", mapping.path);
            }
        }
        extracted.push_back({mapping.name, textOf(matches[0])});
    }
    if (extracted.empty()) {
        if (auto log = functionsLogScope.log_warning(KREL_LOCATION, scope.logContext))
            log.message("No values extracted from JSON value");
        return scope.continuation.complete(true);
    }
    bool anyWritten = false;
    for (const auto& [name, value] : extracted) {
        if (scope.scope.set(name.view(), value.view())) {
            anyWritten = true;
        } else if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
            log.message("Failed to write extracted value to memory");
            log.add_field("variableName", name);
        }
    }
    if (!anyWritten) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
            log.message("Failed to write any extracted values to memory");
    }
    return scope.continuation.complete(anyWritten);
}

krel::handle2 FunctionsServiceImpl::invokeLog(EvaluationScope scope, const Function::Log& definition) {
    // This program renders raw texts; keyed requests need the translations, which it does not have
    // here, and report false without a line.
    const auto* raw = std::get_if<Translations::RawTranslationRequest>(&definition.message.request);
    if (!raw)
        return scope.continuation.complete(false);
    const krel::string text = resolve(scope, raw->raw.view(), MaskSecrets::all());
    using Level = Function::Log::Level;
    krel::incident::hidden::log log;
    if (definition.level == Level::Debug())
        log = functionsLogScope.log_debug(KREL_LOCATION, scope.logContext);
    else if (definition.level == Level::Warning())
        log = functionsLogScope.log_warning(KREL_LOCATION, scope.logContext);
    else if (definition.level == Level::Error())
        log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext);
    else
        log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext);
    if (log)
        log.message(text);
    return scope.continuation.complete(true);
}

} // namespace Rurezizer::Functions
