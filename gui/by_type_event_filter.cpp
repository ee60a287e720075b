#include "by_type_event_filter.h"

#include <QEvent>

ZGuiByTypeEventFilter::ZGuiByTypeEventFilter(QObject *upStream, QObject *aliveObj)
    : QObject(aliveObj), fUpStream(upStream) {}

ZGuiByTypeEventFilter::~ZGuiByTypeEventFilter() = default;

ZGuiByTypeEventFilter *ZGuiByTypeEventFilter::CreateInstance(QObject *upStream, QObject *parent) {
  return new ZGuiByTypeEventFilter(upStream, parent);
}

void ZGuiByTypeEventFilter::SetValidEventTypes(const QList<int> &event_types) {
  fValidEventTypes = QSet<int>();
  for (int type : event_types) fValidEventTypes.insert(type);
}

bool ZGuiByTypeEventFilter::eventFilter(QObject *watched, QEvent *event) {
  // Most events stop here at native speed, without entering the upstream object.
  if (fValidEventTypes.isEmpty()) return false;
  QObject *upstream = fUpStream.data();
  if (upstream && fValidEventTypes.contains(int(event->type())))
    return upstream->eventFilter(watched, event);
  return QObject::eventFilter(watched, event);
}
