#include "server/DatabaseVersions.h"

#include <malloc.h>

#include <cstdint>

#include "server/CheckedTextFile.h"
#include "util/XmlDocument.h"

namespace Telvar::Network {

using Util::XmlDocument;

namespace {

// Longest URI, version or path an entry may hold, and the largest file read; a file beyond
// either is refused as a whole, so a hostile file cannot make the service allocate without bound.
constexpr std::size_t kMaxField = 64 * 1024;
constexpr std::size_t kMaxFile = 256u * 1024 * 1024;
// Bytes of markup awaiting their end: a tag, or a field's text before its escapes are read.
constexpr std::size_t kMaxTag = 1024;
constexpr std::size_t kMaxRawText = 6 * kMaxField;
// Nesting of elements the record does not know, which are skipped.
constexpr int kMaxSkipDepth = 64;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool AllSpace(std::string_view text) {
    for (char c : text) {
        if (!IsSpace(c)) return false;
    }
    return true;
}

void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A field's text with its references read: the five named ones and numeric ones in decimal or
// hexadecimal; any other "&" stands for itself. False for a reference to NUL or beyond Unicode,
// a numeric reference without its ";", a NUL, or a text longer than kMaxField.
bool DecodeText(std::string_view raw, std::string& out) {
    struct Named {
        std::string_view name;
        char c;
    };
    static constexpr Named kNamed[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''},
    };
    out.clear();
    std::size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        if (c == '\0' || out.size() > kMaxField) return false;
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        const std::string_view rest = raw.substr(i);
        if (rest.substr(0, 2) == "&#") {
            const bool hex = rest.substr(0, 3) == "&#x";
            std::size_t at = hex ? 3 : 2;
            std::uint32_t code = 0;
            for (; at < rest.size(); ++at) {
                const char d = rest[at];
                int value = -1;
                if (d >= '0' && d <= '9') value = d - '0';
                if (hex && d >= 'a' && d <= 'f') value = d - 'a' + 10;
                if (hex && d >= 'A' && d <= 'F') value = d - 'A' + 10;
                if (value < 0) break;
                code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
                if (code > 0x10FFFF) return false;
            }
            if (at >= rest.size() || rest[at] != ';' || code == 0) return false;
            AppendUtf8(out, code);
            i += at + 1;
            continue;
        }
        bool named = false;
        for (const Named& entity : kNamed) {
            if (rest.substr(0, entity.name.size()) == entity.name) {
                out += entity.c;
                i += entity.name.size();
                named = true;
                break;
            }
        }
        if (!named) {
            out += '&';
            ++i;
        }
    }
    return out.size() <= kMaxField;
}

// The fields of a "<DBVersion>" item and their element names, for the reader and the printer.
enum class Field { Uri, Version, Path };
struct FieldElement {
    Field field;
    std::string_view name;
};
constexpr FieldElement kFieldElements[] = {
    {Field::Uri, "URI"},
    {Field::Version, "Version"},
    {Field::Path, "cachedURI"},
};

const FieldElement* FieldNamed(std::string_view name) {
    for (const FieldElement& element : kFieldElements) {
        if (element.name == name) return &element;
    }
    return nullptr;
}

std::string_view NameOf(Field field) {
    for (const FieldElement& element : kFieldElements) {
        if (element.field == field) return element.name;
    }
    return {};
}

// Reads the record's fixed layout as its text arrives in pieces of any size: "<data>" holding
// "<DBVersion>" items of "<URI>", "<Version>" and any number of "<cachedURI>", each possibly in
// its empty form, or "<data/>". Elements of other names are skipped with what they hold. Each
// item is handed on as its "</DBVersion>" closes; an item without URI or version is dropped.
// Anything else fails the whole text.
class RecordReader {
public:
    using Item = std::function<void(std::string& uri, std::string& version,
                                    std::vector<std::string>& paths)>;
    explicit RecordReader(Item item) : item(std::move(item)) {}

    bool Feed(std::string_view piece) {
        if (failed) return false;
        pending.append(piece);
        std::size_t at = 0;
        if (state == State::Start && at == 0 && !bomChecked) {
            static constexpr std::string_view kBom = "\xEF\xBB\xBF";
            const std::string_view head = std::string_view(pending).substr(0, kBom.size());
            if (head.size() < kBom.size() && kBom.substr(0, head.size()) == head) return true;
            bomChecked = true;
            if (head == kBom) at = kBom.size();
        }
        while (at < pending.size()) {
            if (pending[at] == '<') {
                const std::size_t close = pending.find('>', at);
                if (close == std::string::npos) {
                    if (pending.size() - at > kMaxTag) return Fail();
                    break;
                }
                if (!Tag(std::string_view(pending).substr(at + 1, close - at - 1))) return Fail();
                at = close + 1;
            } else {
                const std::size_t open = pending.find('<', at);
                if (open == std::string::npos) {
                    if (pending.size() - at > kMaxRawText) return Fail();
                    break;
                }
                if (!Text(std::string_view(pending).substr(at, open - at))) return Fail();
                at = open;
            }
        }
        pending.erase(0, at);
        return true;
    }

