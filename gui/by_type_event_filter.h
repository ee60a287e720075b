// An event filter that consults its upstream object only for chosen event types.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>

class QEvent;

class ZGuiByTypeEventFilter : public QObject {
 public:
  // aliveObj becomes the Qt parent and so decides how long the filter lives.
  explicit ZGuiByTypeEventFilter(QObject *upStream, QObject *aliveObj = nullptr);
  ~ZGuiByTypeEventFilter() override;

  static ZGuiByTypeEventFilter *CreateInstance(QObject *upStream, QObject *parent);
  void SetValidEventTypes(const QList<int> &event_types);

  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  // Not owned. Guarded, because nothing stops the upstream object from dying while the filter
  // is still installed: a dead one lets every event pass.
  QPointer<QObject> fUpStream;
  QSet<int> fValidEventTypes;
};
