/*
 * Checks the panel XML message vocabulary in both directions. The Messages builders must print
 * exact documents, and classify must map root names to kinds. The parse functions for info,
 * heartbeat, version, command response, silence, PanelEvent and RemoteDisplay must fill their
 * fields by set default and number rules. The Doc helper parses literal text into an XmlDocument
 * and hands out its root, so most tests write the input by hand and compare fields. The silence
 * and event tests also print a built document and parse it back, checking that the two directions
 * agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/PanelMessages.h"
#include "util/XmlDocument.h"

namespace Telvar::Panel::Network {
namespace {

using LedState = RemoteDisplay::LedState;
using PiezoState = RemoteDisplay::PiezoState;
using Util::XmlDocument;

// Parses a text that the test knows to be well-formed.
class Doc {
public:
    // A parse failure is recorded together with the offending text but does not end the test; the
    // later expectations still run against whatever Root then gives.
    explicit Doc(const std::string& text) { EXPECT_TRUE(doc.Parse(text)) << text; }
    Util::XmlElement root() const { return doc.Root(); }

private:
    XmlDocument doc;
};

// Each builder's output is compared as an exact string, so element order, the lack of whitespace
// and the tag chosen all matter. The cases pin the flag meanings: login with false prints
// loginext, pointCommand Enable with true prints the Disable state, Acknowledge never prints a
// state, an empty id prints as <id/>, and zoneEnable's first flag picks Disable while its last two
// print Yes or No.
TEST(PanelMessagesOutbound, DocumentsPrintExactly) {
    using namespace Messages;
    struct Case {
        // Builders hand back an owned document, or a null pointer when they make none, hence
        // unique_ptr rather than a plain value.
        std::unique_ptr<XmlDocument> doc;
        std::string printed;
    };
    std::vector<Case> cases;
    cases.push_back({login("1234", false), "<loginext>1234</loginext>"});
    cases.push_back({login("1234", true), "<login>1234</login>"});
    cases.push_back({command(PanelCommand::Refresh, 7), "<refreshext><tid>7</tid></refreshext>"});
    cases.push_back({command(PanelCommand::Silence, 8), "<silenceext><tid>8</tid></silenceext>"});
    cases.push_back({command(PanelCommand::Reset, 9), "<resetext><tid>9</tid></resetext>"});
    // 65535, the largest 16-bit value, must print as plain decimal like any small tid.
    cases.push_back({command(PanelCommand::Drill, 65535), "<drillext><tid>65535</tid></drillext>"});
    cases.push_back({pointCommand(PointCommand::Enable, 1, true, "5D2"),
                     "<enable><tid>1</tid><id>5D2</id><state>Disable</state></enable>"});
    cases.push_back({pointCommand(PointCommand::Enable, 2, false, "5D2"),
                     "<enable><tid>2</tid><id>5D2</id><state>Enable</state></enable>"});
    cases.push_back({pointCommand(PointCommand::Activate, 3, true, "PANEL"),
                     "<activate><tid>3</tid><id>PANEL</id><state>Activate</state></activate>"});
    cases.push_back({pointCommand(PointCommand::Activate, 4, false, "PANEL"),
                     "<activate><tid>4</tid><id>PANEL</id><state>Deactivate</state></activate>"});
    cases.push_back({pointCommand(PointCommand::Acknowledge, 5, true, "3P1-4"),
                     "<ackext><tid>5</tid><id>3P1-4</id></ackext>"});
    cases.push_back({pointCommand(PointCommand::Acknowledge, 6, false, ""),
                     "<ackext><tid>6</tid><id/></ackext>"});
    cases.push_back({zoneEnable(true, 10, 12, true, false),
                     "<enablezone><tid>10</tid><zone>12</zone><state>Disable</state>"
                     "<input>Yes</input><output>No</output></enablezone>"});
    cases.push_back({zoneEnable(false, 11, 3, false, true),
                     "<enablezone><tid>11</tid><zone>3</zone><state>Enable</state>"
                     "<input>No</input><output>Yes</output></enablezone>"});
    cases.push_back({versionRequest(12), "<version><tid>12</tid></version>"});
    cases.push_back({dbVersionRequest(13), "<dbversion><tid>13</tid></dbversion>"});
    for (const Case& c : cases) {
        // ASSERT rather than EXPECT, so a null document ends the test before Print dereferences
        // it.
        ASSERT_NE(c.doc, nullptr) << c.printed;
        EXPECT_EQ(c.doc->Print(), c.printed);
    }
}

// A user code holding markup characters must be escaped by Print: parsing the printed text back
// gives the same root name, the raw characters as text and no child elements.
TEST(PanelMessagesOutbound, UserCodeWithMarkupIsEscapedNotInjected) {
    auto doc = Messages::login("<a>&", false);
    XmlDocument back;
    ASSERT_TRUE(back.Parse(doc->Print()));
    EXPECT_EQ(back.Root().Name(), "loginext");
    EXPECT_EQ(back.Root().Text(), "<a>&");
    // Equal begin and end iterators mean the root has no children, so none of the text became an
    // element.
    EXPECT_EQ(back.Root().begin(), back.Root().end());
}

TEST(PanelMessagesOutbound, UnknownKindsGiveNoDocument) {
    // Enum values cast from integers that the builders have no case for give nullptr instead of a
    // document.
    EXPECT_EQ(Messages::command(static_cast<Messages::PanelCommand>(4), 1), nullptr);
    EXPECT_EQ(Messages::pointCommand(static_cast<Messages::PointCommand>(3), 1, false, "x"),
              nullptr);
}

// findChildText walks the whole subtree depth first, so a match nested under an earlier sibling
// wins over a shallower one later in the text. Names compare case-sensitively, and both a missing
// name and a default-constructed element give an empty string.
TEST(FindChildText, SearchesDepthFirstInDocumentOrder) {
    Doc doc("<info><a><b><msg>deep first</msg></b></a><msg>shallow later</msg></info>");
    EXPECT_EQ(findChildText(doc.root(), "msg"), "deep first");
    Doc nested("<info><x><y><z><msg>Login Successful</msg></z></y></x></info>");
    EXPECT_EQ(findChildText(nested.root(), "msg"), "Login Successful");
    EXPECT_EQ(findChildText(nested.root(), "nothing"), "");
    EXPECT_EQ(findChildText(nested.root(), "MSG"), "");
    EXPECT_EQ(findChildText(Util::XmlElement(), "msg"), "");
}

TEST(PanelMessagesInbound, ClassifiesByRootName) {
    using Messages::Kind;
    // classify matches the root name exactly: Event differs only in case and infoextra only starts
    // with infoext, yet both fall to Unknown, while info and infoext share one kind.
    const std::vector<std::pair<std::string, Kind>> cases{
        {"info", Kind::Info},
        {"infoext", Kind::Info},
        {"heartbeat", Kind::Heartbeat},
        {"version", Kind::Version},
        {"dbversion", Kind::DbVersion},
        {"cmdresponse", Kind::CommandResponse},
        {"silenced", Kind::Silenced},
        {"resound24hour", Kind::Resound24Hour},
        {"refreshend", Kind::RefreshEnd},
        {"event", Kind::Event},
        {"remote", Kind::Remote},
        {"Event", Kind::Unknown},
        {"infoextra", Kind::Unknown},
    };
    for (const auto& [name, kind] : cases) {
        // Each name becomes an empty root element, so only the name can decide the kind.
        Doc doc("<" + name + "/>");
        EXPECT_EQ(Messages::classify(doc.root()), kind) << name;
    }
}

// successful() needs the msg text to be exactly Login Successful; one added period makes it false.
// pserial and pname are found even though they sit inside the panel element.
TEST(PanelMessagesInbound, SimpleMessagesReadTheirValues) {
    Doc info(
        "<infoext><supervised>yes</supervised><panel><pserial>CP-20A123456</pserial>"
        "<pname>Lobby</pname></panel><msg>Login Successful</msg></infoext>");
    Messages::LoginInfo login = Messages::parseInfo(info.root());
    EXPECT_TRUE(login.successful());
    EXPECT_EQ(login.pserial, "CP-20A123456");
    EXPECT_EQ(login.pname, "Lobby");
    Doc refused("<info><msg>Login Successful.</msg></info>");
    EXPECT_FALSE(Messages::parseInfo(refused.root()).successful());

    // The Doc here is a temporary that lives until the end of the full expression, so the root it
    // hands out is used before the document is destroyed.
    EXPECT_EQ(Messages::parseHeartbeat(Doc("<heartbeat><pserial>S1</pserial></heartbeat>").root()),
              "S1");
    EXPECT_EQ(Messages::parseVersion(Doc("<version><versionid>2.5.1</versionid></version>").root()),
              "2.5.1");
    EXPECT_EQ(Messages::parseDbVersion(Doc("<dbversion><value>77</value></dbversion>").root()),
              "77");
}

TEST(PanelMessagesInbound, CommandResponseNumbers) {
    struct Case {
        std::string text;
        unsigned tid, error;
        std::string name;
    };
    // Traced: missing elements leave tid and error at 0 and name empty; abc and -1 both give 0; a
    // value too big for unsigned gives 0; a leading space with trailing letters still reads 7, so
    // the leading digits count and what follows is ignored.
    const std::vector<Case> cases{
        {"<cmdresponse><tid>12</tid><error>3</error><name>x</name></cmdresponse>", 12, 3, "x"},
        {"<cmdresponse><tid>12</tid></cmdresponse>", 12, 0, ""},
        {"<cmdresponse><tid>abc</tid><error>-1</error></cmdresponse>", 0, 0, ""},
        {"<cmdresponse><tid>99999999999</tid></cmdresponse>", 0, 0, ""},
        {"<cmdresponse><tid> 7x</tid></cmdresponse>", 7, 0, ""},
    };
    for (const Case& c : cases) {
        Messages::CommandResponse response = Messages::parseCommandResponse(Doc(c.text).root());
        EXPECT_EQ(response.tid, c.tid) << c.text;
        EXPECT_EQ(response.error, c.error) << c.text;
        EXPECT_EQ(response.name, c.name) << c.text;
    }
}

TEST(PanelMessagesInbound, SilenceStates) {
    using Messages::SilenceState;
    // Only the lowercase words partial and yes are recognised; any other text, including other
    // letter cases and an empty element, reads as NotSilenced.
    const std::vector<std::pair<std::string, SilenceState>> cases{
        {"partial", SilenceState::PartiallySilenced},
        {"yes", SilenceState::Silenced},
        {"Partial", SilenceState::NotSilenced},
        {"no", SilenceState::NotSilenced},
        {"", SilenceState::NotSilenced},
        {"YES", SilenceState::NotSilenced},
    };
    for (const auto& [text, state] : cases) {
        Doc doc("<silenced>" + text + "</silenced>");
        EXPECT_EQ(Messages::parseSilenced(doc.root()), state) << text;
    }
    // Round trip: whatever silenced prints for each state, parseSilenced must read back that same
    // state.
    for (SilenceState state :
         {SilenceState::NotSilenced, SilenceState::PartiallySilenced, SilenceState::Silenced}) {
        Doc doc(Messages::silenced(state)->Print());
        EXPECT_EQ(Messages::parseSilenced(doc.root()), state);
    }
}

TEST(PanelEventParse, FullEventFillsEveryField) {
    // The ignored element inside di is skipped without disturbing the others, and ptid 5.2 is
    // split into a point id of 5 and a sub id of 2.
    Doc doc(
        "<event><pname>Main Panel</pname><pserial>CP-50A000001</pserial><date>01/02/24</date>"
        "<time>10:11</time><desc>smoke detector</desc><state>Active</state><cid>1110</cid>"
        "<sia>FA</sia><flags>3</flags><utctime>2024/1/2 10:11:12</utctime>"
        "<category>2</category><pnltbl>17</pnltbl>"
        "<di><id>20P1-5</id><nwpid>4</nwpid><ignored>x</ignored>"
        "<hw><plname>Loop 1</plname><plid>2</plid><pltype>SLC</pltype><pltbl>6</pltbl>"
        "<Port>3</Port><pt><ptname>Room 101</ptname><ptid>5.2</ptid><pttype>Photo</pttype>"
        "<pttbl>17</pttbl></pt></hw>"
        "<zn><znname>North</znname><znid>9</znid><zntype>Alarm</zntype></zn></di></event>");
    PanelEvent e = PanelEvent::parse(doc.root());
    EXPECT_EQ(e.pname, "Main Panel");
    EXPECT_EQ(e.pserial, "CP-50A000001");
    EXPECT_EQ(e.date, "01/02/24");
    EXPECT_EQ(e.time, "10:11");
    EXPECT_EQ(e.desc, "smoke detector");
    EXPECT_EQ(e.state, "Active");
    EXPECT_EQ(e.cid, "1110");
    EXPECT_EQ(e.sia, "FA");
    EXPECT_EQ(e.id, "20P1-5");
    EXPECT_EQ(e.nwpid, 4);
    EXPECT_EQ(e.hw.plname, "Loop 1");
    EXPECT_EQ(e.hw.plid, 2);
    EXPECT_EQ(e.hw.pltype, "SLC");
    EXPECT_EQ(e.hw.pltbl, 6);
    EXPECT_EQ(e.hw.Port, 3);
    EXPECT_EQ(e.hw.pt.ptname, "Room 101");
    EXPECT_EQ(e.hw.pt.ptid, 5);
    EXPECT_EQ(e.hw.pt.ptsub, 2);
    EXPECT_EQ(e.hw.pt.pttype, "Photo");
    EXPECT_EQ(e.hw.pt.pttbl, 17);
    EXPECT_EQ(e.zn.znname, "North");
    EXPECT_EQ(e.zn.znid, 9);
    EXPECT_EQ(e.zn.zntype, "Alarm");
    EXPECT_EQ(e.flags, 3);
    EXPECT_EQ(e.utctime, "2024/1/2 10:11:12");
    EXPECT_EQ(e.category, 2);
    EXPECT_EQ(e.pnltbl, 17);
}

TEST(PanelEventParse, DefaultsAndNumberRules) {
    // An empty event shows the defaults: the ids, Port and category start at -1, while flags and
    // nwpid start at 0.
    PanelEvent empty = PanelEvent::parse(Doc("<event/>").root());
    EXPECT_EQ(empty.category, -1);
    EXPECT_EQ(empty.flags, 0);
    EXPECT_EQ(empty.nwpid, 0);
    EXPECT_EQ(empty.hw.plid, -1);
    EXPECT_EQ(empty.hw.Port, -1);
    EXPECT_EQ(empty.hw.pt.ptid, -1);
    EXPECT_EQ(empty.hw.pt.ptsub, -1);
    EXPECT_EQ(empty.zn.znid, -1);

    // Every number here is unreadable except the first pnltbl. The expectations below show which
    // fields drop to 0 on a bad value and which keep what they had.
    PanelEvent bad = PanelEvent::parse(
        Doc("<event><flags>x</flags><category>y</category><pnltbl>4</pnltbl><pnltbl>z</pnltbl>"
            "<di><nwpid>n</nwpid><hw><plid>p</plid><Port>q</Port><pltbl>r</pltbl>"
            "<pt><ptid>abc</ptid><pttbl>s</pttbl></pt></hw><zn><znid>t</znid></zn></di></event>")
            .root());
    EXPECT_EQ(bad.flags, 0);       // keeps its value
    EXPECT_EQ(bad.category, -1);   // keeps its value
    EXPECT_EQ(bad.pnltbl, 4);      // the earlier element's value stays
    EXPECT_EQ(bad.nwpid, 0);       // becomes 0
    EXPECT_EQ(bad.hw.plid, 0);     // becomes 0, not -1
    EXPECT_EQ(bad.hw.Port, -1);    // keeps its value
    EXPECT_EQ(bad.hw.pltbl, 0);    // keeps its value
    EXPECT_EQ(bad.hw.pt.ptid, 0);  // reset before reading
    EXPECT_EQ(bad.hw.pt.ptsub, -1);
    EXPECT_EQ(bad.hw.pt.pttbl, 0);
    EXPECT_EQ(bad.zn.znid, 0);
}

TEST(PanelEventParse, PointIdForms) {
    struct Case {
        std::string text;
        int ptid, ptsub;
    };
    // Traced: 3.7 splits into 3 and 7; 12. and 4.x keep the point id and leave the sub id at -1;
    // an empty text or .3 gives 0 and -1, so no sub id is read without a point id; -2.1 shows a
    // sign is allowed; a value too big for int gives 0.
    const std::vector<Case> cases{
        {"5", 5, -1}, {"3.7", 3, 7}, {"12.", 12, -1}, {"4.x", 4, -1},
        {"", 0, -1},  {".3", 0, -1}, {"-2.1", -2, 1}, {"99999999999", 0, -1},
    };
    for (const Case& c : cases) {
        PanelEvent e = PanelEvent::parse(
            Doc("<event><di><hw><pt><ptid>" + c.text + "</ptid></pt></hw></di></event>").root());
        EXPECT_EQ(e.hw.pt.ptid, c.ptid) << c.text;
        EXPECT_EQ(e.hw.pt.ptsub, c.ptsub) << c.text;
    }
}

// Repeated elements overwrite, so the last one wins, and a pname inside an unrelated element is
// not read. The second di adds its hw without clearing the id read from the first.
TEST(PanelEventParse, RepeatedElementsLastWinsAndOnlyDirectChildrenCount) {
    PanelEvent e = PanelEvent::parse(
        Doc("<event><desc>one</desc><desc>two</desc><x><pname>nested</pname></x>"
            "<di><id>a</id><id>b</id></di><di><hw><pt><ptid>1</ptid></pt></hw></di></event>")
            .root());
    EXPECT_EQ(e.desc, "two");
    EXPECT_EQ(e.pname, "");
    EXPECT_EQ(e.id, "b");
    EXPECT_EQ(e.hw.pt.ptid, 1);
}

TEST(PanelEventParse, BuiltEventReadsBackEqual) {
    PanelEvent e;
    // The ampersand in pname and the angle brackets in desc must survive printing and parsing
    // unchanged.
    e.pname = "P & Q";
    e.pserial = "CP-50A000001";
    e.desc = "<alarm>";
    e.id = "20P1-5-2";
    e.nwpid = 3;
    e.hw.plname = "Loop";
    e.hw.plid = 7;
    e.hw.pltbl = 6;
    e.hw.Port = 1;
    e.hw.pt.ptid = 5;
    e.hw.pt.ptsub = 2;
    e.hw.pt.pttbl = 17;
    e.zn.znid = 4;
    e.flags = 1;
    e.category = 3;
    e.pnltbl = 28;
    e.utctime = "2024/5/6 7:8:9";
    Doc doc(Messages::event(e)->Print());
    PanelEvent back = PanelEvent::parse(doc.root());
    EXPECT_EQ(back.pname, e.pname);
    EXPECT_EQ(back.desc, e.desc);
    EXPECT_EQ(back.id, e.id);
    EXPECT_EQ(back.nwpid, 3);
    EXPECT_EQ(back.hw.plid, 7);
    EXPECT_EQ(back.hw.pltbl, 6);
    EXPECT_EQ(back.hw.Port, 1);
    EXPECT_EQ(back.hw.pt.ptid, 5);
    EXPECT_EQ(back.hw.pt.ptsub, 2);
    EXPECT_EQ(back.hw.pt.pttbl, 17);
    EXPECT_EQ(back.zn.znid, 4);
    EXPECT_EQ(back.flags, 1);
    EXPECT_EQ(back.category, 3);
    EXPECT_EQ(back.pnltbl, 28);
    EXPECT_EQ(back.utctime, e.utctime);
    // A default PanelEvent printed and read back keeps its -1 fields, so the printed form does not
    // turn them into 0.
    PanelEvent defaults = PanelEvent::parse(Doc(Messages::event(PanelEvent{})->Print()).root());
    EXPECT_EQ(defaults.category, -1);
    EXPECT_EQ(defaults.hw.pt.ptid, -1);
    EXPECT_EQ(defaults.hw.pt.ptsub, -1);
}

TEST(RemoteDisplayParse, IndicatorsPiezoAndGrouping) {
    // Each indicator's text carries two characters before its state word, and only the exact words
    // after them count. Under led, direct children are read, but an element named group is not
    // entered. An element that is not one of the indicators, like other, is ignored.
    RemoteDisplay d = RemoteDisplay::parse(
        Doc("<remote><lcd>SYSTEM NORMAL</lcd><SIL>xxON</SIL><SUP>xxFLASH</SUP><ALM>xx</ALM>"
            "<PWR>xxon</PWR><REL>x</REL><TRB></TRB><pzt>xxCHIRP</pzt>"
            "<led><group><PRE>abON</PRE></group><ETH>abFLASH</ETH></led><other>xxON</other>"
            "</remote>")
            .root());
    EXPECT_EQ(d.lcd, "SYSTEM NORMAL");
    EXPECT_EQ(d.sil, LedState::On);
    EXPECT_EQ(d.sup, LedState::Flash);
    EXPECT_EQ(d.alm, LedState::Off);  // two characters: nothing after the prefix
    EXPECT_EQ(d.pwr, LedState::Off);  // case matters
    EXPECT_EQ(d.rel, LedState::Off);  // shorter than the prefix
    EXPECT_EQ(d.trb, LedState::Off);
    EXPECT_EQ(d.pre, LedState::Off);  // a plain element below "led" is not a group
    EXPECT_EQ(d.eth, LedState::Flash);
    EXPECT_EQ(d.pzt, PiezoState::Chirp);

    // A led nested inside led is entered, and the piezo can be read there too.
    RemoteDisplay nested = RemoteDisplay::parse(
        Doc("<remote><led><led><PRE>abON</PRE><pzt>abON</pzt></led></led></remote>").root());
    EXPECT_EQ(nested.pre, LedState::On);
    EXPECT_EQ(nested.pzt, PiezoState::On);
    // Piezo and LED words are separate sets: FLASH is not a piezo state and CHIRP is not an LED
    // state, so both read Off.
    RemoteDisplay piezo =
        RemoteDisplay::parse(Doc("<remote><pzt>xxFLASH</pzt><SIL>xxCHIRP</SIL></remote>").root());
    EXPECT_EQ(piezo.pzt, PiezoState::Off);
    EXPECT_EQ(piezo.sil, LedState::Off);
}

}  // namespace
}  // namespace Telvar::Panel::Network
