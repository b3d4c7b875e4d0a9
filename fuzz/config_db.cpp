// Parses arbitrary bytes as a panel configuration file, then walks everything a panel route
// reads from it: the tree, the lookups and the formatter's answers. Every view the database
// hands out must lie inside its own copy of the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "panel/PanelDataFormatter.h"
#include "panel/db/ConfigDB.h"

namespace {

using Telvar::PanelDB::ByteView;
using Telvar::PanelDB::ConfigTreeElem;

void CheckInside(ByteView file, ByteView view) {
    if (view.empty()) return;
    if (view.data() < file.data() || view.data() + view.size() > file.data() + file.size()) {
        abort();
    }
}

void Walk(ByteView file, const ConfigTreeElem& node, int depth) {
    if (depth > 4) abort();  // group, group, panel, device, point at most
    CheckInside(file, node.data);
    for (std::size_t i = 0, count = node.pointCount(); i < count; ++i) {
        if (depth > 3) abort();
        CheckInside(file, node.point(i).data);
    }
    for (const auto& child : node.children) Walk(file, *child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Telvar::PanelDB::ConfigDB db(data, size);
    db.parse();
    const ByteView file = db.fileBytes();
    if (db.root()) Walk(file, *db.root(), 0);
    for (const auto& [number, panel] : db.panels()) {
        for (int type : {3, 5, 20, 255}) {
            CheckInside(file, panel->findDevice(type, 0));
            CheckInside(file, panel->findDevice(type, 1));
            CheckInside(file, panel->findPoint(type, 1, 1, -1));
            CheckInside(file, panel->findPoint(type, 1, 1, 1));
        }
        for (int z : {-1, 0, 1, 2, 102, 103}) CheckInside(file, panel->zoneEntry(z));
        CheckInside(file, panel->keyedEntry(1));
    }
    PanelDataFormatter formatter(&db);
    TelvarProtocol::MultipleInformationResponseStruct answer;
    formatter.answerMultiple(answer, "/S", PanelRouteInfo{}, nullptr);
    if (answer.objects.entries.size() != answer.information.items.size()) abort();
    return 0;
}
