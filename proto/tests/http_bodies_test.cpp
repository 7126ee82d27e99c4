// HTTP bodies: what each request writes, what each reply accepts, and what never gets printed.

#include "proto/http_bodies.hpp"

#include <gtest/gtest.h>

#include "proto/tests/state_error_of.hpp"

namespace orvel::proto {
namespace {

Json parse(std::string_view text) {
  return Json::parse(text);
}

TEST(HttpBodies, RequestsWriteTheirKeysInOrder) {
  struct Case {
    Json written;
    const char* text;
  };
  // An unset optional drops its key, as body does in the first case, while gpu and log are plain
  // fields and are written even when empty. ProfileUpdate depends on that difference: an unset
  // accent gives {}, but an accent set to "" is sent as an empty string.
  const Case cases[] = {
      {NewFeedback{.kind = FeedbackKind::bug, .title = "t"}.toJson(),
       R"({"kind":"bug","title":"t","client_version":"0.188.0"})"},
      {NewFeedback{.kind = FeedbackKind::feature, .title = "t", .body = "b"}.toJson(),
       R"({"kind":"feature","title":"t","body":"b","client_version":"0.188.0"})"},
      {NewLogUpload{.kind = LogUploadKind::auto_,
                    .os = "linux",
                    .startedAt = 1,
                    .endedAt = 2,
                    .gzBase64 = "QQ=="}
           .toJson(),
       R"({"kind":"auto","client_version":"0.188.0","os":"linux","started_at":1,"ended_at":2,"gz_base64":"QQ=="})"},
      {NewReport{.os = "linux", .context = "setup-check", .message = "m"}.toJson(),
       R"({"kind":"error","client_version":"0.188.0","os":"linux","gpu":"","context":"setup-check","message":"m","log":[]})"},
      {ProfileUpdate{}.toJson(), "{}"},
      {ProfileUpdate{.accent = ""}.toJson(), R"({"accent":""})"},
      {HistoryQuery{}.toJson(), "{}"},
      {UploadQuery{}.toJson(), "{}"},
  };
  // Comparing the dumped text pins the order of the keys as well as their values.
  for (const auto& c : cases) EXPECT_EQ(c.written.dump(), c.text);
}

TEST(HttpBodies, RequestsWithAnUnknownMemberAreNeverSent) {
  EXPECT_EQ(stateErrorOf([] { NewChannel{.name = "x", .kind = ChannelKind::unknown}.toJson(); }),
            "ChannelKind.unknown is never sent");
  // The kind of a new log upload starts as unknown, so a caller who forgets to set it gets a throw
  // instead of a wrong upload. NewReport starts as error, which is why the next check has to set
  // unknown by hand.
  EXPECT_EQ(stateErrorOf([] { NewLogUpload{}.toJson(); }), "LogUploadKind.unknown is never sent");
  EXPECT_EQ(stateErrorOf([] { NewReport{.kind = ReportKind::unknown}.toJson(); }),
            "ReportKind.unknown is never sent");
  EXPECT_EQ(stateErrorOf([] { NewFeedback{.title = "t"}.toJson(); }),
            "FeedbackKind.unknown is never sent");
}

TEST(HttpBodies, RepliesReadDefaultsAndUnknownMembers) {
  // An empty object and an explicit null both give the default value, so a caller has one case to
  // handle.
  EXPECT_EQ(Diagnostics::fromJson(parse("{}")), Diagnostics{});
  EXPECT_EQ(Diagnostics::fromJson(parse(R"({"debug_logs_until":null})")), Diagnostics{});
  // The time is far beyond 32 bits and must come through unchanged.
  EXPECT_EQ(Diagnostics::fromJson(parse(R"({"debug_logs_until":1765003600000})")).debugLogsUntil,
            1765003600000);
  // Neither idea nor wontfix has a member here. Each reads as unknown without failing the reply,
  // so one new word does not cost the user the whole record.
  const auto feedback = Feedback::fromJson(parse(
      R"({"id":3,"author_id":7,"author":"a","kind":"idea","title":"t","body":"","client_version":"v","status":"wontfix","votes":0,"voted":false,"created_at":1,"updated_at":1})"));
  EXPECT_EQ(feedback.kind, FeedbackKind::unknown);
  EXPECT_EQ(feedback.status, FeedbackStatus::unknown);
}

TEST(HttpBodies, PrintableFormsHideSecrets) {
  EXPECT_EQ(toString(LoginRequest{"mira", "hunter2"}),
            "LoginRequest(username: mira, password: <redacted>)");
  // Only the password is hidden, and the invite code is printed in full.
  EXPECT_EQ(toString(RegisterRequest{"AB12", "mira", "hunter2"}),
            "RegisterRequest(inviteCode: AB12, username: mira, password: <redacted>)");
  const auto auth =
      AuthResponse::fromJson(parse(R"({"token":"sess-secret","user":{"id":7,"username":"mira"}})"));
  EXPECT_EQ(toString(auth), "AuthResponse(token: <redacted>, user: User(id: 7, username: mira))");
  // An empty token is redacted as well, so the printed form does not tell whether a token was
  // there.
  EXPECT_EQ(toString(AuthResponse{}),
            "AuthResponse(token: <redacted>, user: User(id: 0, username: ))");
  EXPECT_EQ(toString(FeedbackStatus::declined), "FeedbackStatus.declined");
  EXPECT_EQ(toString(LogUploadKind::auto_), "LogUploadKind.auto");
}

}  // namespace
}  // namespace orvel::proto