    // True when the text fed is a whole record.
    bool Finish() {
        if (failed || state != State::End || !AllSpace(pending)) return Fail();
        return true;
    }

private:
    enum class State { Start, Data, Entry, Field, End };

    bool Fail() {
        failed = true;
        pending = std::string();
        paths = std::vector<std::string>();
        return false;
    }

    bool Tag(std::string_view tag) {
        if (tag.empty() || tag[0] == '!' || tag[0] == '?') return false;
        const bool closing = tag[0] == '/';
        const bool empty = !closing && tag.back() == '/';
        if (closing) tag.remove_prefix(1);
        if (empty) tag.remove_suffix(1);
        std::size_t nameEnd = 0;
        while (nameEnd < tag.size() && !IsSpace(tag[nameEnd])) ++nameEnd;
        const std::string_view name = tag.substr(0, nameEnd);
        const bool plain = AllSpace(tag.substr(nameEnd));  // no attributes
        if (name.empty() || name.find('<') != std::string_view::npos) return false;
        if (skipDepth > 0) {
            if (closing) {
                --skipDepth;
            } else if (!empty && ++skipDepth > kMaxSkipDepth) {
                return false;
            }
            return true;
        }
        if (closing) return Close(name);
        if (!plain) return false;
        return Open(name, empty);
    }

    bool Open(std::string_view name, bool empty) {
        switch (state) {
            case State::Start:
                if (name != "data") return false;
                state = empty ? State::End : State::Data;
                return true;
            case State::Data:
                if (name == "DBVersion") {
                    if (empty) return true;  // an item without URI is dropped
                    uri.clear();
                    version.clear();
                    paths.clear();
                    state = State::Entry;
                    return true;
                }
                return Skip(empty);
            case State::Entry: {
                const FieldElement* opened = FieldNamed(name);
                if (!opened) return Skip(empty);
                field = opened->field;
                text.clear();
                if (empty) return Store();
                state = State::Field;
                return true;
            }
            case State::Field:
            case State::End:
                return false;
        }
        return false;
    }

    bool Skip(bool empty) {
        if (!empty) skipDepth = 1;
        return true;
    }

    bool Close(std::string_view name) {
        switch (state) {
            case State::Field:
                if (name != NameOf(field)) return false;
                state = State::Entry;
                return Store();
            case State::Entry:
                if (name != "DBVersion") return false;
                if (!uri.empty() && !version.empty()) item(uri, version, paths);
                paths.clear();
                state = State::Data;
                return true;
            case State::Data:
                if (name != "data") return false;
                state = State::End;
                return true;
            case State::Start:
            case State::End:
                return false;
        }
        return false;
    }

    bool Store() {
        switch (field) {
            case Field::Uri:
                uri.swap(text);
                break;
            case Field::Version:
                version.swap(text);
                break;
            case Field::Path:
                paths.push_back(std::move(text));
                break;
        }
        text.clear();
        return true;
    }

    bool Text(std::string_view raw) {
        if (skipDepth > 0) return true;
        if (state != State::Field) return AllSpace(raw);
        if (AllSpace(raw)) return true;  // text of white space alone reads as empty
        return DecodeText(raw, text);
    }

    Item item;
    std::string pending;  // bytes of a tag or text whose end has not arrived
    State state = State::Start;
    Field field = Field::Uri;
    int skipDepth = 0;
    bool bomChecked = false;
    bool failed = false;
    std::string uri;
    std::string version;
    std::string text;
    std::vector<std::string> paths;
};

}  // namespace

DatabaseVersions::DatabaseVersions(std::string filePath, RouteLister lister)
    : path(std::move(filePath)), routeLister(std::move(lister)) {}

void DatabaseVersions::SetPath(std::string filePath) {
    path = std::move(filePath);
}

void DatabaseVersions::SetRouteLister(RouteLister lister) {
    routeLister = std::move(lister);
}

void DatabaseVersions::SetSaver(Saver newSaver) {
    saver = std::move(newSaver);
}

void DatabaseVersions::WriteNewest(const std::string& path, Unsaved& unsaved) {
    std::optional<Record> record;
    {
        std::lock_guard guard(unsaved.lock);
        record.swap(unsaved.record);
        unsaved.queued = false;
    }
    if (!record) return;
    CheckedTextFile::Write(path, [&record](const Emit& emit) { PrintRecord(*record, emit); });
}

std::vector<std::string> DatabaseVersions::CommunicatingRoutes() const {
    return routeLister ? routeLister() : std::vector<std::string>{};
}

