/*
 * Turns one operator line of cloud-sim into a cloud protocol request frame. SplitWords breaks the
 * line into words and honours double quotes. ParseRequest matches the first word against the Verbs
 * table and checks each KEY=VALUE against that verb's FieldSpec rows, plus the common to= and
 * path= keys. BuildRequestFrame then renders the collected fields as a JSON message, converts it
 * into the protocol envelope and encodes the frame. Both steps take types, sub-types and field
 * kinds from the same verb table.
 */
#include "Requests.h"

#include <json/json.h>

#include <charconv>

#include "cloud/MqttEngine.h"
#include "protocol/MessageJson.h"
#include "protocol/cloud/CloudProtocol.h"

namespace CloudSim {

namespace {

using namespace CloudProtocol;

// One body field a verb accepts. number marks a value that BuildRequestFrame must parse as an
// unsigned decimal; required makes ParseRequest reject a line that omits it.
struct FieldSpec {
    const char* key;
    bool number;
    bool required;
};

struct VerbSpec {
    const char* verb;
    std::uint16_t type;
    std::uint16_t subType;
    std::vector<FieldSpec> fields;
};

// One row per request the cloud sends a gateway; the keys are the body's own field names.
const std::vector<VerbSpec>& Verbs() {
    // A function-local static built on the first call; the pointers FindVerb and FindField return
    // into it stay valid for the rest of the program.
    static const std::vector<VerbSpec> verbs = {
        {"status", SignalCurrentStatusType, SignalCurrentStatusRequestType, {}},
        {"info", InformationType, InformationRequestType, {{"code", true, false}}},
        {"silence", CommandType, CommandSilenceType, {}},
        {"reset", CommandType, CommandResetType, {}},
        {"drill", CommandType, CommandDrillType, {}},
        {"disable", CommandType, CommandDisableType, {{"value", true, true}}},
        {"activate", CommandType, CommandActivateType, {{"value", true, true}}},
        {"ack", CommandType, CommandAckType, {{"number", true, true}, {"text", false, false}}},
        {"broadcast", CommandType, CommandBroadcastInformationType, {}},
    };
    return verbs;
}

// Linear search by exact, case-sensitive name; nullptr for an unknown verb.
const VerbSpec* FindVerb(const std::string& verb) {
    for (const auto& v : Verbs()) {
        if (verb == v.verb) return &v;
    }
    return nullptr;
}

const FieldSpec* FindField(const VerbSpec& verb, const std::string& key) {
    for (const auto& f : verb.fields) {
        if (key == f.key) return &f;
    }
    return nullptr;
}

// The duplicate check runs first and covers every key, including to and path, so "to=a to=b" fails
// with "to given twice". to and path are stored in fields as well; BuildRequestFrame skips them
// because they have no FieldSpec.
bool SetField(const VerbSpec& verb, const std::string& key, const std::string& value,
              Request& request, std::string& error) {
    for (const auto& [k, v] : request.fields) {
        // The comma expression sets the message and returns false in one statement, the pattern
        // used for every failure here.
        if (k == key) return error = key + " given twice", false;
    }
    if (key == "to") {
        if (!Telvar::Cloud::ValidTopicName(value)) return error = "to= needs a queue name", false;
        request.gateway = value;
    } else if (key == "path") {
        // Only the first character is checked: "/Panel1" passes, while "Panel1" or an empty value
        // fails.
        if (value.empty() || value[0] != '/') return error = "path= must start with /", false;
        request.destination = value;
    } else if (!FindField(verb, key)) {
        return error = std::string(verb.verb) + " takes no " + key + "=", false;
    }
    request.fields.emplace_back(key, value);
    return true;
}

}  // namespace

const char* RequestUsage() {
    return "requests on standard input, one per line (KEY=VALUE words in any order):\n"
           "  status                      current status of every panel\n"
           "  info [code=N]               information about the target\n"
           "  silence | reset | drill     panel commands\n"
           "  disable value=N             disable the target point\n"
           "  activate value=N            activate the target output\n"
           "  ack number=N [text=TEXT]    acknowledge an event\n"
           "  broadcast                   publish the target panel's definitions again\n"
           "  every request also takes path=PATH (the target below the gateway, default /*)\n"
           "  and to=QUEUE (the gateway's queue, default the gateway heard from last);\n"
           "  a value with spaces goes in double quotes: text=\"Door 3\"\n"
           "  gateways                    list the gateways heard from\n"
           "  quit                        end cloud-sim\n";
}

// Words are separated by runs of spaces or tabs. A double quote toggles quoting anywhere in a word
// and is itself dropped, so text="Door 3" becomes the single word text=Door 3.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    words.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        bool quoted = false;
        for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
            const char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (quoted && c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else {
                word += c;
            }
        }
        // Reaching the end of the line with a quote still open fails the whole line, with words
        // left partly filled.
        if (quoted) return error = "a quote is not closed", false;
        words.push_back(std::move(word));
    }
    return true;
}

