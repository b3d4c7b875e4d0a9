// Turns a panel's configuration into the server protocol's information messages: the panel,
// module, point and zone descriptions, the object lists clients browse, and the naming scheme
// that addresses a panel's objects below the route path ("/<device name>/<point>",
// "/#Zone/<zone>"). A formatter is a light object made on demand over the route's current
// ConfigDB; it holds only a pointer to it, and the caller (the panel route, under its lock)
// keeps the ConfigDB and the DSDB alive and unchanged while the formatter is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/db/ConfigDB.h"
#include "panel/db/DSDB.h"
#include "protocol/server/TelvarProtocol.h"

// What the panel route knows of its panel beyond the configuration file.
struct PanelRouteInfo {
    std::uint32_t routeNumber = 0;  // the panel type code
    std::string address;            // dotted IPv4 of the panel endpoint, local host resolved
    std::uint32_t port = 0;
    std::string userCode;
    std::string versionId;
    std::string dbVersion;
};

class PanelDataFormatter {
public:
    // Object codes of the information family.
    static constexpr std::uint32_t kModuleCodeBase = 0x2010000;
    static constexpr std::uint32_t kPointCodeBase = 0x2020000;
    static constexpr std::uint32_t kSmokeControlZoneCode = 0x203000F;
    static constexpr std::uint32_t kZoneFolderCode = 0x1000006;
    static constexpr int kSmokeControlZoneType = 15;
    static constexpr int kListedZones = 103;  // zones from 103 on are never described

    // "#Zone": the folder below the route that holds the zones.
    static const std::string zoneFolder;

    explicit PanelDataFormatter(const Telvar::PanelDB::ConfigDB* configDb) : configDb(configDb) {}
    virtual ~PanelDataFormatter() = default;

    // Naming scheme.
    static std::string deviceName(int type, int numberByte);
    static std::string devicePath(int type, int numberByte);
    // sub -1 for a direct point.
    static std::string pointPath(int type, int numberByte, int point, int sub);
    static std::string zonePath(int zone);
    static bool parseDeviceName(std::string_view text, int& type, int& number);
    static bool parsePoint(std::string_view text, int& point, int& sub);
    // The panel's own identity of the object at a sub-address, for point commands.
    static std::string pointIdFor(std::string_view subAddress);

    // Object code of a point entry: the point type, with the qualifier byte in bits 8 to 15 for
    // the point types 100 to 104; 0 for an empty entry view.
    static std::uint32_t pointCode(Telvar::PanelDB::ByteView entry);
    // Whether a point entry holds a point worth publishing, by its device's type byte.
    static bool pointPresent(int deviceTypeByte, Telvar::PanelDB::ByteView entry);

    // Descriptions; false (and nothing written) when the object is not in the configuration.
    void describePanel(TelvarProtocol::InformationStruct& information,
                       const PanelRouteInfo& route) const;
    bool describeModule(TelvarProtocol::InformationStruct& information, int type, int number) const;
    bool describePoint(TelvarProtocol::InformationStruct& information, int type, int number,
                       int point, int sub, const Telvar::PanelDB::DSDB* dsDb) const;
    bool describeZone(TelvarProtocol::InformationStruct& information, int zone) const;

    // Request answers. destination: the request's destination path, the route component first.
    void answerInformation(TelvarProtocol::InformationStruct& answer, std::string_view destination,
                           const PanelRouteInfo& route, const Telvar::PanelDB::DSDB* dsDb) const;
    void answerObjectList(TelvarProtocol::ObjectListStruct& answer,
                          std::string_view destination) const;
    void answerMultiple(TelvarProtocol::MultipleInformationResponseStruct& answer,
                        std::string_view destination, const PanelRouteInfo& route,
                        const Telvar::PanelDB::DSDB* dsDb) const;

private:
    const Telvar::PanelDB::PanelConfigDB* panel() const {
        return configDb ? configDb->firstPanel() : nullptr;
    }
    // Entries one level below a path below the route; false when it names no listable object.
    bool listBelow(const std::vector<std::string>& components,
                   std::vector<TelvarProtocol::ObjectListEntryStruct>& entries) const;
    void listTree(const std::vector<std::string>& components, int depth,
                  std::vector<TelvarProtocol::ObjectListEntryStruct>& entries) const;
    void fillZone(TelvarProtocol::InformationZoneStruct& body, int zone,
                  Telvar::PanelDB::ByteView entry) const;

    const Telvar::PanelDB::ConfigDB* configDb;
};
