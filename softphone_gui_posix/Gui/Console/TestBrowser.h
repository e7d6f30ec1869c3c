// The test console's stand-alone browser: a window with a navigation bar and a web view on an
// off-the-record profile, for trying pages (and the web UI's media paths) outside the program.
//
// Permissions. A page gets the microphone and the camera (alone or together) when it asks; screen
// sharing needs the capture-source selector, which this program does not have, so it is refused;
// every other feature (location, notifications, mouse lock) is refused. A test page has no claim on
// more than the media it tests.
//
// Built as the module "softphone_test_browser.so" beside the program (the console loads it when
// asked for the browser) and into the tests.
//
// Thread: the calling thread, which must be able to own a QApplication (no other exists).
#pragma once

#include <QWebEnginePage>

#include <optional>
#include <string>

namespace Rurezizer::Console {

enum class BrowserPermission { Grant, Deny, AskForCaptureSource };

// What the browser answers a page asking for `feature`.
BrowserPermission testBrowserPermission(QWebEnginePage::Feature feature);

// Makes its own QApplication, loads `url` (QUrl::fromUserInput), or "test.html" of the working
// folder without one, and returns when the window's event loop ends.
void runTestBrowser(const std::optional<std::string>& url);

} // namespace Rurezizer::Console

// The module's entry, which the console looks up by name: runTestBrowser with `url`, none when null.
extern "C" Q_DECL_EXPORT void softphone_run_test_browser(const char* url);
