// The unpack, the journaled swap with its rollback, and the start-up clean-up, on real folders.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>

#include "app/platform/fake_clock.hpp"
#include "app/testing/run_task.hpp"
#include "app/update/swap_journal.hpp"
#include "app/update/tests/update_fixtures.hpp"
#include "app/update/update_exception.hpp"
#include "app/update/updater.hpp"
#include "app/update/zip_unpack.hpp"

namespace orvel::update {
namespace {

using namespace testing;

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

TEST_F(UpdateFilesTest, UnpackRestoresModeBitsAndTurnsBackslashesIntoFolders) {
  const fs::path archive = install_ / ".update" / "2.0.0.zip";
  fs::create_directories(archive.parent_path());
  writeZip(archive, {{"Orvel", "#!/bin/sh\n", 0755},
                     {"lib/", "", 0755},
                     {"lib\\liborvel-x264.so", "lib", 0644},
                     {"empty", "", 0600},
                     {"plain", "no mode", 0}});
  auto u = updater();
  const fs::path tree = orvel::testing::run(u->unpack(archive, install_ / ".update"));
  EXPECT_EQ(tree, install_ / ".update" / "2.0.0");
  EXPECT_EQ(fs::status(tree / "Orvel").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(tree / "empty").permissions() & fs::perms::all, static_cast<fs::perms>(0600));
  EXPECT_EQ(readFile(tree / "lib" / "liborvel-x264.so"), "lib");
  EXPECT_EQ(fs::file_size(tree / "empty"), 0u);
  EXPECT_EQ(readFile(tree / "plain"), "no mode");

  writeFile(root_ / "junk.zip", "this is no archive");
  try {
    orvel::testing::run(u->unpack(root_ / "junk.zip", install_ / ".update"));
    ADD_FAILURE() << "a broken archive unpacked";
  } catch (const UpdateException& e) {
    EXPECT_EQ(e.message(), "The download was damaged. Try again later.");
  }
}

TEST_F(UpdateFilesTest, SwapKeepsOldCopiesAndTheNextStartRemovesThem) {
  const fs::path unpacked = stage();
  auto u = updater();
  u->swap(unpacked);
  auto installed = treeOf(install_);
  for (const auto& [rel, bytes] : versionTwo()) EXPECT_EQ(installed[rel], bytes) << rel;
  EXPECT_EQ(installed["Orvel.old"], "runner 1");
  EXPECT_EQ(installed["liborvel_app_native.so.old"], "native 1");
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

TEST_F(UpdateFilesTest, TheRestartMarkIsClearedBeforeTheRestartSoItRestartsOnce) {
  writeTree(install_, versionTwo());
  writeFile(install_ / "Orvel.old", "runner 1");
  writeFile(install_ / ".update" / "swap.json",
            R"({"done":true,"restart":true,"staged":".update/2.0.0","files":[{"rel":"Orvel","old":true,"moved":true}]})");
  auto u = updater();
  EXPECT_TRUE(cleanup(*u));
  EXPECT_FALSE(fs::exists(install_ / "Orvel.old"));
  EXPECT_FALSE(fs::exists(install_ / ".update"));
  auto again = updater();
  EXPECT_FALSE(cleanup(*again));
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
