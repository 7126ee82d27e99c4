#include "app/net/orvel_api.hpp"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "app/net/tests/stand_in.hpp"
#include "app/platform/fake_clock.hpp"
#include "app/platform/qt_clock.hpp"

namespace orvel::net {

// GoogleTest finds this by argument-dependent lookup, which searches the namespace of ApiException
// but not an unnamed one inside it. Moved below, it would no longer be used for failure messages.
void PrintTo(const ApiException& e, std::ostream* out) {
  *out << e.what();
}

namespace {

using namespace std::chrono_literals;
using testing::finish;
using testing::StandIn;
using testing::waitUntil;

class Api : public ::testing::Test {
 protected:
  OrvelApi anonymous() { return OrvelApi(server_.url(), http_, clock_); }
  OrvelApi as(const QString& token) { return OrvelApi(server_.url(), http_, clock_, token); }

  // Only an ApiException is caught; another type escapes and fails the test by itself.
  template <class T>
  ApiException failure(QCoro::Task<T>&& task) {
    try {
      finish(std::move(task));
    } catch (const ApiException& e) {
      return e;
    }
    ADD_FAILURE() << "the call did not fail";
    // Lets the caller's comparison go on after the failure is recorded; status -1 matches none of
    // the expected errors.
    return ApiException(-1, "none", std::nullopt);
  }

  // Taken by value because a key is added. With "once" the fault is used up by one request, so
  // each failing call needs its own.
  void fault(proto::Json spec) {
    spec["once"] = true;
    server_.control("fault", spec);
  }

