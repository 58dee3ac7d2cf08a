#include "gui/common/Dispatcher.hpp"

#include "platform/LogFailure.hpp"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QThread>
#include <deque>
#include <mutex>

namespace Kelvane::GUI::Common {
namespace {

struct Work {
    QPointer<QObject> context;
    bool hasContext = false;
    std::function<void()> function;

    void Run() {
        if (hasContext && context.isNull())
            return;
        try {
            function();
        } catch (...) {
            Platform::LogCurrentFailure("Dispatcher: posted work failed: ");
        }
    }
};

const QEvent::Type CallEventType = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type DrainEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class CallEvent : public QEvent {
public:
    explicit CallEvent(Work work) : QEvent(CallEventType), work_(std::move(work)) {}
    Work work_;
};

// Lives on the GUI thread; receives the normal and high priority calls and
// drains the idle queue when the event loop is about to block.
class Receiver : public QObject {
public:
    Receiver() {
        if (auto* dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread()))
            connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { DrainIdle(); });
    }

    bool event(QEvent* e) override {
        if (e->type() == DrainEventType) {
            DrainIdle();
            return true;
        }
        if (e->type() != CallEventType)
            return QObject::event(e);
        static_cast<CallEvent*>(e)->work_.Run();
        return true;
    }

    void PostIdle(Work work) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            wake = idle_.empty();
            idle_.push_back(std::move(work));
        }
        // Drained when the loop is about to block, or by a low-priority event
        // after every other posted event, whichever comes first: a loop that
        // never blocks (a busy one, a test's waits) still runs it.
        if (wake)
            QCoreApplication::postEvent(this, new QEvent(DrainEventType), Qt::LowEventPriority);
    }

    void DrainIdle() {
        // Normal and high work queued for this receiver goes first, even
        // when the loop announces it would block before it dispatched them.
        QCoreApplication::sendPostedEvents(this, CallEventType);
        // Only what was queued before this pass: work that posts more low work
        // must not starve the loop.
        std::deque<Work> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(idle_);
        }
        for (auto& work : batch)
            work.Run();
    }

private:
    std::mutex mutex_;
    std::deque<Work> idle_;
};

std::mutex receiverMutex;
Receiver* receiver = nullptr;

Receiver* TheReceiver() {
    // Made on first use; the first post may come from a worker thread, so the
    // receiver is moved to the application's thread. It goes with the
    // application object (tests make more than one in turn).
    std::lock_guard lock(receiverMutex);
    if (receiver == nullptr && QCoreApplication::instance() != nullptr) {
        receiver = new Receiver();
        receiver->moveToThread(QCoreApplication::instance()->thread());
        QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] {
            std::lock_guard lock(receiverMutex);
            delete receiver;
            receiver = nullptr;
        });
    }
    return receiver;
}

} // namespace

namespace {
bool PostItem(Work item, DispatcherPriority priority) {
    if (QCoreApplication::instance() == nullptr || !item.function)
        return false;
    Receiver* receiver = TheReceiver();
    if (receiver == nullptr)
        return false;
    if (priority == DispatcherPriority::Low) {
        receiver->PostIdle(std::move(item));
        return true;
    }
    const int qtPriority =
        priority == DispatcherPriority::High ? Qt::HighEventPriority : Qt::NormalEventPriority;
    QCoreApplication::postEvent(receiver, new CallEvent(std::move(item)), qtPriority);
    return true;
}
} // namespace

bool Dispatcher::Post(QObject* context, DispatcherPriority priority, std::function<void()> work) {
    return PostItem(Work{QPointer<QObject>(context), context != nullptr, std::move(work)}, priority);
}

bool Dispatcher::Post(const QPointer<QObject>& context, DispatcherPriority priority,
                      std::function<void()> work) {
    // A guard always counts: a null one means its object has gone.
    return PostItem(Work{context, true, std::move(work)}, priority);
}

void Dispatcher::Drain() {
    if (QCoreApplication::instance() == nullptr)
        return;
    QCoreApplication::sendPostedEvents();
    if (Receiver* receiver = TheReceiver())
        receiver->DrainIdle();
    QCoreApplication::sendPostedEvents();
}

} // namespace Kelvane::GUI::Common
