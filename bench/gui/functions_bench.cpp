// The functions input and the forms pipeline beside jq on the same files, in the same run.
//
// ReadFunctionsDocument: a generated functions.json of about 2 MB (5,000 functions of mixed kinds,
// 1,000 buttons, 500 triggers) from its text to records: the JSON reader, the limits walk and the
// definition readers. JqFunctionsDocument: `jq -c .` reading and writing the same file (its output
// to /dev/null), process start included. Goal: ours at most 1x jq.
//
// CongregateForms: 200 form pages with three overlays each (800 files) loaded, congregated and
// validated from their texts. JqFormFiles: `jq -c .` over the same 800 files in one process. Goal:
// ours at most 2x jq.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gui.softphone/shared/Functions/Definitions/FunctionsFrameworkInputData.h"
#include "gui/shared/Forms/FormDefinition.h"
#include "gui/shared/Forms/input/CongregatedOutputValidator.h"
#include "gui/shared/Forms/input/Congregator.h"
#include "krel_json2.h"

// POSIX leaves this declaration to the program. It is passed on so that jq inherits the
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The generated files' folder, made at start and removed when the program ends.
struct BenchFolder {
    // The process id in the name keeps two runs at the same time from sharing a folder.
    BenchFolder() : path(fs::temp_directory_path() / ("gui_functions_bench." + std::to_string(::getpid()))) {
        fs::create_directories(path);
    }
    ~BenchFolder() {
        // The overload with an error code reports a failed removal through that code instead of
        // throwing, and an exception leaving a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
} folder;

const fs::path& benchFolder() {
    return folder.path;
}

// Builds the text by hand as three arrays of 5,000 functions, 1,000 buttons and 500 triggers.
// ReadFunctionsDocument checks these same counts, so change both places together.
std::string functionsDocument() {
    std::ostringstream out;
    out << R"({"version": 3, "functions": [)";
    // Picked by i % 6, so function 7 gets entry 1, the web request. Adding or removing an entry
    // means changing that divisor too. The ids f1, f2, f3 and f9 match no generated function; the
    // benchmark reads the definitions without invoking them.
    const char* kinds[] = {
        R"({"@": "sequence", "functions": ["f1", {"id": "f2"}, "f3"]})",
        R"({"@": "webRequest", "url": "https://example.com/hook?id=%callId%", "method": "POST",
            "headers": {"Content-Type": "application/json"}, "body": {"data": "{\"call\": \"%callId%\"}", "contentType": "application/json"},
            "save": {"headers": {"X-Request": "requestId"}, "body": "responseBody", "statusCode": "status"}})",
        R"({"@": "delayed", "seconds": 5, "milliseconds": 250, "function": "f9"})",
        R"({"@": "log", "message": {"key": "functions_log_message"}, "level": "Warning"})",
        R"({"@": "reject", "mode": {"where": "explicit", "responseCode": "486", "phrase": "Busy Here"}})",
        R"({"@": "setVariable", "name": "global[lastAction]", "value": "pressed button number one"})",
    };
    // The comma goes before every element but the first, which keeps the array valid JSON. Odd
    // functions are exported and even ones are not.
    for (int i = 0; i < 5000; ++i)
        out << (i ? "," : "") << R"({"id": "function-)" << i << R"(", "exported": )"
            << (i % 2 ? "true" : "false")
            << R"(, "condition": {"@": "and", "conditions": [{"@": "callState", "state": "Established"}, {"@": "alwaysTrue"}]},)"
            << R"( "definition": )" << kinds[i % 6] << "}";
    out << R"(], "buttons": [)";
    // Slots cycle through custom1 to custom6. The long press names the next function, so button
    // 999 refers to function-1000, which exists because there are 5,000 functions.
    for (int i = 0; i < 1000; ++i)
        out << (i ? "," : "") << R"({"id": "button-)" << i << R"(", "exported": true, "definition": {
            "location": {"@": "callScreen", "slot": "custom)"
            << (i % 6 + 1) << R"("},
            "interactions": {"press": "function-)"
            << i << R"(", "longPress": {"id": "function-)" << i + 1 << R"("}},
            "style": {"labels": {"normal": {"key": "button_label"}, "active": "Active"}, "tooltip": {"key": "button_tip"},
                      "icons": {"normal": "icon_normal", "pressed": {"asset": "icon_pressed"}},
                      "badge": [{"channel": "calls", "subChannel": "missed"}]}}})";
    out << R"(], "triggers": [)";
    // Odd triggers watch a call state and even ones a key press, so both shapes are read 250
    // times.
    for (int i = 0; i < 500; ++i)
        out << (i ? "," : "") << R"({"id": "trigger-)" << i << R"(", "function": "function-)" << i
            << R"(", "definition": )"
            << (i % 2
                    ? R"({"@": "callState", "state": "IncomingRinging"})"
                    : R"({"@": "keyPress", "event": {"@": "keyboard", "key": "F5", "modifiers": ["CTRL"]}, "target": {"@": "callScreen"}})")
            << "}";
    out << "]}";
    return out.str();
}

std::string write(const std::string& name, const std::string& text) {
    const fs::path path = benchFolder() / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is complete before its path is returned and another process can open it.
    std::ofstream(path) << text;
    return path.string();
}

