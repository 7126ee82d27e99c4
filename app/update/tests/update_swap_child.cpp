// Swaps an unpacked update into an install folder and dies without a word on a given step (a
// rename or the second name of an old file), as a crash or a power cut would:
// update_swap_child <install> <unpacked> <steps before dying>.

#include <unistd.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <cstdlib>

#include "app/platform/fake_clock.hpp"
#include "app/update/updater.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  QCoreApplication app(argc, argv);
  QNetworkAccessManager http;
  orvel::platform::FakeClock clock;
  orvel::update::Updater updater(http, clock, argv[1], "Orvel", nullptr, 1);
  int left = std::atoi(argv[3]);
  updater.rename = [&left](const std::filesystem::path& from, const std::filesystem::path& to) {
    if (left-- == 0) ::_exit(7);
    orvel::update::renameEntity(from, to);
  };
  updater.duplicate = [&left](const std::filesystem::path& from, const std::filesystem::path& to) {
    if (left-- == 0) ::_exit(7);
    orvel::update::duplicateEntity(from, to);
  };
  try {
    updater.swap(argv[2]);
  } catch (const std::exception&) {
    return 3;
  }
  return 0;
}
