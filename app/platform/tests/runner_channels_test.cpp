/*
 * Checks the helpers that sit between the app and its host, and the answers of the desktop host
 * itself. A scripted host plays three channels at once and can be told to answer, to give no
 * answer or to throw. The helpers turn each of these into a plain result and, in some cases, a log
 * line, so the tests compare the collected lines as well as the results.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/log/logging.hpp"
#include "app/platform/runner_channels.hpp"

namespace orvel::platform {
namespace {

struct ScriptedHost : SessionChannel, AppChannel, PermissionsChannel {
  std::optional<VoiceDsp> dsp;
  // Makes the methods that call check() throw; the others answer as before.
  bool fail = false;
  std::string maker;
  // Shared by the microphone and camera answers; empty stands for a host that gave none.
  std::optional<bool> allowed;

  void check() const {
    if (fail) throw std::runtime_error("no host");
  }
  void flash() override {}
  void quitting() override {}
  void overlay(std::optional<OverlayIcon>) override {}
  std::optional<VoiceDsp> voiceDsp() override {
    check();
    return dsp;
  }
  std::optional<bool> allowForeground(std::int64_t) override { return std::nullopt; }
  void moveToBack() override { check(); }
  std::string deviceMaker() override {
    check();
    return maker;
  }
  std::string installApk(const std::string&) override { return "started"; }
  std::optional<bool> microphone(bool) override {
    check();
    return allowed;
  }
  std::optional<bool> camera() override {
    check();
    return allowed;
  }
};

class Lines {
 public:
  Lines() {
    // The callback holds `this`, so the object must stay where it is until the destructor
    // unsubscribes.
    id_ = log::subscribeRecords([this](const log::LogRecord& r) {
      seen.push_back(std::string(log::levelName(r.level)) + " " + r.logger + ": " + r.message);
    });
  }
  ~Lines() { log::unsubscribeRecords(id_); }
  std::vector<std::string> seen;

 private:
  int id_;
};

TEST(RunnerChannels, VoiceDspReportIsLoggedOnlyWhenThereIsOne) {
  ScriptedHost host;
  Lines lines;
  host.dsp = VoiceDsp{true, 3};
  logVoiceDsp(&host);
  host.dsp = VoiceDsp{false, 0};
  logVoiceDsp(&host);
  // From here on nothing is logged: not for a missing report, a throwing host or a null host. Five
  // calls therefore leave two lines.
  host.dsp.reset();
  logVoiceDsp(&host);
  host.fail = true;
  logVoiceDsp(&host);
  logVoiceDsp(nullptr);
  EXPECT_EQ(lines.seen, (std::vector<std::string>{
                            "INFO voice: Windows voice capture DSP blocked (refused 3x)",
                            "WARNING voice: Windows voice capture DSP not blocked: calls record at 16 kHz"}));
  EXPECT_EQ(VoiceDsp({true, 3}).toJson(), "{\"blocked\": true, \"refusals\": 3}");
}

TEST(RunnerChannels, PermissionsHeadsetAndBackNeverThrow) {
  ScriptedHost host;
  Lines lines;
  EXPECT_TRUE(askMicPermission(host)) << "no answer counts as allowed";
  host.allowed = false;
  // A clear "no" is passed on and logged, unlike the missing answer above, which leaves no line.
  EXPECT_FALSE(askMicPermission(host, true));
  EXPECT_FALSE(askCameraPermission(host));
  host.fail = true;
  // A host that throws also counts as allowed, but this time with a warning.
  EXPECT_TRUE(askMicPermission(host));
  EXPECT_FALSE(runsOnMetaHeadset(host));
  moveAppToBack(host);
  host.fail = false;
  // The maker is compared without regard to case but as a whole: "OCULUS" and "Meta" match, "meta
  // platforms" does not.
  for (const auto& [maker, headset] : std::vector<std::pair<std::string, bool>>{
           {"OCULUS", true}, {"Meta", true}, {"meta platforms", false}, {"", false}}) {
    host.maker = maker;
    EXPECT_EQ(runsOnMetaHeadset(host), headset) << maker;
  }
  // Lines come in call order. A failure is logged by the type of the exception, so the text "no
  // host" does not appear.
  EXPECT_EQ(lines.seen, (std::vector<std::string>{
                            "INFO permissions: microphone permission refused",
                            "INFO permissions: camera permission refused",
                            "WARNING permissions: microphone permission not asked: runtime_error",
                            "WARNING main: device maker not read: runtime_error",
                            "WARNING back: not moved to the background: runtime_error"}));
}

TEST(RunnerChannels, TheDesktopHostAnswersPhoneCallsNeutrally) {
  DesktopHost host;
  int flashes = 0;
  host.onFlash = [&] { ++flashes; };
  host.flash();
  EXPECT_EQ(flashes, 1);
  EXPECT_EQ(host.voiceDsp(), std::nullopt);
  EXPECT_EQ(host.allowForeground(42), true);
  EXPECT_FALSE(runsOnMetaHeadset(host));
  EXPECT_TRUE(askMicPermission(host, true));
  // The scripted host answers "started" for an install under way; the desktop host must answer
  // something else.
  EXPECT_NE(host.installApk("/tmp/x.apk"), "started");
}

}  // namespace
}  // namespace orvel::platform
