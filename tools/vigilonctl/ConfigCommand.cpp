// "vigilonctl config": shows and edits the link configuration file config.xml. Every change
// rewrites the whole file in one step (temporary file, fsync, rename) with owner-only
// permissions; the running service takes it up within about a second. The account password and
// (unless --user-code is given) the panel user code are read from the terminal or standard
// input, never printed.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "Commands.h"
#include "SecretInput.h"
#include "app/LinkConfiguration.h"
#include "platform/DataFolders.h"
#include "platform/MachineIdentity.h"
#include "server/SecretText.h"
#include "util/FormatText.h"
#include "util/Text.h"

namespace Vigilonctl {
namespace {

using Telvar::LinkConfiguration;
using Telvar::PanelEntry;
using Telvar::Network::SecretText;

constexpr std::size_t MaxPasswordSize = 4096;
constexpr std::size_t MaxTextSize = 256;

std::string ConfigPath() {
    return Telvar::Util::FormatText(
        "{0}/{1}", {Telvar::Platform::DataFolder(Telvar::Platform::KindVigilonLink), "config.xml"});
}

// What an option's value must be: empty when the value is fine, else why it is not.
using Check = std::string (*)(const std::string& value);

struct OptionRule {
    bool required;
    Check check;
};

// Every text lands in config.xml and in the service's event log.
std::string ShortText(const std::string& value) {
    if (value.size() > MaxTextSize) return "at most 256 characters";
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20) return "no control characters";
    }
    return {};
}

std::string NonEmptyText(const std::string& value) {
    if (value.empty()) return "must not be empty";
    return ShortText(value);
}

// A route name is one path component: no separators, no control characters.
std::string RouteName(const std::string& value) {
    for (char c : value) {
        if (c == '/' || c == '*') return "a panel address is one name, without '/' or '*'";
    }
    return NonEmptyText(value);
}

std::string PortNumber(const std::string& value) {
    bool digits = !value.empty() && value.size() <= 5;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoi(value) < 1 || std::stoi(value) > 65535) {
        return "a port is a number from 1 to 65535";
    }
    return {};
}

// Options of the form "--name value", each checked by its rule. False, after saying on standard
// error which option or value is wrong and why, on an unknown option, a missing value, a missing
// required option or a value its rule refuses.
bool ParseOptions(const char* action, const Arguments& arguments,
                  const std::map<std::string, OptionRule>& allowed,
                  std::map<std::string, std::string>& values) {
    std::string problem;
    for (std::size_t i = 1; i < arguments.size() && problem.empty(); i += 2) {
        const auto rule = allowed.find(arguments[i]);
        if (rule == allowed.end()) {
            problem = "unknown option '" + arguments[i] + "'";
        } else if (i + 1 >= arguments.size()) {
            problem = arguments[i] + " needs a value";
        } else if (const std::string why = rule->second.check(arguments[i + 1]); !why.empty()) {
            problem = arguments[i] + " '" + arguments[i + 1] + "': " + why;
        } else {
            values[arguments[i]] = arguments[i + 1];
        }
    }
    for (const auto& [name, rule] : allowed) {
        if (problem.empty() && rule.required && !values.count(name)) {
            problem = name + " is required";
        }
    }
    if (problem.empty()) return true;
    std::fprintf(stderr, "vigilonctl config %s: %s\n", action,
                 Telvar::Util::WithoutControls(problem, "?").c_str());
    return false;
}

// The current file; a missing file is an empty configuration, one that does not parse is an
// error so that it is never overwritten by accident.
bool LoadCurrent(LinkConfiguration& configuration) {
    const std::string path = ConfigPath();
    if (!std::filesystem::exists(path)) return true;
    if (configuration.Load(path)) return true;
    std::fprintf(stderr, "vigilonctl config: %s cannot be read or does not parse\n", path.c_str());
    return false;
}

// A file that would lose a user code (it cannot be protected) is not written at all.
bool Save(const LinkConfiguration& configuration) {
    std::string text;
    if (!configuration.Print(text)) {
        std::fprintf(stderr, "vigilonctl config: %s not changed: %s\n", ConfigPath().c_str(),
                     ProtectionFailure().c_str());
        return false;
    }
    Telvar::Util::Wipe(text);
    if (configuration.Save(ConfigPath())) return true;
    std::fprintf(stderr, "vigilonctl config: cannot write %s\n", ConfigPath().c_str());
    return false;
}

PanelEntry* FindPanel(LinkConfiguration& configuration, const std::string& address) {
    for (PanelEntry& panel : configuration.panels) {
        if (panel.address == address) return &panel;
    }
    return nullptr;
}

int Show(const Arguments&) {
    LinkConfiguration configuration;
    if (!LoadCurrent(configuration)) return 1;
    std::string user;
    const bool account = SecretText::Unprotect(configuration.userName, user);
    std::printf("File: %s\n", ConfigPath().c_str());
    std::printf("Link name: %s\n", configuration.linkName.c_str());
    std::printf("Cloud account: %s\n",
                account ? user.c_str()
                        : (configuration.userName.empty() ? "(none)" : "(cannot be opened here)"));
    Telvar::Util::Wipe(user);
    std::printf("Panels: %zu\n", configuration.panels.size());
    for (const PanelEntry& panel : configuration.panels) {
        std::printf("  /%s  %s:%d  name \"%s\"  user code %s\n", panel.address.c_str(),
                    panel.ip.c_str(), panel.port, panel.name.c_str(),
                    panel.UserCodeUnreadable() ? "(cannot be opened here)"
                    : panel.userCode.empty()   ? "(none)"
                                               : "(set)");
    }
    const std::string problem = Telvar::Platform::MachineSecretProblem();
    if (!problem.empty()) std::printf("Warning: %s\n", problem.c_str());
    return 0;
}

