// The GUI thread's dispatcher: work posted from any thread runs on the GUI
// thread at one of three priorities, which map onto Qt's event priorities.
// Low work (row refreshes, search results) is held in an idle queue and drained
// when the event loop is about to block, so input and layout always go first.
// Work is tied to a context object: when the context is gone by the time the
// work would run, the work is dropped. Every posted function is guarded: a
// failure is logged, never passed on.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

namespace Kelvane::GUI::Common {

enum class DispatcherPriority { Low = 0, Normal = 1, High = 2 };

class Dispatcher {
public:
    // Thread-safe. context must live on the GUI thread (or be null: the work
    // then runs as long as the application does). Returns false when no
    // application object exists to run it.
    static bool Post(QObject* context, DispatcherPriority priority, std::function<void()> work);
    // The same with a guard made on the GUI thread beforehand: the form for
    // threads that cannot know whether the context still exists.
    static bool Post(const QPointer<QObject>& context, DispatcherPriority priority,
                     std::function<void()> work);

    // Runs everything posted so far, low work included (tests and shutdown).
    static void Drain();
};

} // namespace Kelvane::GUI::Common