const std::string& functionsFile() {
    static const std::string path = write("functions.json", functionsDocument());
    return path;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// jq over the files, its output to /dev/null; false when it could not run or failed.
bool runJq(const std::vector<std::string>& files) {
    // These strings own the characters that argv points to. All files are appended before the
    // first pointer is taken, since growing the vector later could move the strings and leave the
    // pointers dangling.
    std::vector<std::string> args{"/usr/bin/jq", "-c", "."};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The spawned program finds the end of its arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens /dev/null as descriptor 1 in the child only, so the benchmark's own output is
    // untouched. The mode of 0 has no effect, as no file is created.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, with 0 for success, and does not search PATH,
    // hence the full path in the first argument.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    // Waiting here makes the measured time cover jq's whole life and also reaps the process, so
    // repeated iterations leave no zombies.
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    // Death by a signal counts as failure, as does any exit code other than 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ReadFunctionsDocument(benchmark::State& state) {
    // The text is read once before the loop, so file access is not part of our time, whereas jq
    // opens and reads its file in each iteration.
    const std::string text = readText(functionsFile());
    for (auto _ : state) {
        krel::json2::object document;
        if (!krel::json2::object::parse(
                document, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())))) {
            state.SkipWithError("the generated document did not parse");
            return;
        }
        const auto data = Rurezizer::Functions::Definitions::FunctionsFrameworkInputData::fromJson(
            document.get<krel::json2::dictionary>());
        // Guards the comparison: a reader that rejected some records would do less work and look
        // faster than it is.
        if (data.functions.size() != 5000 || data.buttons.size() != 1000 || data.triggers.size() != 500) {
            state.SkipWithError("records were dropped");
            return;
        }
        benchmark::DoNotOptimize(data);
    }
    // Turns the timing into a throughput figure: iterations times the size of the document.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(ReadFunctionsDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

void JqFunctionsDocument(benchmark::State& state) {
    // Taking the path here generates the document, if that has not happened yet, before the timed
    // loop begins.
    const std::vector<std::string> files{functionsFile()};
    for (auto _ : state)
        if (!runJq(files)) {
            state.SkipWithError("jq did not run (scripts/install-deps.sh installs it)");
            return;
        }
}
BENCHMARK(JqFunctionsDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<std::string>& formFiles() {
    // The order matters: page p puts its base at index 4p and its three overlays at 4p+1 to 4p+3.
    // CongregateForms tells them apart by that position alone, so another number of overlays would
    // need a different divisor there.
    static const std::vector<std::string> files = [] {
        std::vector<std::string> made;
        for (int page = 0; page < 200; ++page) {
            // The base and its overlays carry the same route, and the page number makes it differ
            // from page to page. The braces around AccountId are literal text in the route.
            const std::string route = "/settings" + std::to_string(page) + "/accounts/{AccountId}";
            std::ostringstream base;
            base << R"({"route": ")" << route
                 << R"(", "title": {"key": "page_title"}, "defaultStorage": {"@": "prefs"}, "items": [)";
            // Each page has 20 sections, e0 to e19, each holding one text child such as e10-child.
            // The overlays below refer to these ids.
            for (int e = 0; e < 20; ++e)
                base << (e ? "," : "") << R"({"id": "e)" << e
                     << R"(", "widget": {"@": "section", "items": [{"id": "e)" << e
                     << R"(-child", "widget": {"@": "text", "label": "x"}}]}})";
            base << "]}";
            made.push_back(write("page" + std::to_string(page) + ".json", base.str()));
            // Each overlay adds, edits and removes once. Overlay 1 inserts o1 after e6, edits
            // e11-child and removes e16. The three ranges, 5 to 7, 10 to 12 and 15 to 17, do not
            // overlap, so no overlay touches an element that another one removes.
            for (int o = 0; o < 3; ++o) {
                std::ostringstream overlay;
                overlay << R"({"route": ")" << route << R"(", "transformations": [
                    {"action": "Add", "placement": {"after": "e)"
                        << 5 + o << R"("}, "item": {"id": "o)" << o << R"(", "widget": "text"}},
                    {"action": "Edit", "id": "e)"
                        << 10 + o << R"(-child", "widget": {"label": "edited"}},
                    {"action": "Remove", "id": "e)"
                        << 15 + o << R"("}]})";
                made.push_back(
                    write("page" + std::to_string(page) + "-" + std::to_string(o) + ".json", overlay.str()));
            }
        }
        return made;
    }();
    return files;
}

void CongregateForms(benchmark::State& state) {
    // Loaded ahead of the loop, so the time covers parsing, congregating and validating but not
    // reading 800 files.
    std::vector<std::string> texts;
    for (const std::string& f : formFiles())
        texts.push_back(readText(f));
    for (auto _ : state) {
        // Both lists are rebuilt in every iteration, because the parsed content is moved into them
        // and from there on belongs to the input records.
        krel::array<Forms::InputData> baseline, overlays;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            krel::json2::object content;
            if (!krel::json2::object::parse(
                    content, krel::array_const_ref<char>(texts[i].data(),
                                                         static_cast<std::int32_t>(texts[i].size())))) {
                state.SkipWithError("a generated form did not parse");
                return;
            }
            Forms::InputData data =
                Forms::loadInputData(Forms::InputFile{krel::string("form.json"), std::move(content)});
            (i % 4 == 0 ? baseline : overlays).push_back(std::move(data));
        }
        const auto output = Forms::Input::Congregation::Congregator::congregate(
            Forms::Input::Congregation::CongregationInputTransformer::transform(baseline, overlays));
        Forms::Input::Validator::validate(output);
        // The 800 inputs must come out as 200 pages, one for each base. Any other number means
        // that pages were lost or that overlays turned into pages of their own.
        if (output.pages().size() != 200) {
            state.SkipWithError("pages were lost");
            return;
        }
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(CongregateForms)->Unit(benchmark::kMillisecond)->UseRealTime();

// All 800 paths go into one command line, so the cost of starting a process is paid once per
// iteration and not once per file.
void JqFormFiles(benchmark::State& state) {
    for (auto _ : state)
        if (!runJq(formFiles())) {
            state.SkipWithError("jq did not run (scripts/install-deps.sh installs it)");
            return;
        }
}
BENCHMARK(JqFormFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