DatabaseVersions::Routes DatabaseVersions::Snapshot(const std::vector<std::string>& routes) {
    std::set<std::string> paths(routes.begin(), routes.end());
    if (!lastSnapshot || *lastSnapshot != paths)
        lastSnapshot = std::make_shared<const std::set<std::string>>(std::move(paths));
    return lastSnapshot;
}

bool DatabaseVersions::IsCurrentIn(const Record& map, const std::string& uri,
                                   const std::string& version,
                                   const std::vector<std::string>& routes) {
    auto found = map.find(uri);
    if (found == map.end() || found->second.version != version) return false;
    for (const std::string& route : routes) {
        if (!found->second.cachedRoutes->contains(route)) return false;
    }
    return true;
}

bool DatabaseVersions::IsCurrent(const std::string& uri, const std::string& version) const {
    return IsCurrentIn(entries, uri, version, CommunicatingRoutes());
}

void DatabaseVersions::MarkCurrent(const std::string& uri, const std::string& version) {
    std::vector<std::string> routes = CommunicatingRoutes();
    if (IsCurrentIn(entries, uri, version, routes)) return;
    Held& entry = entries[uri];
    entry.version = version;
    entry.cachedRoutes = Snapshot(routes);
    if (path.empty()) return;
    if (!saver) {
        Save();
        return;
    }
    if (saveAsked) return;  // the save asked for takes this mark too
    saveAsked = true;
    saver();
}

std::function<void()> DatabaseVersions::TakeSave() {
    if (!saveAsked) return {};
    saveAsked = false;
    {
        std::lock_guard guard(unsaved->lock);
        unsaved->record = entries;       // shares the route sets: one pointer per URI
        if (unsaved->queued) return {};  // the job waiting takes this copy
        unsaved->queued = true;
    }
    return [file = path, state = unsaved] { WriteNewest(file, *state); };
}

bool DatabaseVersions::Load() {
    if (path.empty()) return false;
    const bool loaded = ReadRecord(
        [this](const Feed& feed) { return CheckedTextFile::ReadInPieces(path, feed, kMaxFile); });
    ::malloc_trim(0);  // the pieces and the path lists of a large record are gone again
    return loaded;
}

bool DatabaseVersions::Save() const {
    if (path.empty()) return false;
    return CheckedTextFile::Write(path, [this](const Emit& emit) { PrintRecord(entries, emit); });
}

void DatabaseVersions::Clear() {
    entries.clear();
}

std::map<std::string, DatabaseVersions::Entry> DatabaseVersions::Entries() const {
    std::map<std::string, Entry> copy;
    for (const auto& [uri, held] : entries) copy[uri] = Entry{held.version, *held.cachedRoutes};
    return copy;
}

std::string DatabaseVersions::Print() const {
    std::string text;
    PrintRecord(entries, [&text](std::string_view piece) { text += piece; });
    return text;
}

// Printed element by element into a small buffer handed on whenever it fills: the record lists
// every route for every URI, so with many panels it holds a million paths, and neither a
// document tree nor the whole text of it is ever held.
void DatabaseVersions::PrintRecord(const Record& record, const Emit& emit) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::string out;
    out.reserve(kPiece + 1024);
    auto handOn = [&out, &emit](bool last) {
        if (out.empty() || (!last && out.size() < kPiece)) return;
        emit(out);
        out.clear();
    };
    auto element = [&out](std::string_view name, std::string_view text) {
        out += '<';
        out += name;
        if (text.empty()) {
            out += "/>";
            return;
        }
        out += '>';
        XmlDocument::AppendText(out, text);
        out += "</";
        out += name;
        out += '>';
    };
    if (record.empty()) {
        emit("<data/>");
        return;
    }
    out += "<data>";
    for (const auto& [uri, entry] : record) {
        out += "<DBVersion>";
        element(NameOf(Field::Uri), uri);
        element(NameOf(Field::Version), entry.version);
        handOn(false);
        for (const std::string& route : *entry.cachedRoutes) {
            element(NameOf(Field::Path), route);
            handOn(false);
        }
        out += "</DBVersion>";
    }
    out += "</data>";
    handOn(true);
}

bool DatabaseVersions::Parse(const std::string& text) {
    return ReadRecord([&text](const Feed& feed) { return feed(text); });
}

bool DatabaseVersions::ReadRecord(const std::function<bool(const Feed& feed)>& source) {
    Record parsed;
    const Routes lastBefore = lastSnapshot;
    RecordReader reader(
        [this, &parsed](std::string& uri, std::string& version, std::vector<std::string>& paths) {
            parsed[std::move(uri)] = Held{std::move(version), Snapshot(paths)};
        });
    const bool read =
        source([&reader](std::string_view piece) { return reader.Feed(piece); }) && reader.Finish();
    if (!read) {
        lastSnapshot = lastBefore;  // nothing of a failed read is kept
        return false;
    }
    entries.swap(parsed);
    return true;
}

}  // namespace Telvar::Network
