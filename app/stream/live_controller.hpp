#pragma once

// The user's own game stream from the app's side: the token ask, the helper in `live` mode with
// its start line, its state, statistics and error lines, the codec kept decodable for every
// viewer, the ends that the server or the helper decide, the 45 s silence limit, and a short
// sentence for every way a stream can end.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/clock.hpp"
// moc trips over the wire-record templates; it needs none of them.
#ifndef Q_MOC_RUN
#include "app/settings/app_settings.hpp"
#include "app/state/world.hpp"
#include "app/stream/helper_link.hpp"
#include "app/stream/helper_process.hpp"
#include "app/stream/stream_asks.hpp"
#include "proto/client_frames.hpp"
#include "proto/helper_lines.hpp"
#include "proto/server_frames.hpp"
#endif

namespace orvel::stream {

enum class LivePhase { idle, starting, live, ending };
std::string_view livePhaseName(LivePhase phase);

class LiveController : public QObject, public std::enable_shared_from_this<LiveController> {
  Q_OBJECT

 public:
  static constexpr platform::Millis kSilenceLimit{45000};
  static constexpr platform::Millis kEndLimit{5000};

  struct Deps {
    std::int64_t appPid = 0;
    std::shared_ptr<StreamAsks> asks;
    bool inApp = false;
    // The call is connected or resuming.
    std::function<bool()> inCall;
    std::shared_ptr<HelperLauncher> launcher;
    std::function<std::optional<std::string>()> livekitUrl;
    std::function<std::optional<proto::Probe>()> probe;
    std::function<void(settings::AppSettings)> writeSettings;
    std::function<void(const proto::ClientMsg&)> send;
    std::function<settings::AppSettings()> settings;
    std::function<state::Snapshot()> world;
  };

  LiveController(Deps deps, platform::Clock& clock);
  ~LiveController() override;

  // --- read by views ---
  LivePhase phase() const { return phase_; }
  const std::optional<std::string>& notice() const { return notice_; }
  const std::optional<proto::FromLiveStats>& stats() const { return stats_; }
  std::optional<proto::VideoCodec> codec() const { return codec_; }
  const std::optional<proto::SourceInfo>& source() const { return source_; }
  bool inApp() const { return deps_.inApp; }
  bool available() const;
  // The viewers of my stream in the world; empty while idle.
  std::vector<std::int64_t> viewers() const;
  bool x264Available() const;
  // The stream is starting or live.
  bool on() const { return phase_ == LivePhase::starting || phase_ == LivePhase::live; }

  // --- called by views ---
  // The helper's list of windows and screens; empty without a helper or a readable answer.
  QCoro::Task<std::vector<proto::SourceInfo>> sources();
  void goLive(const proto::SourceInfo& source, const proto::StreamQuality& quality,
              proto::StreamEncoder encoder, bool gameAudio);
  // The user's stop: the server hears of it.
  void stop() { endOwn(true); }
  void dismissError();
  void setQuality(const proto::StreamQuality& quality);
  void setGameAudio(bool on);

  // --- called by the stream session ---
  void onToken(const proto::ServerStreamToken& token);
  void onRefused(const std::string& code);
  void onAskExpired();
  void onServer(const proto::ServerMsg& frame);
  // The call left its channel: the stream ends without telling the server.
  void voiceEnded() { endOwn(false); }
  QCoro::Task<> shutdown();

 signals:
  void changed();

 private:
  using Link = HelperLink<proto::FromLive>;

  std::optional<std::int64_t> me() const;
  void setPhase(LivePhase phase);
  void notify();
  void startHelper(std::string url, std::string token);
  void helperStarted(std::uint64_t generation, std::shared_ptr<HelperProcess> process,
                     const std::string& url, const std::string& token);
  void onLine(std::uint64_t generation, const proto::FromLive& message);
  void onGone(std::uint64_t generation);
  void armSilence();
  void endOwn(bool tellServer);
  void toEnding();
  void end(std::optional<std::string> notice);
  void sendStop();
  void endedByServer();
  std::vector<std::vector<proto::VideoCodec>> watcherDecoders() const;
  proto::VideoCodec chooseOwnCodec() const;
  void recodec();
  template <class Kind>
  void sendLine(const Kind& line);

  Deps deps_;
  platform::Clock& clock_;
  LivePhase phase_ = LivePhase::idle;
  std::optional<proto::FromLiveStats> stats_;
  std::optional<std::string> notice_;
  std::optional<proto::VideoCodec> codec_;
  std::optional<proto::SourceInfo> source_;
  std::optional<proto::StreamQuality> quality_;
  bool gameAudio_ = true;
  proto::StreamEncoder encoder_ = proto::StreamEncoder::auto_;
  std::shared_ptr<Link> link_;
  bool helperStarting_ = false;
  bool stopSent_ = false;
  std::uint64_t generation_ = 0;
  platform::Timer silenceTimer_;
  platform::Timer endTimer_;
  std::map<std::int64_t, std::vector<proto::VideoCodec>> viewerDecoders_;
  std::set<std::int64_t> left_;
  bool shutDown_ = false;
};

// The notice for the helper's end reason; none for no reason and "stop".
std::optional<std::string> endedWords(const std::optional<std::string>& reason);

}  // namespace orvel::stream
