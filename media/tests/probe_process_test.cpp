// `orvel-stream probe` as the app runs it: one line on standard output, the log on standard
// error, and the x264 library found (or not) beside the executable.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ProbeRun {
  // Stays -1 when the shell behind std::system did not exit normally, so it can't be mistaken for
  // an exit code.
  int status = -1;
  std::string out;
  std::string err;
};

// A file that can't be opened reads as an empty string, so lost output shows up as a failed
// comparison rather than an exception.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProbeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("orvel-probe-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `binary probe` with `environment` (shell assignments) before it.
  ProbeRun probe(const fs::path& binary, const std::string& environment = "") {
    const fs::path out = dir_ / "out.txt";
    const fs::path err = dir_ / "err.txt";
    // The variable is unset first so that one set in the tester's own shell can't change the
    // result; env applies `environment` after that, so a test can still set it again.
    const std::string command = "env -u ORVEL_VIEWER_NO_AV1 " + environment + " '" +
                                binary.string() + "' probe </dev/null >'" + out.string() + "' 2>'" +
                                err.string() + "'";
    ProbeRun run;
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not the exit code, which has to be unpacked from it.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
  }

  // A copy of the helper in a folder of its own, with `library` beside it under the
  // library's file name when given.
  fs::path alone(const fs::path& library = {}) {
    const fs::path folder = dir_ / "bin";
    fs::create_directories(folder);
    // copy_file throws when the target exists, so this can be called once per test; TearDown
    // clears the folder for the next one.
    fs::copy_file(ORVEL_STREAM_BINARY, folder / "orvel-stream");
    if (!library.empty()) fs::copy_file(library, folder / "liborvel-x264.so");
    return folder / "orvel-stream";
  }

  fs::path dir_;
};

TEST_F(ProbeProcess, OneLineWithX264BesideTheHelper) {
  const ProbeRun run = probe(ORVEL_STREAM_BINARY);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"encoders\":[\"h264\"],\"decoders\":[\"h264\",\"av1\"],\"x264\":true}\n");
  // The warning is expected just on machines without a graphics device node; elsewhere standard
  // error is left unchecked.
  if (!fs::exists("/dev/dri")) {
    EXPECT_NE(run.err.find("WARN orvel_stream::probe: no Media Foundation encoders; H.264 on the "
                           "CPU only error="),
              std::string::npos)
        << run.err;
  }
}

TEST_F(ProbeProcess, WithoutTheLibraryTheKeyIsAbsentAndNothingIsSaid) {
  const ProbeRun run = probe(alone());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"encoders\":[\"h264\"],\"decoders\":[\"h264\",\"av1\"]}\n");
  // A missing library is an ordinary case and must leave no trace in the log, unlike the wrong
  // build in the next test.
  EXPECT_EQ(run.err.find("x264"), std::string::npos) << run.err;
}

TEST_F(ProbeProcess, ALibraryOfAnotherBuildIsRefusedWithAReason) {
  const ProbeRun run = probe(alone(ORVEL_FAKE_X264_BUILD164));
  EXPECT_EQ(run.out, "{\"encoders\":[\"h264\"],\"decoders\":[\"h264\",\"av1\"]}\n");
  EXPECT_NE(run.err.find("x264 not available"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("is x264 build 164, this helper wants 165"), std::string::npos) << run.err;
}

TEST_F(ProbeProcess, Av1SwitchedOffEvenWhenEmpty) {
  // Nothing after the equals sign sets the variable to an empty string: being set at all is what
  // switches AV1 off.
  const ProbeRun run = probe(ORVEL_STREAM_BINARY, "ORVEL_VIEWER_NO_AV1=");
  EXPECT_EQ(run.out, "{\"encoders\":[\"h264\"],\"decoders\":[\"h264\"],\"x264\":true}\n");
  EXPECT_NE(run.err.find("AV1 failed in an earlier viewer; this one takes H.264 only"),
            std::string::npos)
      << run.err;
}

}  // namespace
