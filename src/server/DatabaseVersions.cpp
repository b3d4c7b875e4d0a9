#include "server/DatabaseVersions.h"

#include <malloc.h>

#include "server/CheckedTextFile.h"
#include "util/XmlDocument.h"

namespace Telvar::Network {

using Util::XmlDocument;
using Util::XmlElement;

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
    std::string text;
    if (path.empty() || !CheckedTextFile::Read(path, text)) return false;
    const bool parsed = Parse(text);
    text = std::string();
    ::malloc_trim(0);  // the document of a large record is gone again
    return parsed;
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
        element("URI", uri);
        element("Version", entry.version);
        handOn(false);
        for (const std::string& route : *entry.cachedRoutes) {
            element("cachedURI", route);
            handOn(false);
        }
        out += "</DBVersion>";
    }
    out += "</data>";
    handOn(true);
}

bool DatabaseVersions::Parse(const std::string& text) {
    XmlDocument document;
    if (!document.Parse(text)) return false;
    std::map<std::string, Entry> parsed;
    for (XmlElement item : document.Root()) {
        if (item.Name() != "DBVersion") continue;
        std::string uri;
        Entry entry;
        for (XmlElement field : item) {
            if (field.Name() == "URI") uri = field.Text();
            if (field.Name() == "Version") entry.version = field.Text();
            if (field.Name() == "cachedURI") entry.cachedRoutes.insert(field.Text());
        }
        if (uri.empty() || entry.version.empty()) continue;
        parsed[uri] = std::move(entry);
    }
    entries.clear();
    for (auto& [uri, entry] : parsed) {
        std::vector<std::string> paths(entry.cachedRoutes.begin(), entry.cachedRoutes.end());
        entries[uri] = Held{std::move(entry.version), Snapshot(paths)};
    }
    return true;
}

}  // namespace Telvar::Network
