// The unpack, the journaled swap with its rollback, and the start-up clean-up, on real folders.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>
#include <cstring>
#include <future>

#include "app/platform/fake_clock.hpp"
#include "app/testing/log_tap.hpp"
#include "app/testing/run_task.hpp"
#include "app/update/swap_journal.hpp"
#include "app/update/tests/update_fixtures.hpp"
#include "app/update/update_exception.hpp"
#include "app/update/updater.hpp"
#include "app/update/zip_unpack.hpp"

namespace orvel::update {
namespace {

using namespace testing;
using orvel::testing::LogTap;

class UpdateFilesTest : public ::testing::Test {
 protected:
  UpdateFilesTest() {
    orvel::testing::app();
    root_ = fs::path(tmp_.path().toStdString());
    install_ = root_ / "orvel";
    fs::create_directories(install_);
  }

  std::unique_ptr<Updater> updater() {
    return std::make_unique<Updater>(http_, clock_, install_, "Orvel", nullptr, 1);
  }

  // Version 1 installed, version 2 unpacked in the staging folder; the unpacked tree.
  fs::path stage() {
    writeTree(install_, versionOne());
    const fs::path unpacked = install_ / ".update" / "2.0.0";
    writeTree(unpacked, versionTwo());
    return unpacked;
  }

  // Runs the clean-up; whether it asked for a restart.
  bool cleanup(Updater& u) {
    int restarts = 0;
    orvel::testing::run(u.cleanup(install_, [&restarts]() -> QCoro::Task<> {
      ++restarts;
      co_return;
    }));
    EXPECT_LE(restarts, 1);
    return restarts == 1;
  }

  QTemporaryDir tmp_;
  fs::path root_, install_;
  QNetworkAccessManager http_;
  platform::FakeClock clock_;
};

TEST_F(UpdateFilesTest, NamesThatLeaveTheTargetAreRefusedBeforeAnythingIsWritten) {
  const fs::path target = install_ / ".update" / "1.2.3";
  for (const std::string bad : {"../x", "..\\x", "/abs", "\\abs", "C:x", "c:/x", "a/../../x",
                                "a\\..\\..\\x", "a/../b", "a/.."}) {
    writeTree(target, {{"keep.txt", "an earlier unpack"}});
    const fs::path archive = root_ / "bad.zip";
    writeZip(archive, {{"good.txt", "good"}, {bad, "bad"}});
    try {
      unpackInto(archive, target);
      ADD_FAILURE() << bad << " was unpacked";
    } catch (const UpdateException& e) {
      EXPECT_EQ(e.message(), "The update file is not safe to unpack.") << bad;
    }
    EXPECT_EQ(treeOf(target), (std::map<std::string, std::string>{{"keep.txt", "an earlier unpack"}}))
        << bad;
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists("/abs"));
  }
  for (const std::string good : {"a/b", "./a", "a..b/c", "x\\y"}) EXPECT_TRUE(safeEntryName(good, target)) << good;
}

// Modes are masked to 0755 or 0644 by the execute bit, the umask still applying: nothing comes
// out writable for others, set-id or sticky.
TEST_F(UpdateFilesTest, UnpackMasksModesAndTurnsBackslashesIntoFolders) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const auto expect = [mask](unsigned mode) { return static_cast<fs::perms>(mode & ~mask); };
  const std::vector<std::pair<unsigned, unsigned>> modes{
      {0755, 0755}, {0644, 0644}, {0777, 0755}, {0666, 0644}, {04755, 0755},
      {06777, 0755}, {01777, 0755}, {0600, 0644}, {0100, 0755}, {0, 0644}};
  std::vector<ZipEntry> entries{{"lib/", "", 0755}, {"lib\\liborvel-x264.so", "lib", 0644},
                                {"empty", "", 0600}};
  for (const auto& [given, _] : modes)
    entries.push_back({"m" + std::to_string(given), "mode " + std::to_string(given), given});
  const fs::path archive = install_ / ".update" / "2.0.0.zip";
  fs::create_directories(archive.parent_path());
  writeZip(archive, entries);
  auto u = updater();
  const fs::path tree = orvel::testing::run(u->unpack(archive, install_ / ".update"));
  EXPECT_EQ(tree, install_ / ".update" / "2.0.0");
  for (const auto& [given, masked] : modes) {
    const fs::path file = tree / ("m" + std::to_string(given));
    EXPECT_EQ(fs::status(file).permissions(), expect(masked)) << std::oct << given;
    EXPECT_EQ(readFile(file), "mode " + std::to_string(given));
  }
  EXPECT_EQ(readFile(tree / "lib" / "liborvel-x264.so"), "lib");
  EXPECT_EQ(fs::file_size(tree / "empty"), 0u);

