#pragma once

// The data folder, stores and HTTP client that a controller under test stands on.

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include "app/controller/app_controller.hpp"
#include "app/net/tests/stand_in.hpp"

namespace orvel::testing {

class ControllerStores : public ::testing::Test {
 protected:
  ControllerStores()
      : settingsStore_(tmp_.path().toStdString(), tmp_.path().toStdString() + "/old.json"),
        sessions_("orvel.session", secrets_) {
    net::testing::app();
  }

  QTemporaryDir tmp_;
  QNetworkAccessManager http_;
  diag::DetailedLogsIo io_;
  settings::SettingsStore settingsStore_;
  settings::MemorySecureStore secrets_;
  settings::SessionStore sessions_;
};

}  // namespace orvel::testing