bool ParseRequest(const std::string& line, Request& request, std::string& error) {
    std::vector<std::string> words;
    if (!SplitWords(line, words, error)) return false;
    if (words.empty()) return error = "empty request", false;
    const VerbSpec* verb = FindVerb(words[0]);
    if (!verb) return error = "unknown request: " + words[0], false;
    // The Request is reset only once the verb is known, so an unknown verb leaves the caller's
    // Request untouched; later failures leave it partly filled.
    request = Request{};
    request.verb = verb->verb;
    request.destination = "/*";
    request.type = verb->type;
    request.subType = verb->subType;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto equals = words[i].find('=');
        // equals == 0 rejects words such as "=5" that have no key; an empty value, as in "text=",
        // is allowed.
        if (equals == std::string::npos || equals == 0)
            return error = "expected KEY=VALUE, not " + words[i], false;
        if (!SetField(*verb, words[i].substr(0, equals), words[i].substr(equals + 1), request,
                      error)) {
            return false;
        }
    }
    // Required fields are checked after all words have been read, so they may appear in any order;
    // "disable path=/P" fails with "disable needs value=".
    for (const auto& f : verb->fields) {
        if (!f.required) continue;
        bool given = false;
        for (const auto& [key, value] : request.fields) given = given || key == f.key;
        if (!given) return error = request.verb + " needs " + f.key + "=", false;
    }
    return true;
}

bool BuildRequestFrame(const Request& request, const std::string& clientId, std::uint32_t id,
                       std::vector<std::uint8_t>& frame, std::string& error) {
    // The verb is looked up again because a Request holds only its name.
    const VerbSpec* verb = FindVerb(request.verb);
    if (!verb) return error = "unknown request: " + request.verb, false;
    Json::Value fields(Json::objectValue);
    for (const auto& [key, value] : request.fields) {
        const FieldSpec* spec = FindField(*verb, key);
        if (!spec) continue;  // to= and path= address the frame
        if (!spec->number) {
            fields[key] = value;
            continue;
        }
        std::uint64_t number = 0;
        // from_chars takes digits only, with no sign, space or prefix, and the whole value must be
        // consumed. "12" gives 12, while "12x", "-1" or a value above 2^64-1 fail; narrower ranges
        // are left to messageFromJson.
        const auto [end, problem] =
            std::from_chars(value.data(), value.data() + value.size(), number);
        if (problem != std::errc() || end != value.data() + value.size())
            return error = key + "= needs a number", false;
        fields[key] = Json::UInt64(number);
    }
    // The JSON mirrors the envelope: the verb's type at the top level, the union sub-type in
    // body.type and the fields in body.body.
    Json::Value message(Json::objectValue);
    message["clientId"] = clientId;
    message["id"] = id;
    message["type"] = verb->type;
    message["body"]["type"] = verb->subType;
    message["body"]["body"] = fields;

    pcg::DecodedFrame decoded;
    decoded.envelope = pcg::makeEnvelope(pcg::ProtocolKind::Cloud);
    decoded.hasTrailer = true;
    decoded.routing.source = "/";
    decoded.routing.destination = request.destination;
    if (!pcg::messageFromJson(message, *decoded.envelope, error)) {
        // "body.body.value is out of range" reads better without the nesting.
        const std::string prefix = "body.body.";
        // rfind with position 0 matches only at the start, so this strips a leading prefix and
        // nothing else.
        if (error.rfind(prefix, 0) == 0) error.erase(0, prefix.size());
        return false;
    }
    if (!pcg::encodeFrame(pcg::ProtocolKind::Cloud, decoded, frame))
        return error = "a field does not fit its wire form", false;
    return true;
}

}  // namespace CloudSim
