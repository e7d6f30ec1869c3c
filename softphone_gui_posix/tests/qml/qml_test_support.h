// What the QML widget tests' entry (main.cpp) prepares for the whole binary: a private sound server
// with its null sinks (pulse_test_support.h), started before the application object so that Qt
// Multimedia's first connection reaches it; null when PulseAudio's tools are missing.
#pragma once

namespace pulse_test {
class PrivatePulse;
}

namespace qml_test {

pulse_test::PrivatePulse* privatePulse();

} // namespace qml_test
