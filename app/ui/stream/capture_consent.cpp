#include "app/ui/stream/capture_consent.hpp"

#include <qcoro/qcorosignal.h>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvel::ui::stream {

QCoro::Task<bool> askCaptureConsent(QWidget* parent) {
  QPointer<QDialog> dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("capture-consent"));
  dialog->setWindowTitle(QString::fromUtf8(kConsentTitle));
  auto* column = new QVBoxLayout(dialog);
  auto* title = new QLabel(QString::fromUtf8(kConsentTitle), dialog);
  title->setObjectName(QStringLiteral("capture-consent-title"));
  title->setProperty("role", "title");
  auto* text = new QLabel(QString::fromUtf8(kConsentText), dialog);
  text->setObjectName(QStringLiteral("capture-consent-text"));
  text->setWordWrap(true);
  auto* buttons = new QHBoxLayout;
  auto* deny = new QPushButton(QStringLiteral("Not now"), dialog);
  deny->setObjectName(QStringLiteral("capture-consent-deny"));
  auto* allow = new QPushButton(QStringLiteral("Start sharing"), dialog);
  allow->setObjectName(QStringLiteral("capture-consent-allow"));
  allow->setDefault(true);
  buttons->addStretch(1);
  buttons->addWidget(deny);
  buttons->addWidget(allow);
  column->addWidget(title);
  column->addWidget(text);
  column->addLayout(buttons);
  QObject::connect(allow, &QPushButton::clicked, dialog, &QDialog::accept);
  QObject::connect(deny, &QPushButton::clicked, dialog, &QDialog::reject);
  dialog->open();
  // Deleted only after its answer: a dialog deleted on close drops the queued answer.
  const int result = co_await qCoro(dialog.data(), &QDialog::finished);
  if (dialog) dialog->deleteLater();
  co_return result == QDialog::Accepted;
}

}  // namespace orvel::ui::stream
