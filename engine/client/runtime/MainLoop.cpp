#include "engine/client/runtime/MainLoop.hpp"

#include "engine/common/Cache.hpp"
#include "engine/common/Exceptions.hpp"
#include "platform/ExceptionExtensions.hpp"
#include "platform/VidavOvudaDirovo.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <utility>

namespace Kelvane::Client {

namespace {

using Platform::ExceptionExtensions;

thread_local MainLoop* currentLoop = nullptr;
thread_local MainLoop::Batch* currentBatch = nullptr;

void LogCritical(const std::string& text) noexcept {
    try {
        Framework::Log::VidavOvudaDirovo::Log.Critical(text);
    } catch (...) {
        // Out of memory while logging: the loop must carry on regardless.
    }
}

// Runs a task nobody waits for; its failure is logged and goes no further.
void RunLogged(const MainLoopTask& task) noexcept {
    try {
        task();
    } catch (...) {
        const auto failure = std::current_exception();
        try {
            LogCritical("MainLoopException\nMessage:" + ExceptionExtensions::GetMessage(failure) +
                        "\nBody:" + ExceptionExtensions::GetFullText(failure) + "\n");
        } catch (...) {
        }
    }
}

} // namespace

struct MainLoop::Timer {
    explicit Timer(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
    std::chrono::steady_clock::duration interval{};
    std::chrono::steady_clock::time_point due{};
    std::shared_ptr<DelegateTask> task;
};

// ---- DelegateTask ----------------------------------------------------------

MainLoop::DelegateTask::DelegateTask() = default;

void MainLoop::DelegateTask::Initialise() {
    isBlocking = false;
    timedResult = false;
    action = nullptr;
    timedFunction = nullptr;
    storedException = nullptr;
}

void MainLoop::DelegateTask::Execute() {
    storedException = nullptr;
    try {
        if (action)
            action();
        else if (timedFunction)
            timedResult = timedFunction();
    } catch (...) {
        storedException = std::current_exception();
        try {
            LogCritical("MainLoopException\nMessage:" + ExceptionExtensions::GetMessage(storedException) +
                        "\nBody:" + ExceptionExtensions::GetFullText(storedException) + "\n");
        } catch (...) {
        }
    }
    Signal();
}

void MainLoop::DelegateTask::Reset() {
    std::lock_guard lock(mutex_);
    isSignalled_ = false;
}

void MainLoop::DelegateTask::Signal() {
    // Notified under the lock: once the waiter sees the signal it may hand the
    // record to someone else, and no late notification may reach them.
    std::lock_guard lock(mutex_);
    isSignalled_ = true;
    signalled_.notify_all();
}

void MainLoop::DelegateTask::Wait() {
    std::unique_lock lock(mutex_);
    signalled_.wait(lock, [this] { return isSignalled_; });
}

// ---- Batch -----------------------------------------------------------------

MainLoop::Batch::Batch(MainLoop& target) : target_(target), outer_(currentBatch), joined_(false) {
    for (Batch* batch = outer_; batch != nullptr; batch = batch->outer_)
        if (&batch->target_ == &target)
            joined_ = true;
    currentBatch = this;
}

MainLoop::Batch::~Batch() {
    currentBatch = outer_;
    if (held_.empty())
        return;
    try {
        if (held_.size() == 1) {
            target_.QueueTask(std::move(held_.front()));
            return;
        }
        target_.QueueTask([parts = std::move(held_)] {
            for (const auto& part : parts)
                RunLogged(part);
        });
    } catch (...) {
        LogCritical("MainLoop batch could not be queued");
    }
}

// ---- MainLoop --------------------------------------------------------------

MainLoop::MainLoop(std::string name, Rank rank)
    : name_(std::move(name)), rank_(rank), keepAlive_(asio::make_work_guard(context_)),
      taskCache_(std::make_shared<Common::Cache<DelegateTask>>(true)->Synchronize()) {
    worker_ = std::thread([this] { Run(); });
}

MainLoop::~MainLoop() {
    assert(!IsInLoop() && "a loop cannot be destroyed from its own work");
    closing_ = true;
    asio::post(context_, [this] {
        for (auto& timer : timers_)
            timer->timer.cancel();
    });
    keepAlive_.reset();
    if (worker_.joinable()) {
        if (IsInLoop())
            worker_.detach();
        else
            worker_.join();
    }
}

MainLoop& MainLoop::EngineLoop() {
    static MainLoop* const loop = new MainLoop("Client Engine Loop", Rank::Engine);
    return *loop;
}

MainLoop& MainLoop::DiskIOLoop() {
    static MainLoop* const loop = new MainLoop("Disk IO", Rank::Service);
    return *loop;
}

MainLoop& MainLoop::DhtLoop() {
    static MainLoop* const loop = new MainLoop("DhtLoop", Rank::Service);
    return *loop;
}

MainLoop* MainLoop::Current() {
    return currentLoop;
}

bool MainLoop::MayWait(const MainLoop* from, const MainLoop& to) {
    return from == nullptr || from == &to || static_cast<int>(to.rank_) > static_cast<int>(from->rank_);
}

void MainLoop::Run() {
    currentLoop = this;
    const std::string threadName = name_.substr(0, 15); // the kernel's limit
    pthread_setname_np(pthread_self(), threadName.c_str());
    for (;;) {
        try {
            context_.run();
            return;
        } catch (...) {
            // Every handler of this loop catches its own failures; this only
            // keeps the worker alive should one slip through all the same.
            LogCritical("MainLoop.Loop UnhandledException");
            LogCritical(ExceptionExtensions::GetFullText(std::current_exception()));
        }
    }
}

void MainLoop::GiveBack(std::shared_ptr<DelegateTask> task) {
    // Clear outside the pool's lock: dropping the callable may destroy what it
    // captured, and such a destructor may well queue work on this loop.
    task->Initialise();
    taskCache_->Enqueue(std::move(task));
}

void MainLoop::Queue(std::shared_ptr<DelegateTask> task) {
    asio::post(context_, [this, task = std::move(task)]() mutable {
        // The waiter of a blocking record may reuse it as soon as it is
        // signalled, so the flag is read before running.
        const bool blocking = task->isBlocking;
        task->Execute();
        if (!blocking)
            GiveBack(std::move(task));
    });
}

void MainLoop::AssertInLoop(SourceLocation where) const {
    if (IsInLoop())
        return;
    const auto* current = Current();
    std::fprintf(stderr, "%s (%s:%u) must run on \"%s\", ran on %s\n", where.function_name(),
                 where.file_name(), static_cast<unsigned>(where.line()), name_.c_str(),
                 current ? ("\"" + current->Name() + "\"").c_str() : "a thread of no loop");
    std::abort();
}

void MainLoop::QueueWait(const std::shared_ptr<DelegateTask>& task) {
#if HALVORN_THREAD_CHECKS
    if (!MayWait(Current(), *this)) {
        std::fprintf(
            stderr,
            "\"%s\" may not wait on \"%s\": blocking waits go from the engine loop to deeper loops only\n",
            Current()->Name().c_str(), name_.c_str());
        std::abort();
    }
#endif
    task->Reset();
    task->isBlocking = true;
    if (IsInLoop())
        task->Execute();
    else
        Queue(task);
    task->Wait();

    if (task->storedException) {
        LogCritical("t.StoredException in QueueWait(DelegateTask t):");
        LogCritical(ExceptionExtensions::GetFullText(task->storedException));
        throw Common::TorrentException("Exception in mainloop", task->storedException);
    }
}

void MainLoop::QueueWaitTask(MainLoopTask action) {
    if (!action)
        throw Platform::ArgumentNullException("task");
    auto task = taskCache_->Dequeue();
    task->action = std::move(action);
    struct Return {
        MainLoop& loop;
        std::shared_ptr<DelegateTask>& task;
        ~Return() { loop.GiveBack(std::move(task)); }
    } giveBack{*this, task};
    QueueWait(task);
}

void MainLoop::QueueTask(MainLoopTask action) {
    if (!action)
        throw Platform::ArgumentNullException("task");
    if (closing_)
        return;
    for (Batch* batch = currentBatch; batch != nullptr; batch = batch->outer_) {
        if (&batch->target_ == this && !batch->joined_) {
            batch->held_.push_back(std::move(action));
            return;
        }
    }
    // No pooled record: nobody waits for this task, and the handler memory
    // asio recycles per thread costs no lock the loop would contend for.
    asio::post(context_, [action = std::move(action)] { RunLogged(action); });
}

void MainLoop::QueueTimeout(std::chrono::steady_clock::duration interval, TimedTask function) {
    if (!function)
        throw Platform::ArgumentNullException("task");
    if (interval < std::chrono::steady_clock::duration::zero())
        throw Platform::ArgumentOutOfRangeException("interval");
    if (closing_)
        return;
    auto timer = std::make_shared<Timer>(context_);
    timer->interval = interval;
    // Stamped now, on the caller's clock: the first run is one interval after
    // this call, however long the loop takes to pick the timer up.
    timer->due = std::chrono::steady_clock::now() + interval;
    timer->task = taskCache_->Dequeue();
    timer->task->timedFunction = std::move(function);
    // Timers are touched on the loop thread only.
    asio::post(context_, [this, timer] {
        timers_.push_back(timer);
        if (closing_)
            EndTimer(timer);
        else
            Arm(timer);
    });
}

void MainLoop::Arm(const std::shared_ptr<Timer>& timer) {
    timer->timer.expires_at(timer->due);
    timer->timer.async_wait([this, timer](const std::error_code& error) {
        OnTimer(timer, error == asio::error::operation_aborted);
    });
}

void MainLoop::OnTimer(const std::shared_ptr<Timer>& timer, bool cancelled) {
    if (cancelled || closing_) {
        EndTimer(timer);
        return;
    }
    timer->task->Execute();
    if (timer->task->storedException || !timer->task->timedResult || closing_) {
        EndTimer(timer);
        return;
    }
    // From the previous due time, not from now: a late run is followed at
    // once by the ones it missed.
    timer->due += timer->interval;
    Arm(timer);
}

void MainLoop::EndTimer(const std::shared_ptr<Timer>& timer) {
    const auto it = std::find(timers_.begin(), timers_.end(), timer);
    if (it == timers_.end())
        return;
    timers_.erase(it);
    if (timer->task)
        GiveBack(std::move(timer->task));
}

} // namespace Kelvane::Client