// The user code comes from --user-code (kept for scripts) or, without it, from the terminal
// without echo or from standard input, so that it shows neither in the process list nor in the
// shell history: it lets its holder silence or reset the panel.
int AddPanel(const Arguments& arguments) {
    std::map<std::string, std::string> values;
    if (!ParseOptions("add-panel", arguments,
                      {{"--address", {true, RouteName}},
                       {"--ip", {true, NonEmptyText}},
                       {"--port", {true, PortNumber}},
                       {"--user-code", {false, NonEmptyText}},
                       {"--name", {false, ShortText}}},
                      values)) {
        std::fprintf(stderr,
                     "usage: vigilonctl config add-panel --address ADDR --ip HOST --port PORT "
                     "[--name NAME] [--user-code CODE] < user code\n");
        return 2;
    }
    PanelEntry panel;
    panel.address = values["--address"];
    panel.ip = values["--ip"];
    panel.port = std::stoi(values["--port"]);
    panel.name = values["--name"];
    if (values.count("--user-code")) {
        panel.userCode = values["--user-code"];
    } else if (!ReadSecretLine("User code: ", MaxTextSize, panel.userCode)) {
        std::fprintf(stderr,
                     "vigilonctl config add-panel: no user code given (type it, pipe it on "
                     "standard input, or use --user-code; at most 256 characters)\n");
        return 2;
    }
    LinkConfiguration configuration;
    if (!LoadCurrent(configuration)) return 1;
    if (FindPanel(configuration, panel.address)) {
        std::fprintf(stderr, "vigilonctl config add-panel: panel %s is already configured\n",
                     panel.address.c_str());
        return 1;
    }
    if (configuration.panels.size() >= LinkConfiguration::MaxPanels) {
        std::fprintf(stderr, "vigilonctl config add-panel: too many panels (at most %zu)\n",
                     LinkConfiguration::MaxPanels);
        return 1;
    }
    configuration.panels.push_back(panel);
    Telvar::Util::Wipe(panel.userCode);
    return Save(configuration) ? 0 : 1;
}

int RemovePanel(const Arguments& arguments) {
    std::map<std::string, std::string> values;
    if (!ParseOptions("remove-panel", arguments, {{"--address", {true, RouteName}}}, values)) {
        std::fprintf(stderr, "usage: vigilonctl config remove-panel --address ADDR\n");
        return 2;
    }
    LinkConfiguration configuration;
    if (!LoadCurrent(configuration)) return 1;
    auto& panels = configuration.panels;
    const std::size_t before = panels.size();
    std::erase_if(panels,
                  [&](const PanelEntry& panel) { return panel.address == values["--address"]; });
    if (panels.size() == before) {
        std::fprintf(stderr, "vigilonctl config remove-panel: no panel %s\n",
                     values["--address"].c_str());
        return 1;
    }
    return Save(configuration) ? 0 : 1;
}

int SetAccount(const Arguments& arguments) {
    std::map<std::string, std::string> values;
    if (!ParseOptions("set-account", arguments, {{"--user", {true, NonEmptyText}}}, values)) {
        std::fprintf(stderr, "usage: vigilonctl config set-account --user NAME < password\n");
        return 2;
    }
    std::string password;
    if (!ReadSecretLine("Password: ", MaxPasswordSize, password)) {
        Telvar::Util::Wipe(password);
        std::fprintf(stderr, "vigilonctl config set-account: no password given\n");
        return 2;
    }
    LinkConfiguration configuration;
    if (!LoadCurrent(configuration)) {
        Telvar::Util::Wipe(password);
        return 1;
    }
    configuration.userName = SecretText::Protect(values["--user"]);
    configuration.password = SecretText::Protect(password);
    Telvar::Util::Wipe(password);
    if (configuration.userName.empty() || configuration.password.empty()) {
        std::fprintf(stderr, "vigilonctl config set-account: %s\n", ProtectionFailure().c_str());
        return 1;
    }
    return Save(configuration) ? 0 : 1;
}

int Config(const Arguments& arguments) {
    static const std::map<std::string, int (*)(const Arguments&)> actions = {
        {"show", Show},
        {"add-panel", AddPanel},
        {"remove-panel", RemovePanel},
        {"set-account", SetAccount}};
    const auto found = arguments.empty() ? actions.end() : actions.find(arguments[0]);
    if (found == actions.end()) {
        std::fprintf(stderr, "usage: vigilonctl config show|add-panel|remove-panel|set-account\n");
        return 2;
    }
    return found->second(arguments);
}

const CommandRegistration registration(
    "config",
    "config show | add-panel --address ADDR --ip HOST --port PORT [--name NAME] < user code"
    "\n           | remove-panel --address ADDR | set-account --user NAME < password\n"
    "                            show or change config.xml",
    Config);

}  // namespace
}  // namespace Vigilonctl
