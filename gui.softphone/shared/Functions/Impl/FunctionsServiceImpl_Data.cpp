// The data functions: scope variables, values taken from JSON documents, log lines of their own.
#include "gui.softphone/shared/Functions/Impl/FunctionsLog.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsServiceImpl.h"
#include "gui.softphone/shared/Scopes/ScopesService.h"
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_json2.h"
#include "krel_json2_path.h"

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

} // namespace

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