  StandIn server_;
  QNetworkAccessManager http_;
  platform::QtClock clock_;
};

TEST_F(Api, LoginGivesATokenThatOpensTheOtherRoutes) {
  const auto auth = finish(anonymous().login("demo", "demo"));
  EXPECT_EQ(auth.user.username, "demo");
  EXPECT_FALSE(auth.token.empty());
  // The token just received is used, not one from server_.token(), so this covers the whole way
  // from login to the other routes.
  const auto api = as(QString::fromStdString(auth.token));
  const auto history = finish(api.history(1));
  EXPECT_FALSE(history.messages.empty());
  EXPECT_FALSE(history.hasMore);
  EXPECT_EQ(finish(api.pins(1)).messages.size(), 1u);
  EXPECT_FALSE(finish(api.diagnostics()).debugLogsUntil.has_value());
}

TEST_F(Api, RefusalsMapToTheirCodes) {
  EXPECT_EQ(failure(anonymous().login("demo", "wrong")),
            ApiException(401, "unauthorized", QStringLiteral("Wrong user name or password.")));
  const auto api = as(server_.token());
  EXPECT_EQ(failure(api.voteFeedback(999)),
            ApiException(404, "not_found", QStringLiteral("That feedback does not exist.")));
  // A made-up token is refused by a route that needs one, unlike the login above, where the
  // password was wrong.
  EXPECT_EQ(failure(as("nobody").feedback()).code(), "unauthorized");
  EXPECT_EQ(failure(api.registerUser("NOPE", "x", "y")).code(), "invalid_invite");
  EXPECT_EQ(failure(api.createChannel("general", proto::ChannelKind::text)).code(),
            "channel_name_taken");
  // The name is free, so the refusal rests on the user alone; the call before it had the right
  // user and a taken name.
  EXPECT_EQ(
      failure(as(server_.token("bob")).createChannel("bobs", proto::ChannelKind::text)).code(),
      "not_admin");
}

// Each case breaks reading at another point: a list where an object belongs, no text, a missing
// has_more, a number as a message, a byte that is not UTF-8, and a 204 without a body. A success
// status does not help if the record cannot be read.
TEST_F(Api, RepliesThatDoNotReadAreBadResponses) {
  const auto api = as(server_.token());
  const ApiException bad(200, "bad_response",
                         QStringLiteral("The server sent a reply the app cannot read."));
  struct Case {
    int status;
    const char* body;
  };
  for (const auto& c :
       {Case{200, "[]"}, Case{200, ""}, Case{200, "{\"messages\": []}"},
        Case{200, "{\"messages\": [1], \"has_more\": false}"},
        Case{200, "{\"messages\": [], \"has_more\": false, \"x\": \"\xff\"}"}, Case{204, ""}}) {
    fault({{"path", "/channels/1/messages"},
           {"status", c.status},
           {"body_base64", QByteArray(c.body).toBase64().toStdString()},
           {"content_type", "application/json"}});
    // The exception keeps the status of the reply, so the 204 case expects 204 beside the same
    // code and message.
    EXPECT_EQ(failure(api.history(1)), ApiException(c.status, "bad_response", bad.message()))
        << c.body;
  }
}

TEST_F(Api, ErrorRepliesWithoutAnErrorBodyUseTheStatusAndReason) {
  const auto api = as(server_.token());
  fault({{"path", "/diagnostics"},
         {"status", 502},
         {"reason", "Bad Gateway"},
         {"body", "<html><body>down</body></html>"}});
  // The HTML body is no error record, so the code is made from the status and the message is the
  // reason phrase.
  EXPECT_EQ(failure(api.diagnostics()),
            ApiException(502, "http_502", QStringLiteral("Bad Gateway")));
  fault({{"path", "/diagnostics"}, {"status", 401}, {"reason", "Unauthorized"}, {"body", "nope"}});
  // Without a readable body a 401 still gets its own code, not "http_401".
  EXPECT_EQ(failure(api.diagnostics()),
            ApiException(401, "unauthorized", QStringLiteral("Unauthorized")));
  // A 401 keeps the server's message but not its code.
  fault({{"path", "/diagnostics"},
         {"status", 401},
         {"content_type", "application/json"},
         {"body", R"({"error": "invalid_credentials", "message": "Who are you?"})"}});
  EXPECT_EQ(failure(api.diagnostics()),
            ApiException(401, "unauthorized", QStringLiteral("Who are you?")));
  fault({{"path", "/diagnostics"},
         {"status", 503},
         {"content_type", "application/json"},
         {"body", R"({"error": 5, "message": "x"})"}});
  // The "error" member is a number here, so the body does not count as an error record and the
  // code falls back to the status.
  EXPECT_EQ(failure(api.diagnostics()).code(), "http_503");
}

TEST_F(Api, ConnectionFailuresAreNetworkErrors) {
  // Not once: the HTTP client may send the request again on a fresh connection.
  server_.control("fault", {{"path", "/diagnostics"}, {"destroy", true}});
  const auto e = failure(as(server_.token()).diagnostics());
  // The fault was set without "once" and would otherwise stay in force.
  server_.control("clear_faults");
  EXPECT_EQ(e.status(), 0);
  EXPECT_EQ(e.code(), "network");
  // The wording comes from the network layer, so the test asks only that there is some.
  EXPECT_TRUE(e.message().has_value() && !e.message()->isEmpty());

  // Counts on nothing listening at port 1 of this machine, so the connection is refused rather
  // than cut off.
  const auto refused = failure(OrvelApi(QUrl("http://127.0.0.1:1"), http_, clock_).login("a", "b"));
  EXPECT_EQ(refused.status(), 0);
  EXPECT_EQ(refused.code(), "network");
}

TEST_F(Api, EveryRequestCarriesTheVersionAndOnlyAuthorisedOnesTheToken) {
  const QString token = server_.token();
  const auto api = as(token);
  server_.control("reset_counters");
  // This client holds a token, yet login and register must leave it out.
  finish(api.login("demo", "demo"));
  EXPECT_EQ(failure(api.registerUser("NOPE", "newbie", "pw1234")).code(), "invalid_invite");
  finish(api.history(1));
  finish(api.history(1, 0));
  finish(api.search(1, "round tonight"));
  finish(api.search(1, ""));
  const auto posted = finish(api.postFeedback(
      {.kind = proto::FeedbackKind::bug, .title = "crash", .clientVersion = "0.188.0"}));
  finish(api.voteFeedback(posted.id));
  finish(api.createInvite());
  finish(api.invites());

  const auto requests = server_.control("counters")["requests"];
  // The requests lie in call order: 0 login, 1 register, 2 and 3 history, 4 and 5 search, 6 to 8
  // the feedback, vote and invite posts, 9 the invite list. The indexes below depend on it, so a
  // call added above shifts them.
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& r : requests) {
    const auto& headers = r["headers"];
    const auto path = r["path"].get<std::string>();
    EXPECT_EQ(headers.value("x-orvel-version", ""), "0.188.0") << path;
    if (path == "/login" || path == "/register") {
      EXPECT_FALSE(headers.contains("authorization")) << path;
    } else {
      EXPECT_EQ(headers.value("authorization", ""), "Bearer " + token.toStdString()) << path;
    }
  }
  EXPECT_EQ(requests[2]["query"], "");
  // A "before" of 0 is sent, while the call without one has an empty query.
  EXPECT_EQ(requests[3]["query"], "?before=0");
  EXPECT_EQ(requests[4]["query"], "?q=round+tonight");
  EXPECT_EQ(requests[5]["query"], "?q");
  EXPECT_EQ(requests[6]["headers"].value("content-type", ""), "application/json");
  // The vote and the new invite are posts without a body, so they must not name a content type.
  for (const int i : {7, 8}) {
    EXPECT_FALSE(requests[i]["headers"].contains("content-type")) << requests[i]["path"];
    EXPECT_EQ(requests[i]["method"], "POST");
  }
}

TEST_F(Api, UploadsComeBackAtTheirFileAddress) {
  const auto api = as(server_.token());
  // 33 bytes with zeros among them, so the comparison after the download also shows that nothing
  // is cut off at a zero.
  const QByteArray png =
      QByteArray::fromHex("89504e470d0a1a0a0000000d494844520000001000000008") + QByteArray(9, '\0');
  const auto file = finish(api.upload(png, "image/png", std::string("my avatar.png")));
  EXPECT_EQ(file.name, "my avatar.png");
  EXPECT_EQ(file.size, png.size());
  // The client sends bytes, media type and name only; width and height are found by the server.
  EXPECT_EQ(file.width, 16);
  EXPECT_EQ(file.height, 8);
  // Fetched with a bare request: the file address works without the token header.
  QNetworkReply* reply = http_.get(QNetworkRequest(api.fileUri(file.id)));
  ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
  EXPECT_EQ(reply->readAll(), png);
  // The caller owns a reply from QNetworkAccessManager::get().
  reply->deleteLater();
  EXPECT_EQ(failure(api.upload("MZ", "application/x-msdownload")).code(), "unsupported_media_type");
}

// The unknown kind has no form on the wire, so writing the record throws StateError, not
// ApiException. The empty request list shows that this happens before anything is sent.
TEST_F(Api, RecordsWithAnUnknownMemberAreNeverSent) {
  server_.control("reset_counters");
  EXPECT_THROW(finish(as(server_.token()).createChannel("x", proto::ChannelKind::unknown)),
               proto::StateError);
  EXPECT_TRUE(server_.control("counters")["requests"].empty());
}

TEST_F(Api, ProfileChangesAreLimitedByTheServer) {
  const auto api = as(server_.token("painter"));
  const auto saved = finish(api.putProfile({.accent = "#112233", .status = "hi"}));
  EXPECT_EQ(saved.accent, "#112233");
  // Sent right after the accepted change, so the server's limit on updates refuses it.
  EXPECT_EQ(failure(api.putProfile({.status = "again"})).code(), "too_many_updates");
  const auto logs = finish(api.postLogs({.kind = proto::LogUploadKind::auto_,
                                         .clientVersion = "0.188.0",
                                         .os = "Linux",
                                         .startedAt = 1,
                                         .endedAt = 2,
                                         .gzBase64 = "H4sI"}));
  EXPECT_GT(logs.id, 0);
  const auto report = finish(api.postReport({.kind = proto::ReportKind::error,
                                             .clientVersion = "0.188.0",
                                             .os = "Linux",
                                             .context = "setup-check",
                                             .message = "no mic",
                                             .log = {"a", "b"}}));
  EXPECT_GT(report.id, 0);
  // Reads back what the server stored, which shows that the log lines and the Base64 text arrived
  // unchanged.
  const auto state = server_.control("state");
  EXPECT_EQ(state["reports"].back()["log"], proto::Json::array({"a", "b"}));
  EXPECT_EQ(state["logs"].back()["gz_base64"], "H4sI");
}

TEST_F(Api, RedirectsToAnotherOriginDoNotCarryTheToken) {
  StandIn other;
  // The target is a route the other server has, so a redirect that was followed would appear in
  // its request list.
  const auto target = other.url().toString().toStdString() + "/diagnostics";
  fault({{"path", "/diagnostics"},
         {"status", 302},
         {"reason", "Found"},
         {"headers", {{"location", target}}}});
  const auto e = failure(as(server_.token()).diagnostics());
  // The redirect ends as a network error with status 0, not as a 302.
  EXPECT_EQ(e.status(), 0);
  EXPECT_EQ(e.code(), "network");
  EXPECT_TRUE(other.control("counters")["requests"].empty());
}

// Time limits on the fake clock: the stand-in holds each reply back for a little real time while
// the test moves the clock.
class ApiLimits : public ::testing::Test {
 protected:
  // Gives the error, or nothing when the call succeeded. The task is already running when it is
  // passed in, since QCoro tasks start at once; only then can the clock be moved under a request
  // in flight.
  template <class T>
  std::optional<ApiException> runFor(QCoro::Task<T> task, platform::Millis advance) {
    // The condition never holds, so this is a plain wait of 100 ms in real time.
    waitUntil([] { return false; }, 100);  // the request is on its way
    clock_.advance(advance);
    try {
      finish(std::move(task));
    } catch (const ApiException& e) {
      return e;
    }
    return std::nullopt;
  }

