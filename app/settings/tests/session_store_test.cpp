/*
 * Checks how a login session is kept in a secure store: under which key, in which JSON form, and
 * what the caller gets when a stored value or the store itself fails. The storage tests put a
 * SessionStore on a MemorySecureStore, drive its tasks to their end with run, and read or plant
 * raw entries in the memory store directly. The key tests need no storage, only an environment
 * that names a home folder.
 */
#include "app/settings/session_store.hpp"

#include <gtest/gtest.h>

#include "app/settings/tests/test_support.hpp"

namespace orvel::settings {
namespace {

using testing::run;

// The environment holds HOME and nothing else, so the default folder follows from the given path
// and not from variables of the machine that runs the test.
platform::Environment home(const std::string& path) {
  return platform::Environment(std::map<std::string, std::string>{{"HOME", path}});
}

TEST(SessionStoreKey, DefaultFolderKeepsThePlainKey) {
  const auto env = home("/home/ann");
  EXPECT_EQ(SessionStore::keyFor("/home/ann/.config/orvel-app", env), "orvel.session");
  // Trailing slashes do not make it another folder; otherwise the same user would lose the session
  // by writing the path differently.
  EXPECT_EQ(SessionStore::keyFor("/home/ann/.config/orvel-app//", env), "orvel.session");
  // Another folder, and the default folder in other letter case, which is another folder here.
  const auto other = SessionStore::keyFor("/srv/orvel-b", env);
  EXPECT_EQ(other, "orvel.session." + platform::dataDirHash("/srv/orvel-b"));
  // The prefix has 14 characters and the hash adds 16, so the key is 30 long whatever the length
  // of the path.
  EXPECT_EQ(other.size(), std::string("orvel.session.").size() + 16);
  EXPECT_EQ(SessionStore::keyFor("/srv/orvel-b/", env), other);
  EXPECT_NE(SessionStore::keyFor("/home/ann/.config/Orvel-App", env), "orvel.session");
}

TEST(SessionStore, SavesAndLoadsTheSession) {
  MemorySecureStore storage;
  SessionStore store("orvel.session", storage);
  EXPECT_EQ(run(store.load()), std::nullopt);
  const Session session{QUrl("https://chat.example:8443"), "ann", "tok-123"};
  run(store.save(session));
  // Compared as text, so the order of the fields and the lack of spaces are part of the stored
  // form.
  EXPECT_EQ(storage.entries().at("orvel.session"),
            R"({"server":"https://chat.example:8443","username":"ann","token":"tok-123"})");
  EXPECT_EQ(run(store.load()), session);

  // A logout keeps server and user name and stores an empty token.
  run(store.save(settings::Session{session.server, session.username, ""}));
  const auto loggedOut = run(store.load());
  ASSERT_TRUE(loggedOut);
  EXPECT_EQ(loggedOut->token, "");
  EXPECT_EQ(loggedOut->username, "ann");
}

TEST(SessionStore, UnusableStoredValuesAreNoSession) {
  MemorySecureStore storage;
  SessionStore store("k", storage);
  // In order: no token, a number as user name, an address whose bracket is not closed, a list
  // instead of an object, and text that is not JSON.
  for (const char* stored : {R"({"server":"https://a","username":"ann"})",
                             R"({"server":"https://a","username":5,"token":"t"})",
                             R"({"server":"http://[::1","username":"ann","token":"t"})",
                             R"(["https://a","ann","t"])", "not json", ""}) {
    storage.put("k", stored);
    EXPECT_EQ(run(store.load()), std::nullopt) << stored;
    EXPECT_EQ(storage.entries().at("k"), stored);  // never repaired or deleted
  }
}

TEST(SessionStore, StorageFailuresReachTheCaller) {
  MemorySecureStore storage;
  SessionStore store("k", storage);
  // The failure stays set, so it also meets the save at the end of the test.
  storage.failWith(SecureStoreError("NoBackendAvailable", "no secret service"));
  // A plain try block, because the error's code has to be checked and not just its type.
  try {
    run(store.load());
    FAIL() << "expected a failure";
  } catch (const SecureStoreError& e) {
    EXPECT_EQ(e.code(), "NoBackendAvailable");
  }
  EXPECT_THROW(run(store.save(settings::Session{QUrl("https://a"), "ann", "t"})), SecureStoreError);
}

TEST(SessionStore, PrintableFormLeavesTheTokenOut) {
  const Session session{QUrl("https://chat.example"), "ann", "secret-token"};
  EXPECT_EQ(session.toString(), "Session(ann @ https://chat.example)");
  std::ostringstream out;
  // gtest prints values through this operator, so a token shown here would end up in the logs of
  // failing tests.
  out << session;
  EXPECT_EQ(out.str().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace orvel::settings
