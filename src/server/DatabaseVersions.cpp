#include "server/DatabaseVersions.h"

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

void DatabaseVersions::SetWriter(Writer newWriter) {
    writer = std::move(newWriter);
}

std::vector<std::string> DatabaseVersions::CommunicatingRoutes() const {
    return routeLister ? routeLister() : std::vector<std::string>{};
}

bool DatabaseVersions::IsCurrentLocked(const std::map<std::string, Entry>& map,
                                       const std::string& uri, const std::string& version,
                                       const std::vector<std::string>& routes) {
    auto found = map.find(uri);
    if (found == map.end() || found->second.version != version) return false;
    for (const std::string& route : routes) {
        if (!found->second.cachedRoutes.contains(route)) return false;
    }
    return true;
}

bool DatabaseVersions::IsCurrent(const std::string& uri, const std::string& version) const {
    std::vector<std::string> routes = CommunicatingRoutes();
    std::lock_guard guard(lock);
    return IsCurrentLocked(entries, uri, version, routes);
}

void DatabaseVersions::MarkCurrent(const std::string& uri, const std::string& version) {
    std::vector<std::string> routes = CommunicatingRoutes();
    std::string text;
    {
        std::lock_guard guard(lock);
        if (IsCurrentLocked(entries, uri, version, routes)) return;
        Entry& entry = entries[uri];
        entry.version = version;
        entry.cachedRoutes = std::set<std::string>(routes.begin(), routes.end());
        text = PrintLocked();
    }
    if (path.empty()) return;
    if (writer) {
        writer(path, std::move(text));
    } else {
        CheckedTextFile::Write(path, text);
    }
}

bool DatabaseVersions::Load() {
    std::string text;
    if (path.empty() || !CheckedTextFile::Read(path, text)) return false;
    return Parse(text);
}

bool DatabaseVersions::Save() const {
    if (path.empty()) return false;
    return CheckedTextFile::Write(path, Print());
}

void DatabaseVersions::Clear() {
    std::lock_guard guard(lock);
    entries.clear();
}

std::map<std::string, DatabaseVersions::Entry> DatabaseVersions::Entries() const {
    std::lock_guard guard(lock);
    return entries;
}

std::string DatabaseVersions::Print() const {
    std::lock_guard guard(lock);
    return PrintLocked();
}

std::string DatabaseVersions::PrintLocked() const {
    XmlDocument document;
    document.SetRoot(XmlElement("data"));
    XmlElement root = document.Root();
    for (const auto& [uri, entry] : entries) {
        XmlElement item = root.AddChild("DBVersion");
        item.AddChild("URI").SetText(uri);
        item.AddChild("Version").SetText(entry.version);
        for (const std::string& route : entry.cachedRoutes)
            item.AddChild("cachedURI").SetText(route);
    }
    return document.Print();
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
    std::lock_guard guard(lock);
    entries = std::move(parsed);
    return true;
}

}  // namespace Telvar::Network
