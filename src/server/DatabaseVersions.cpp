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
    CheckedTextFile::Write(path, PrintRecord(*record));
    record.reset();
    // The text of a large record is tens of megabytes: hand it back to the system.
    ::malloc_trim(0);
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
    {
        std::lock_guard guard(unsaved->lock);
        unsaved->record = entries;    // shares the route sets: one pointer per URI
        if (unsaved->queued) return;  // the save already waiting takes this state
        unsaved->queued = true;
    }
    if (!saver([file = path, state = unsaved] { WriteNewest(file, *state); }))
        WriteNewest(path, *unsaved);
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
    return CheckedTextFile::Write(path, Print());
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
    return PrintRecord(entries);
}

// Printed element by element: the record lists every route for every URI, so with many panels
// it holds millions of paths, and a document tree of it would cost several times the text.
std::string DatabaseVersions::PrintRecord(const Record& record) {
    auto element = [](std::string& out, std::string_view name, std::string_view text) {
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
    if (record.empty()) return "<data/>";
    std::string text = "<data>";
    for (const auto& [uri, entry] : record) {
        text += "<DBVersion>";
        element(text, "URI", uri);
        element(text, "Version", entry.version);
        for (const std::string& route : *entry.cachedRoutes) element(text, "cachedURI", route);
        text += "</DBVersion>";
    }
    text += "</data>";
    return text;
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
