// The headless SDK as the call benchmarks run it: in a process of its own (the SDK's module registry
// is process-wide, so each start is a fresh process of the benchmark program), with one account at a
// kamailio on 127.0.0.1, driven by its parent through its standard input and output, one line each.
//
// The parent's side (`SdkChild`) and the child's entry (`runSdkChild`, called by the program's main
// for the arguments that `SdkChild` passes).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sdk_call_bench {

// The child's entry: answers for the arguments `SdkChild` starts it with, or -1 for any others.
//   --prepare <home> <registrar port> <listening port>: writes the account "acc1" (alice) into the
//     settings under <home> from a start whose agents never reach the network;
//   --run <home> [facade]: starts the SDK over those settings, prints "ready" once the account is
//     registered, then files every call as the application does: ended calls are dismissed from the
//     repository. "dial <number>" on its input places a call through the call handler and prints
//     "placed <t>", t being the wall clock (seconds since 1970) just before the handler was asked;
//     "ended <state> <error code or ->" follows once that call is over and gone. A closed input ends
//     the process. With "facade" the context also makes the SDK's public facade, as the desktop
//     program's does, with an observer: "post <address>" then places a call by handing a new call
//     event to the facade's events area ("placed <t>" from just before the event is made, or
//     "refused <post's answer>"); an incoming call that rings is announced by "ringing", and
//     "answer" answers it through the facade's calls area ("answered <t>", then "ended ..." as above).
int runSdkChild(int argc, char** argv);

// Our SDK in a child process: started by the constructor, ended when the object goes.
class SdkChild {
public:
    SdkChild(const std::string& home, std::uint16_t registrarPort, std::uint16_t listeningPort, bool facade = false);
    ~SdkChild();
    SdkChild(const SdkChild&) = delete;
    SdkChild& operator=(const SdkChild&) = delete;

    // True once the child said "ready" within the time; the failure's text otherwise.
    bool ready() const { return _ready; }
    const std::string& failure() const { return _failure; }
    pid_t pid() const { return _pid; }

    void send(const std::string& line);
    // The next line the child writes, waiting up to `ms`; empty at the time or at its end.
    std::string readLine(int ms);

private:
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _buffer;
    bool _ready = false;
    std::string _failure;
};

// The wall clock, seconds since 1970.
double wallSeconds();

double quantile(std::vector<double> values, double q);

// With CALL_BENCH_WINDOWS=<file>, appends the timed windows of our side there, one a line ("<path>
// <start> <end>", wall-clock seconds), for a profiler that samples on the wall clock (perf record -k
// CLOCK_REALTIME) to be read for those windows alone.
void writeWindows(const std::string& path, const std::vector<double>& starts, const std::vector<double>& ends);

} // namespace sdk_call_bench
