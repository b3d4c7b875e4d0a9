// A panel session over a scripted wire: the real engine, no socket. The test completes or fails
// connects, answers lookups, injects the panel's bytes and reads what the engine wrote.
#pragma once

#include <string>
#include <vector>

#include "panel/PanelEngine.h"

namespace Telvar::Test {

class ScriptedPanelWire : public Panel::Network::PanelWire {
public:
    enum Outcome { Pending, Succeed, Fail };

    LinkState linkState() const override { return link; }
    void close(bool) override {
        ++closes;
        link = Idle;
        outcome = Pending;  // a fresh link has no outcome yet
    }
    bool connect(const Util::SocketAddress& to) override {
        if (link == Idle || link == Failed) {
            ++connects;
            target = to;
            link = Connecting;
        }
        if (link != Connecting) return false;
        if (outcome == Succeed) link = Connected;
        if (outcome == Fail) link = Failed;
        return link != Failed;
    }
    bool write(const std::string& bytes) override {
        if (link != Connected) return false;
        if (failWrites) {
            link = Failed;
            return false;
        }
        sent += bytes;
        return true;
    }
    void lookup(const std::string& host) override { lookups.push_back(host); }
    void cancelLookup() override { ++cancels; }
    std::uint16_t peerPort() const override { return link == Connected ? target.port : 0; }

    // Takes what was written since the last call.
    std::string takeSent() {
        std::string out;
        out.swap(sent);
        return out;
    }

    LinkState link = Idle;
    Outcome outcome = Pending;  // what the connect under way comes to at its next step
    bool failWrites = false;
    std::string sent;
    std::vector<std::string> lookups;
    Util::SocketAddress target;
    int closes = 0;
    int connects = 0;
    int cancels = 0;
};

// The wire is the first base, so it is built before the engine that refers to it and goes after
// it; the session is stopped before either goes.
class ScriptedPanelLink : public ScriptedPanelWire, public Panel::Network::PanelEngine {
public:
    ScriptedPanelLink(const Util::SocketAddress& endpoint, const std::string& userCode,
                      bool legacy = false)
        : PanelEngine(static_cast<ScriptedPanelWire&>(*this), endpoint, userCode, legacy) {}
    ~ScriptedPanelLink() override { stop(); }

    void inject(const std::string& bytes) { received(bytes.data(), bytes.size()); }
};

}  // namespace Telvar::Test