  OrvelApi api() { return OrvelApi(server_.url(), http_, clock_, token_); }
  // 600 ms is well beyond the 100 ms wait in runFor(), so the reply is still held back when the
  // clock moves.
  void hold(const char* path) {
    server_.control("fault", {{"path", path}, {"delay_ms", 600}, {"once", true}});
  }

  StandIn server_;
  // Initialised through server_, so it has to be declared after it.
  QString token_ = server_.token();
  QNetworkAccessManager http_;
  platform::FakeClock clock_;
};

TEST_F(ApiLimits, OrdinaryCallsGiveUpAfter15Seconds) {
  hold("/diagnostics");
  // One millisecond short of the limit the call still waits and gets its reply; at exactly 15 s it
  // gives up.
  EXPECT_FALSE(runFor(api().diagnostics(), 14999ms).has_value());
  hold("/diagnostics");
  const auto late = runFor(api().diagnostics(), 15s);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late,
            ApiException(0, "network", QStringLiteral("The server did not answer in time.")));
  // 800 ms outlasts the 600 ms delay, so the reply arrives while the fixture still exists.
  waitUntil([] { return false; }, 800);  // the late reply comes and goes nowhere
}

TEST_F(ApiLimits, LogUploadsHave60AndFileUploads120Seconds) {
  const proto::NewLogUpload slice{.kind = proto::LogUploadKind::report,
                                  .clientVersion = "0.188.0",
                                  .os = "Linux",
                                  .gzBase64 = "x"};
  hold("/logs");
  // 59 s is far past the ordinary 15 s, so success here proves that the longer limit is used. The
  // 100 s upload below does the same against the 60 s limit.
  EXPECT_FALSE(runFor(api().postLogs(slice), 59s).has_value());
  hold("/logs");
  EXPECT_TRUE(runFor(api().postLogs(slice), 60s).has_value());
  hold("/upload");
  EXPECT_FALSE(runFor(api().upload("GIF89a", "image/gif"), 100s).has_value());
  hold("/upload");
  // value() throws if the upload succeeded, which also fails the test.
  EXPECT_EQ(runFor(api().upload("GIF89a", "image/gif"), 120s).value().code(), "network");
}

}  // namespace
}  // namespace orvel::net
