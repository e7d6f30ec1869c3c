// Prints the build configuration, one accessor a line, for the tests that patch this program's file.

#include "Desktop/BuildConfiguration/BuildConfiguration.h"

#include <cstdio>

namespace {

void print(const char* label, krel::array_const_ref<char> text) {
    std::printf("%s=%.*s\n", label, static_cast<int>(text.size()), text.data());
}

} // namespace

int main() {
    using namespace Rurezizer::BuildConfiguration;
    print("name", applicationName());
    print("id", applicationId());
    print("identity", applicationIdentityName());
    print("build", applicationBuild());
    print("version", applicationVersion());
    print("library", libraryVersion());
    print("commit", commitHash());
    std::printf("number=%u\n", applicationBuildNumber());
    std::printf("cversion=%s\n", applicationVersionCString());
    return 0;
}
