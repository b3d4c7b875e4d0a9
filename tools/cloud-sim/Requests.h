// The command language of cloud-sim's standard input: one line names a request of the cloud
// protocol for a gateway and the fields it needs, and becomes the frame to send. Plain functions
// without I/O, called by the simulator on its loop thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CloudSim {

// One request parsed from a command line.
struct Request {
    std::string verb;         // "status", "info", "silence", ...
    std::string gateway;      // to=QUEUE; empty: the gateway heard from last
    std::string destination;  // path=PATH below the gateway; "/*" unless given
    std::uint16_t type = 0;   // the envelope type and the union sub-type of the request
    std::uint16_t subType = 0;
    std::vector<std::pair<std::string, std::string>> fields;  // body fields as typed
};

// The verbs and their fields, for the help text.
const char* RequestUsage();

// Splits a line into words; a double-quoted word may hold spaces and \" or \\ escapes.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error);

// Reads a request line ("silence path=/Panel1 to=00:11:22:33:44:55:01"). False with a reason
// for an unknown verb, an unknown key, a malformed word or a missing required field.
bool ParseRequest(const std::string& line, Request& request, std::string& error);

// The cloud frame of a request: envelope client id `clientId`, message number `id`, source "/"
// and the request's destination. False with a reason when a field does not fit its wire form.
bool BuildRequestFrame(const Request& request, const std::string& clientId, std::uint32_t id,
                       std::vector<std::uint8_t>& frame, std::string& error);

}  // namespace CloudSim
