// vigilonctl's sub-commands. Each command file registers itself with a static
// CommandRegistration, so adding a command never touches main.cpp.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Vigilonctl {

using Arguments = std::vector<std::string>;
// Runs a command with the words after its name; returns the process exit code.
using CommandFunction = std::function<int(const Arguments&)>;

struct Command {
    std::string name;
    std::string usage;  // one line or more, shown by "vigilonctl help"
    CommandFunction run;
};

std::vector<Command>& Registry();

struct CommandRegistration {
    CommandRegistration(std::string name, std::string usage, CommandFunction run) {
        Registry().push_back({std::move(name), std::move(usage), std::move(run)});
    }
};

}  // namespace Vigilonctl
