// "vigilonctl config": shows and edits the link configuration file config.xml. Every change
// rewrites the whole file in one step (temporary file, fsync, rename) with owner-only
// permissions; the running service takes it up within about a second. Secrets never appear on
// the command line for the account password, and are never printed.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "Commands.h"
#include "app/LinkConfiguration.h"
#include "platform/DataFolders.h"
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

// Options of the form "--name value"; false on an unknown option or a missing value.
bool ParseOptions(const Arguments& arguments, std::size_t first,
                  const std::map<std::string, bool>& allowed,
                  std::map<std::string, std::string>& values) {
    for (std::size_t i = first; i < arguments.size(); i += 2) {
        if (!allowed.count(arguments[i]) || i + 1 >= arguments.size()) return false;
        values[arguments[i]] = arguments[i + 1];
    }
    for (const auto& [name, required] : allowed) {
        if (required && !values.count(name)) return false;
    }
    return true;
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

bool Save(const LinkConfiguration& configuration) {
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

bool ParsePort(const std::string& text, std::int32_t& port) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    port = std::stoi(text);
    return port > 0 && port <= 65535;
}

// A route name is one path component: no separators, no control characters.
bool ValidAddress(const std::string& address) {
    if (address.empty() || address.size() > MaxTextSize) return false;
    for (char c : address) {
        if (c == '/' || c == '*' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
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
                    panel.userCode.empty() ? "(none)" : "(set)");
    }
    return 0;
}

int AddPanel(const Arguments& arguments) {
    std::map<std::string, std::string> values;
    PanelEntry panel;
    if (!ParseOptions(arguments, 1,
                      {{"--address", true},
                       {"--ip", true},
                       {"--port", true},
                       {"--user-code", true},
                       {"--name", false}},
                      values) ||
        !ParsePort(values["--port"], panel.port)) {
        std::fprintf(stderr,
                     "usage: vigilonctl config add-panel --address ADDR --ip HOST --port PORT "
                     "--user-code CODE [--name NAME]\n");
        return 2;
    }
    panel.address = values["--address"];
    panel.ip = values["--ip"];
    panel.userCode = values["--user-code"];
    panel.name = values["--name"];
    if (!ValidAddress(panel.address) || panel.ip.empty() || panel.ip.size() > MaxTextSize ||
        panel.userCode.empty() || panel.userCode.size() > MaxTextSize ||
        panel.name.size() > MaxTextSize) {
        std::fprintf(stderr, "vigilonctl config add-panel: invalid address, host or user code\n");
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
        std::fprintf(stderr, "vigilonctl config add-panel: too many panels\n");
        return 1;
    }
    configuration.panels.push_back(panel);
    return Save(configuration) ? 0 : 1;
}

int RemovePanel(const Arguments& arguments) {
    std::map<std::string, std::string> values;
    if (!ParseOptions(arguments, 1, {{"--address", true}}, values)) {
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

// Reads the password from the terminal with echo off, or from standard input: up to the first
// line end or the end of input.
bool ReadPassword(std::string& password) {
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs("Password: ", stderr);
    }
    bool ok = true;
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n') {
        if (password.size() == MaxPasswordSize) {
            ok = false;
            break;
        }
        password.push_back(static_cast<char>(c));
    }
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return ok && !password.empty();
}

int SetAccount(const Arguments& arguments) {
    std::map<std::string, std::string> values;
    if (!ParseOptions(arguments, 1, {{"--user", true}}, values) || values["--user"].empty()) {
        std::fprintf(stderr, "usage: vigilonctl config set-account --user NAME < password\n");
        return 2;
    }
    std::string password;
    if (!ReadPassword(password)) {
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
        std::fprintf(stderr,
                     "vigilonctl config set-account: the machine secret is not available\n");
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
    "config show | add-panel --address ADDR --ip HOST --port PORT --user-code CODE [--name NAME]"
    "\n           | remove-panel --address ADDR | set-account --user NAME < password\n"
    "                            show or change config.xml",
    Config);

}  // namespace
}  // namespace Vigilonctl
