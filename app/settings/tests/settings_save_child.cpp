// Saves 1,000 versions of the settings one after another into the given data folder, each
// waited for, then exits. The crash-safety test kills it at random moments.

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "app/settings/tests/save_child_records.hpp"
#include "app/settings/settings_store.hpp"

namespace {

QCoro::Task<> saveAll(orvel::settings::SettingsStore& store) {
  for (int i = 0; i < orvel::testing::kChildSaves; ++i) {
    co_await store.save(orvel::testing::childRecord(i));
  }
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: settings_save_child <data folder>\n");
    return 2;
  }
  orvel::settings::SettingsStore store(argv[1],
                                       std::filesystem::path(argv[1]) / "no-old-config.json");
  QTimer::singleShot(0, [&] { saveAll(store); });
  return app.exec();
}