  writeFile(root_ / "junk.zip", "this is no archive");
  try {
    orvel::testing::run(u->unpack(root_ / "junk.zip", install_ / ".update"));
    ADD_FAILURE() << "a broken archive unpacked";
  } catch (const UpdateException& e) {
    EXPECT_EQ(e.message(), "The download was damaged. Try again later.");
  }
}

// A link (or any other special file) in the archive is refused before anything is written.
TEST_F(UpdateFilesTest, LinkEntriesAreRefused) {
  const fs::path target = install_ / ".update" / "2.0.0";
  for (const unsigned type : {0120000u, 0010000u, 0020000u, 0140000u}) {
    writeTree(target, {{"keep.txt", "an earlier unpack"}});
    const fs::path archive = root_ / "link.zip";
    writeZip(archive, {{"notes.txt", "text"}, {"Orvel", "/bin/sh", 0777, type}});
    try {
      unpackInto(archive, target);
      ADD_FAILURE() << std::oct << type << " was unpacked";
    } catch (const UpdateException& e) {
      EXPECT_EQ(e.message(), "The update file is not safe to unpack.");
    }
    EXPECT_EQ(treeOf(target), (std::map<std::string, std::string>{{"keep.txt", "an earlier unpack"}}));
  }
}

// An archive that would unpack past its limit stops with the damaged text and leaves nothing:
// sizes it declares are checked before anything is written, and an entry that runs past its
// declared size is stopped there.
TEST_F(UpdateFilesTest, AZipBombStopsWithTheDamagedText) {
  LogTap log;
  const fs::path target = install_ / ".update" / "2.0.0";
  const fs::path bomb = root_ / "bomb.zip";
  writeZip(bomb, {{"Orvel", native("runner")}, {"zeros", std::string(24u << 20, '\0')}});
  ASSERT_LT(fs::file_size(bomb), 200u << 10);
  EXPECT_EQ(unpackLimit(bomb, target), fs::file_size(bomb) * kUnpackRatio + kUnpackSlack);
  try {
    unpackInto(bomb, target);
    ADD_FAILURE() << "the bomb went off";
  } catch (const UpdateException& e) {
    EXPECT_EQ(e.message(), "The download was damaged. Try again later.");
  }
  EXPECT_FALSE(fs::exists(target / "zeros"));
  EXPECT_TRUE(log.hasPart("WARNING update: unpack refused: the archive unpacks to more than "));

  // The same entry declaring 1000 bytes: it is cut off there and the half-written tree goes.
  std::string bytes = readFile(bomb);
  const auto declare = [&bytes](std::size_t header, std::size_t offset) {
    for (std::size_t at = bytes.find(std::string("PK") + char(header >> 8) + char(header & 0xff));
         at != std::string::npos;
         at = bytes.find(std::string("PK") + char(header >> 8) + char(header & 0xff), at + 4)) {
      std::uint32_t size;
      std::memcpy(&size, &bytes[at + offset], 4);
      if (size != 24u << 20) continue;
      size = 1000;
      std::memcpy(&bytes[at + offset], &size, 4);
    }
  };
  declare(0x0304, 22);  // local header
  declare(0x0102, 24);  // central directory
  writeFile(bomb, bytes);
  try {
    unpackInto(bomb, target, 64u << 20);
    ADD_FAILURE() << "the lying entry went through";
  } catch (const UpdateException& e) {
    EXPECT_EQ(e.message(), "The download was damaged. Try again later.");
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(log.has("WARNING update: unpack stopped: zeros unpacks past the 1000 bytes it declares"));
  // A limit below what the archive declares stops it before the first byte.
  writeZip(bomb, {{"a", std::string(3000, 'a')}, {"b", std::string(3000, 'b')}});
  EXPECT_THROW(unpackInto(bomb, target, 5999), UpdateException);
  EXPECT_FALSE(fs::exists(target));
  unpackInto(bomb, target, 6000);
  EXPECT_EQ(fs::file_size(target / "b"), 3000u);
}

TEST_F(UpdateFilesTest, SwapKeepsOldCopiesAndTheNextStartRemovesThem) {
  const fs::path unpacked = stage();
  auto u = updater();
  u->swap(unpacked);
  auto installed = treeOf(install_);
  for (const auto& [rel, bytes] : versionTwo()) EXPECT_EQ(installed[rel], bytes) << rel;
  EXPECT_EQ(installed["Orvel.old"], versionOne().at("Orvel"));
  EXPECT_EQ(installed["liborvel_app_native.so.old"], versionOne().at("liborvel_app_native.so"));
  EXPECT_FALSE(installed.contains("notes.txt.old"));  // unchanged, never moved
  EXPECT_FALSE(installed.contains("data/sounds/new/cue.wav.old"));

  const auto journal =
      SwapJournal::parse(readFile(install_ / ".update" / "swap.json"), install_);
  EXPECT_TRUE(journal.done);
  EXPECT_FALSE(journal.restart);
  EXPECT_EQ(journal.staged, ".update/2.0.0");
  std::vector<std::string> rels;
  for (const auto& e : journal.files) {
    rels.push_back(e.rel);
    EXPECT_TRUE(e.moved);
    EXPECT_EQ(e.old, e.rel != "data/sounds/new/cue.wav");
  }
  EXPECT_EQ(rels, (std::vector<std::string>{"Orvel", "data/sounds/new/cue.wav",
                                            "liborvel_app_native.so", "orvel-stream"}));

  EXPECT_FALSE(cleanup(*u));
  EXPECT_EQ(treeOf(install_), versionTwo());
  EXPECT_FALSE(fs::exists(install_ / ".update"));
}

TEST_F(UpdateFilesTest, AnUpdateWithoutTheRunnerOrWithNothingNewChangesNothing) {
  writeTree(install_, versionOne());
  auto noRunner = versionTwo();
  noRunner.erase("Orvel");
  writeTree(install_ / ".update" / "2.0.0", noRunner);
  auto u = updater();
  try {
    u->swap(install_ / ".update" / "2.0.0");
    ADD_FAILURE() << "swapped without a runner";
  } catch (const UpdateException& e) {
    EXPECT_EQ(e.message(), "The update file is not a Orvel build.");
  }
  EXPECT_EQ(treeOf(install_), versionOne());
  EXPECT_FALSE(fs::exists(install_ / ".update" / "swap.json"));

  writeTree(install_ / ".update" / "1.0.0", versionOne());
  u->swap(install_ / ".update" / "1.0.0");
  const auto journal = SwapJournal::parse(readFile(install_ / ".update" / "swap.json"), install_);
  EXPECT_TRUE(journal.done);
  EXPECT_TRUE(journal.files.empty());
}

// Each tree has one binary that could not start here: the swap refuses before touching anything.
TEST_F(UpdateFilesTest, AnUpdateWhoseProgramsCouldNotStartHereIsRefused) {
  std::string otherMachine = native("runner 2");
  otherMachine[18] = static_cast<char>(otherMachine[18] + 1);  // e_machine
  std::string relocatable = native("runner 2");
  relocatable[16] = 1;  // e_type: ET_REL
  struct Case {
    const char* what;
    std::string rel;
    std::function<void(const fs::path&)> spoil;
    std::string logged;
  };
  const auto bytes = [](std::string b) { return [b](const fs::path& f) { writeFile(f, b); }; };
  const auto mode = [](unsigned m) {
    return [m](const fs::path& f) { fs::permissions(f, fs::perms(m), fs::perm_options::replace); };
  };
  const std::vector<Case> cases{
      {"runner without its execute bit", "Orvel", mode(0644), "Orvel is not executable"},
      {"helper without its execute bit", "orvel-stream", mode(0644), "orvel-stream is not executable"},
      {"runner that is a script", "Orvel", bytes("#!/bin/sh\necho hi\n"), "Orvel is not a program"},
      {"runner for another machine", "Orvel", bytes(otherMachine), "Orvel is built for another machine"},
      {"runner that is no program", "Orvel", bytes(relocatable), "Orvel is not a program"},
      {"library that is text", "liborvel_app_native.so", bytes("native 2"),
       "liborvel_app_native.so is not a program"},
      {"runner as a link", "Orvel",
       [](const fs::path& f) {
         fs::rename(f, f.parent_path() / "real-runner");
         fs::create_symlink("real-runner", f);
       },
       "Orvel is not a regular file"},
      {"runner as a folder", "Orvel",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directories(f);
       },
       "Orvel is not a regular file"},
      {"no runner", "Orvel", [](const fs::path& f) { fs::remove(f); }, "Orvel is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogTap log;
    fs::remove_all(install_);
    const fs::path unpacked = stage();
    if (fs::exists(unpacked / c.rel)) fs::permissions(unpacked / c.rel, fs::perms(0755), fs::perm_options::replace);
    c.spoil(unpacked / c.rel);
    try {
      updater()->swap(unpacked);
      ADD_FAILURE() << "swapped";
    } catch (const UpdateException& e) {
      EXPECT_EQ(e.message(), "The update file is not a Orvel build.");
    }
    EXPECT_TRUE(log.has("WARNING update: update refused: " + c.logged));
    EXPECT_EQ(treeOf(install_), versionOne());
    EXPECT_FALSE(fs::exists(install_ / ".update" / "swap.json"));
  }
}

// Whole archives through the install's worker: modes come from the entries, so an archive without
// mode bits or with a link for its runner never replaces a runnable version.
TEST_F(UpdateFilesTest, ArchivesWithoutModesOrWithALinkedRunnerLeaveTheInstallAsItWas) {
  struct Case {
    const char* what;
    std::function<std::vector<ZipEntry>()> entries;
    std::optional<std::string> failure;
  };
  const auto withModes = [](unsigned programs, unsigned others) {
    return [=] {
      auto entries = entriesOf(versionTwo());
      for (auto& e : entries) e.mode = isNative(e.bytes) ? programs : others;
      return entries;
    };
  };
  const std::vector<Case> cases{
      {"no mode bits", withModes(0, 0), "The update file is not a Orvel build."},
      {"runner as a link",
       [] {
         auto entries = entriesOf(versionTwo());
         for (auto& e : entries)
           if (e.name == "Orvel") e = {"Orvel", "orvel-stream", 0777, 0120000};
         return entries;
       },
       "The update file is not safe to unpack."},
      {"0777 and 0666 entries", withModes(0777, 0666), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(install_);
    writeTree(install_, versionOne());
    const fs::path archive = install_ / ".update" / "2.0.0.zip";
    fs::create_directories(archive.parent_path());
    writeZip(archive, c.entries());
    auto u = updater();
    std::vector<double> progress;
    try {
      orvel::testing::run(u->unpackAndSwap(archive, [&](double f) { progress.push_back(f); }));
      EXPECT_FALSE(c.failure);
    } catch (const UpdateException& e) {
      EXPECT_EQ(e.message(), c.failure.value_or("(none)"));
    }
    if (c.failure) {
      EXPECT_EQ(treeOf(install_), versionOne());
      continue;
    }
    for (const auto& [rel, bytes] : versionTwo()) {
      EXPECT_EQ(readFile(install_ / rel), bytes) << rel;
      EXPECT_EQ(fs::status(install_ / rel).permissions() &
                    (fs::perms::group_write | fs::perms::others_write),
                fs::perms::none)
          << rel;
    }
    EXPECT_NE(fs::status(install_ / "Orvel").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(install_ / "notes.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
    // The swap reported its way on the event loop: in order, within the bar.
    ASSERT_GT(progress.size(), 3u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.front(), 0.0);
    EXPECT_LE(progress.back(), 1.0);
  }
}

// A restart asked for while the worker swaps (a call's restart, say) starts the new process only
// once the swap is done.
TEST_F(UpdateFilesTest, ARestartWaitsForTheSwapOnTheWorker) {
  writeTree(install_, versionOne());
  const fs::path archive = install_ / ".update" / "2.0.0.zip";
  fs::create_directories(archive.parent_path());
  writeZip(archive, entriesOf(versionTwo()));
  auto u = updater();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  u->sync = [gate](const fs::path& p) {
    gate.wait();
    syncToDisk(p);
  };
  std::optional<bool> doneAtStart;
  u->startDetached = [&](const fs::path&, const QProcessEnvironment&, const fs::path&) {
    doneAtStart = SwapJournal::parse(readFile(install_ / ".update" / "swap.json"), install_).done;
  };
  auto swapping = u->unpackAndSwap(archive, nullptr);
  auto restarting = u->restart();
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(doneAtStart) << "started while the swap was held";
  release.set_value();
  orvel::testing::run(std::move(swapping));
  orvel::testing::run(std::move(restarting));
  EXPECT_EQ(doneAtStart, true);
}

// Power cuts: every staged file the journal will name, and its folders, reach the disk before the
// journal does; after each rename, its folders do before the journal moves on.
TEST_F(UpdateFilesTest, StagedFilesAndFoldersAreOnTheDiskBeforeTheJournalNamesThem) {
  const fs::path unpacked = stage();
  auto u = updater();
  std::vector<std::string> steps;
  const auto rel = [this](const fs::path& p) {
    return p.lexically_normal().lexically_relative(install_).generic_string();
  };
  u->sync = [&](const fs::path& p) {
    steps.push_back("sync " + rel(p));
    syncToDisk(p);
  };
  u->rename = [&](const fs::path& from, const fs::path& to) {
    steps.push_back("rename " + rel(from) + " " + rel(to));
    renameEntity(from, to);
  };
  u->swap(unpacked);
  const auto at = [&steps](const std::string& step) {
    return std::find(steps.begin(), steps.end(), step) - steps.begin();
  };
  const auto firstJournal = at("rename .update/swap.json.tmp .update/swap.json");
  ASSERT_LT(firstJournal, static_cast<long>(steps.size()));
  for (const std::string staged :
       {".update/2.0.0/Orvel", ".update/2.0.0/data/sounds/new/cue.wav", ".update/2.0.0/data/sounds/new",
        ".update/2.0.0/data/sounds", ".update/2.0.0/data", ".update/2.0.0", ".update", "."})
    EXPECT_LT(at("sync " + staged), firstJournal) << staged;
  EXPECT_EQ(at("sync .update/2.0.0/notes.txt"), static_cast<long>(steps.size()))
      << "unchanged files are not staged";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].rfind("rename .update/2.0.0/", 0) != 0) continue;
    const std::string target = steps[i].substr(steps[i].rfind(' ') + 1);
    const std::string folder = fs::path(target).parent_path().empty()
                                   ? "."
                                   : fs::path(target).parent_path().generic_string();
    const auto next = std::find(steps.begin() + static_cast<long>(i), steps.end(),
                                "rename .update/swap.json.tmp .update/swap.json");
    EXPECT_NE(std::find(steps.begin() + static_cast<long>(i), next, "sync " + folder), next)
        << steps[i];
  }
}

// A swap has 1 journal rename, then per file the old file's second name (when there is one), the
// rename of the new file and 1 journal rename, then 1. The runner is there after every step, on
// the way forward and on the way back.
TEST_F(UpdateFilesTest, AFailedRenameAtAnyStepRollsBackToTheWholeOldVersion) {
  for (int failAt = 1;; ++failAt) {
    fs::remove_all(install_);
    const fs::path unpacked = stage();
    auto u = updater();
    int calls = 0;
    const auto step = [&calls, failAt, this](const fs::path& from, const fs::path& to, auto op) {
      if (++calls == failAt)
        throw fs::filesystem_error("locked", from, std::make_error_code(std::errc::device_or_resource_busy));
      op(from, to);
      EXPECT_TRUE(fs::is_regular_file(install_ / "Orvel")) << "step " << calls << " of " << failAt;
    };
    u->rename = [step](const fs::path& from, const fs::path& to) { step(from, to, renameEntity); };
    u->duplicate = [step](const fs::path& from, const fs::path& to) {
      step(from, to, duplicateEntity);
    };
    try {
      u->swap(unpacked);
    } catch (const UpdateException& e) {
      EXPECT_EQ(e.message(), "Could not replace the installed files.");
      EXPECT_EQ(treeOf(install_), versionOne()) << "failing rename " << failAt;
      EXPECT_EQ(treeOf(unpacked), versionTwo()) << "failing rename " << failAt;
      EXPECT_FALSE(fs::exists(install_ / ".update" / "swap.json")) << failAt;
      EXPECT_FALSE(fs::exists(install_ / "data" / "sounds")) << failAt;
      continue;
    }
    EXPECT_EQ(failAt, 14);  // past the last rename: the swap went through
    break;
  }
}

TEST_F(UpdateFilesTest, AnIncompleteRollbackLeavesTheJournalAndTheNextStartCompletesTheSwap) {
  const fs::path unpacked = stage();
  auto u = updater();
  int calls = 0;
  u->rename = [&calls](const fs::path& from, const fs::path& to) {
    if (++calls >= 6) throw fs::filesystem_error("gone", from, std::make_error_code(std::errc::io_error));
    renameEntity(from, to);
  };
  EXPECT_THROW(u->swap(unpacked), UpdateException);
  EXPECT_TRUE(fs::exists(install_ / ".update" / "swap.json"));
  auto next = updater();
  EXPECT_TRUE(cleanup(*next));
  // The old copies wait for the new runner's own start.
  EXPECT_TRUE(fs::exists(install_ / "Orvel.old"));
  EXPECT_FALSE(cleanup(*updater()));
  EXPECT_EQ(treeOf(install_), versionTwo());
  EXPECT_FALSE(fs::exists(install_ / ".update"));
}

TEST_F(UpdateFilesTest, AJournalThatPointsOutsideTheInstallIsKeptUntouched) {
  // "orvel" beside "Orvel": names that differ only in case are different folders here.
  fs::create_directories(root_ / "Orvel");
  writeFile(root_ / "Orvel" / "x", "outside");
  writeTree(install_, versionOne());
  for (const std::string journal :
       {R"({"done":false,"restart":false,"staged":"../Orvel","files":[]})",
        R"({"done":false,"restart":false,"staged":".update/2","files":[{"rel":"../Orvel/x","old":true,"moved":false}]})",
        R"({"done":false,"restart":false,"staged":".update/2","files":[{"rel":"/etc/x","old":true,"moved":false}]})",
        R"({"done":false,"staged":".update/2","files":[{"rel":"a","old":"yes","moved":false}]})",
        R"([1,2])"}) {
    writeFile(install_ / ".update" / "swap.json", journal);
    writeFile(install_ / ".update" / "2" / "a", "new");
    auto u = updater();
    EXPECT_FALSE(cleanup(*u)) << journal;
    EXPECT_EQ(readFile(install_ / ".update" / "swap.json"), journal);
    EXPECT_EQ(readFile(root_ / "Orvel" / "x"), "outside");
    EXPECT_EQ(treeOf(install_), versionOne());
  }
  EXPECT_FALSE(insideFolder(install_, "../orvel"));
  EXPECT_FALSE(insideFolder(install_, "."));
  EXPECT_TRUE(insideFolder(install_, "a/../b"));
}

// The old file's second name: its bytes and mode, a link kept as a link, and a copy where no
// hard link can be made (another file system, when /dev/shm is one).
TEST_F(UpdateFilesTest, TheSecondNameOfAnOldFileKeepsItsBytesModeAndLinks) {
  writeFile(install_ / "Orvel", "runner 1");
  fs::permissions(install_ / "Orvel", static_cast<fs::perms>(0755), fs::perm_options::replace);
  fs::create_symlink("Orvel", install_ / "orvel-link");
  QTemporaryDir shm(QStringLiteral("/dev/shm/orvel-test-XXXXXX"));
  std::vector<std::pair<fs::path, fs::path>> cases{{install_ / "Orvel", install_ / "Orvel.old"}};
  if (shm.isValid())
    cases.push_back({install_ / "Orvel", fs::path(shm.path().toStdString()) / "Orvel"});
  for (const auto& [from, to] : cases) {
    duplicateEntity(from, to);
    EXPECT_EQ(readFile(to), "runner 1") << to;
    EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << to;
  }
  duplicateEntity(install_ / "orvel-link", install_ / "orvel-link.old");
  EXPECT_EQ(fs::read_symlink(install_ / "orvel-link.old"), "Orvel");
}

// A link inside the install that leads out of it (a folder, a folder the update would create
// files in, a file, the staging folder): the swap refuses before anything is written or moved.
TEST_F(UpdateFilesTest, LinksThatLeadOutOfTheInstallAreNeverWrittenThrough) {
  const fs::path elsewhere = root_ / "elsewhere";
  for (const std::string link : {"data", "data/sounds", "orvel-stream", ".update"}) {
    fs::remove_all(install_);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    writeTree(install_, versionOne());
    const fs::path at = install_ / link;
    const fs::path linked = elsewhere / "linked";
    if (fs::exists(at)) {
      fs::rename(at, linked);
    } else {
      fs::create_directories(linked);
    }
    fs::create_directories(at.parent_path());
    fs::create_symlink(linked, at);
    const fs::path unpacked = install_ / ".update" / "2.0.0";
    writeTree(unpacked, versionTwo());
    const auto installed = treeOf(install_);
    const auto outside = treeOf(elsewhere);

    auto u = updater();
    try {
      u->swap(unpacked);
      ADD_FAILURE() << "swapped through " << link;
    } catch (const UpdateException& e) {
      EXPECT_EQ(e.message(), "Could not replace the installed files.") << link;
    }
    EXPECT_EQ(treeOf(install_), installed) << link;
    EXPECT_EQ(treeOf(elsewhere), outside) << link;
    EXPECT_FALSE(fs::exists(install_ / ".update" / "swap.json")) << link;
  }
}

// The process that restarts keeps the old copies: should the new runner not start, the old one
// is still there. The restarted one (the new runner) removes them.
TEST_F(UpdateFilesTest, TheRestartMarkIsClearedBeforeTheRestartSoItRestartsOnce) {
  writeTree(install_, versionTwo());
  writeFile(install_ / "Orvel.old", "runner 1");
  writeFile(install_ / ".update" / "swap.json",
            R"({"done":true,"restart":true,"staged":".update/2.0.0","files":[{"rel":"Orvel","old":true,"moved":true}]})");
  auto u = updater();
  EXPECT_TRUE(cleanup(*u));
  EXPECT_EQ(readFile(install_ / "Orvel.old"), "runner 1");
  auto again = updater();
  EXPECT_FALSE(cleanup(*again));
  EXPECT_FALSE(fs::exists(install_ / "Orvel.old"));
  EXPECT_FALSE(fs::exists(install_ / ".update"));
  // Without a journal the staging folder simply goes; a missing install folder is left alone.
  writeFile(install_ / ".update" / "2.0.0.zip", "left over");
  EXPECT_FALSE(cleanup(*updater()));
  EXPECT_FALSE(fs::exists(install_ / ".update"));
}

// The child swaps and dies on its k-th step; every installed file, the runner above all, is still
// there as the old or the new one, so the app can start, and its clean-up always ends in a whole
// version and restarts exactly when it moved a file.
TEST_F(UpdateFilesTest, ACrashAtEveryRenameEndsInAWholeVersion) {
  bool finished = false;
  for (int k = 0; !finished && k < 40; ++k) {
    fs::remove_all(install_);
    const fs::path unpacked = stage();
    QProcess child;
    child.start(QStringLiteral(ORVEL_SWAP_CHILD),
                {QString::fromStdString(install_.string()), QString::fromStdString(unpacked.string()),
                 QString::number(k)});
    ASSERT_TRUE(child.waitForFinished(20000));
    ASSERT_TRUE(child.exitCode() == 7 || child.exitCode() == 0) << child.exitCode();
    finished = child.exitCode() == 0;

    const auto before = treeOf(install_);
    for (const auto& [rel, bytes] : versionOne()) {
      const auto found = before.find(rel);
      ASSERT_NE(found, before.end()) << rel << " missing after " << k << " steps";
      EXPECT_TRUE(found->second == bytes || found->second == versionTwo().at(rel))
          << rel << " after " << k << " steps: " << found->second;
    }
    auto u = updater();
    const bool restarted = cleanup(*u);
    if (restarted) {
      // The restarted process is the new runner: its clean-up finds nothing more to move.
      EXPECT_TRUE(fs::exists(install_ / ".update")) << "old copies kept for the restart, " << k;
      EXPECT_FALSE(cleanup(*updater())) << k;
    }
    const auto after = treeOf(install_);
    const bool whole = after == versionOne() || after == versionTwo();
    EXPECT_TRUE(whole) << "crash after " << k << " steps";
    bool moved = false;
    for (const auto& [rel, bytes] : versionTwo()) {
      const auto b = before.find(rel);
      const auto a = after.find(rel);
      if ((b == before.end()) != (a == after.end()) || (b != before.end() && b->second != a->second))
        moved = true;
    }
    EXPECT_EQ(restarted, moved) << "crash after " << k << " steps";
    EXPECT_FALSE(fs::exists(install_ / ".update")) << k;
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace orvel::update
