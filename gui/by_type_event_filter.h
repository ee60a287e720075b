// An event filter that consults its upstream object only for chosen event types.
#pragma once

#include <QList>
#include <QObject>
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
  QObject *fUpStream;  // not owned: the caller keeps it alive while the filter is installed
  QSet<int> fValidEventTypes;
};
