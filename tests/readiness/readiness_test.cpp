// The readiness checks: which checks appear, in which order, with which state,
// for each DJ software and each state of the machine.
#include "readiness/readiness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge::readiness {
namespace {

const CableTool kLoop = CableToolFor(Platform::Windows);

Inputs base(std::string adapter, std::string software) {
  Inputs in;
  in.tool = kLoop;
  in.adapter = std::move(adapter);
  in.software = std::move(software);
  in.port = "Bellwick";
  in.outputs = {"Microsoft GS Wavetable Synth", "Bellwick Loopback"};
  return in;
}

std::string shape(const std::vector<Check>& checks) {
  std::string s;
  for (const auto& c : checks) {
    if (!s.empty()) s += " ";
    s += c.ID + "=" + c.State;
  }
  return s;
}

struct Case {
  std::string name;
  Inputs in;
  std::string want;
};

TEST(Readiness, ChecksPerSoftwareAndState) {
  std::vector<Case> cases;
  cases.push_back({"virtualdj has none", base("virtualdj", ""), ""});
  cases.push_back({"simulator has none", base("mock", ""), ""});
  {
    Inputs in = base("mixxx", "Mixxx");
    in.mappingNeeded = true;
    cases.push_back({"mixxx without mapping", in, "midi-available=ok virtual-cable=ok port=ok mapping=fail"});
    in.mappingInstalled = true;
    cases.push_back({"mixxx with mapping", in,
                     "midi-available=ok virtual-cable=ok port=ok mapping=ok software-restart=warn"});
  }
  {
    Inputs in = base("midi", "djay Pro");
    in.mappingNeeded = true;
    in.mappingInstalled = true;
    in.playlistNeeded = true;
    in.playlistName = "Bellwick";
    in.playlistFound = true;
    cases.push_back({"djay ready", in,
                     "midi-available=ok virtual-cable=ok port=ok mapping=ok playlist=ok software-restart=warn"});
    in.playlistFound = false;
    cases.push_back({"djay without playlist", in,
                     "midi-available=ok virtual-cable=ok port=ok mapping=ok playlist=warn software-restart=warn"});
  }
  cases.push_back({"serato", base("midi", "Serato"), "midi-available=ok virtual-cable=ok port=ok software-restart=warn"});
  {
    Inputs in = base("midi", "");
    in.midiError = "midi: the sequencer cannot be opened";
    cases.push_back({"midi error", in, "midi-available=fail"});
  }
  {
    Inputs in = base("midi", "Traktor");
    in.outputs = {" microsoft gs wavetable synth "};
    cases.push_back({"only the synth", in, "midi-available=ok virtual-cable=fail"});
    in.outputs = {};
    cases.push_back({"no ports", in, "midi-available=ok virtual-cable=fail"});
  }
  {
    Inputs in = base("midi", "rekordbox");
    in.port = "  ";
    cases.push_back({"no port chosen", in, "midi-available=ok virtual-cable=ok port=warn"});
    in.port = "Elsewhere";
    cases.push_back({"unknown port", in, "midi-available=ok virtual-cable=ok port=fail"});
    in.port = "bellwick";
    cases.push_back({"contained, any case", in, "midi-available=ok virtual-cable=ok port=ok software-restart=warn"});
    in.port = "Microsoft GS";
    cases.push_back({"the synth still counts as a port", in,
                     "midi-available=ok virtual-cable=ok port=ok software-restart=warn"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(shape(Evaluate(c.in)), c.want) << c.name;
  }
}

TEST(Readiness, TextsOfFailingChecks) {
  Inputs in = base("midi", "Serato");
  in.port = "Nope";
  auto checks = Evaluate(in);
  ASSERT_EQ(checks.size(), 3u);
  const Check& port = checks[2];
  EXPECT_EQ(port.Label, "Port \xE2\x80\x9CNope\xE2\x80\x9D found");
  EXPECT_EQ(port.Detail, "That port does not exist. Available: Bellwick Loopback.");  // the synth is left out
  EXPECT_EQ(port.Fix,
            "Create a port named \xE2\x80\x9CNope\xE2\x80\x9D in loopMIDI, or change the name above to one that exists.");
  EXPECT_EQ(port.Link, kLoop.Link);

  in.outputs = {"Microsoft GS Wavetable Synth"};
  in.software.clear();
  checks = Evaluate(in);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1].Label, "loopMIDI running");
  EXPECT_EQ(checks[1].Detail, "No MIDI ports were found, so there is nothing connecting Bellwick to your DJ software.");
  EXPECT_EQ(checks[1].Fix, kLoop.Fix);
  EXPECT_EQ(checks[1].Link.rfind("https://", 0), 0u);

  in = base("mixxx", "Mixxx");
  in.mappingNeeded = true;
  checks = Evaluate(in);
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[3].Label, "Mixxx mapping installed");
  EXPECT_EQ(checks[3].Detail, "Mixxx does not know what Bellwick's buttons mean yet.");
  EXPECT_EQ(checks[3].Fix, "Click Install mapping, then quit and reopen Mixxx.");
  EXPECT_EQ(checks[3].Action, "install-mapping");

  in = base("midi", "djay Pro");
  in.playlistNeeded = true;
  in.playlistName = "Bellwick";
  checks = Evaluate(in);
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[3].Label, "Playlist \xE2\x80\x9C" "Bellwick\xE2\x80\x9D in djay Pro");
  EXPECT_EQ(checks[3].Detail, "Without it Bellwick can start and stop djay Pro, but cannot load a chosen track.");
  EXPECT_EQ(checks[4].Label, "djay Pro can see the port");
  EXPECT_EQ(checks[4].Fix,
            "If Bellwick's buttons do nothing, quit djay Pro and open it again. It only looks for MIDI ports when it "
            "starts, so a port created afterwards is invisible to it.");

  in = base("midi", "");
  in.midiError = "midi: no sequencer";
  checks = Evaluate(in);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Detail, "midi: no sequencer");
  EXPECT_EQ(checks[0].Fix, "This copy of the Bridge cannot use MIDI. Download the version built for your computer.");
}

TEST(Readiness, CableAdvicePerSystem) {
  EXPECT_EQ(CableToolFor(Platform::Windows).Name, "loopMIDI");
  EXPECT_EQ(CableToolFor(Platform::MacOS).Name, "IAC Driver");
  EXPECT_TRUE(CableToolFor(Platform::MacOS).Link.empty());
  const CableTool linux = CableToolFor(Platform::Linux);
  EXPECT_NE(linux.Fix.find("snd-virmidi"), std::string::npos);
  EXPECT_NE(linux.Fix.find("sequencer client"), std::string::npos);
  const CableTool cables = CableToolFor(Platform::Linux, "/tmp/cables");
  EXPECT_NE(cables.Fix.find("BELLWICK_MIDI_CABLES"), std::string::npos);
  EXPECT_NE(cables.Fix.find("/tmp/cables"), std::string::npos);
}

TEST(Readiness, JsonLeavesEmptyMembersOut) {
  EXPECT_TRUE(ToJson(std::vector<Check>{}).is_null());
  const util::Json j = ToJson(Check{"port", "MIDI port chosen", "ok", "", "", "", ""});
  EXPECT_EQ(j.dump(), R"({"id":"port","label":"MIDI port chosen","state":"ok"})");
}

}  // namespace
}  // namespace bridge::readiness
