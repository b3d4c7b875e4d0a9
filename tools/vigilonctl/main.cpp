// vigilonctl: the operator's command-line tool for Vigilon Link.
#include <algorithm>
#include <cstdio>

#include "Commands.h"

namespace Vigilonctl {

// Function-local static built on first call, so every caller shares one vector.
std::vector<Command>& Registry() {
    static std::vector<Command> commands;
    return commands;
}

}  // namespace Vigilonctl

namespace {

int PrintUsage(FILE* out) {
    // Plain auto makes a copy, so sorting by name never reorders the shared registry.
    auto commands = Vigilonctl::Registry();
    std::sort(commands.begin(), commands.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    std::fprintf(out, "usage: vigilonctl <command> [options]\n\ncommands:\n");
    for (const auto& command : commands) std::fprintf(out, "  %s\n", command.usage.c_str());
    // Exit status 0 when help was requested on stdout, 2 when usage is shown on stderr as an
    // error.
    return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return PrintUsage(stderr);
    const std::string name = argv[1];
    if (name == "help" || name == "--help" || name == "-h") return PrintUsage(stdout);
    for (const auto& command : Vigilonctl::Registry()) {
        // The command receives only the words after its name; if names repeat, the first
        // registered match runs.
        if (command.name == name) return command.run(Vigilonctl::Arguments(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "vigilonctl: unknown command '%s'\n", name.c_str());
    return PrintUsage(stderr);
}
