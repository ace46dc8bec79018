// A minimal lazy coroutine task for the USB host's sequences (enumeration,
// opening and closing the tty), which wait on virtual time and on transfers,
// and the things they wait on: a stretch of virtual time and a signal.
// A task starts when it is first awaited or start()ed; awaiting a task runs it
// and resumes the awaiter when it finishes (symmetric transfer, no recursion).
// The event that resumes a suspended task is always a scheduler event, so a
// task never runs inside the code that completed what it waited for.
#pragma once
#include <coroutine>
#include <exception>
#include <list>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/machine.h"

namespace sim {

template <class T = void>
class Task;

namespace detail {

struct TaskPromiseBase {
    std::coroutine_handle<> continuation;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            std::coroutine_handle<> c = h.promise().continuation;
            return c ? c : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void unhandled_exception() { std::terminate(); }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    T value{};
    void return_value(T v) { value = std::move(v); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    void return_void() {}
};

}  // namespace detail

template <class T>
class Task {
public:
    struct promise_type : detail::TaskPromise<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : h_(h) {}
    Task(Task &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task &operator=(Task &&o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    // Runs a root task up to its first suspension.
    void start() { h_.resume(); }
    bool done() const { return !h_ || h_.done(); }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        h_.promise().continuation = awaiter;
        return h_;
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(h_.promise().value);
    }

private:
    Handle h_{};
};

// The root tasks a layer has started. A finished task is dropped when the
// next one starts, so the set holds no more than the tasks alive at once.
class TaskGroup {
public:
    void start(Task<> t) {
        tasks_.remove_if([](const Task<> &x) { return x.done(); });
        tasks_.push_back(std::move(t));
        tasks_.back().start();
    }

private:
    std::list<Task<>> tasks_;
};

// co_await sleep_for(d): resumes d later in virtual time.
struct SleepFor {
    Time d;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { machine().sched.after(d, [h] { h.resume(); }); }
    void await_resume() const noexcept {}
};
inline SleepFor sleep_for(Time d) { return SleepFor{d}; }

// Tasks wait on a signal (co_await s.wait()); notify() resumes all of them,
// each from its own scheduler event.
class TaskSignal {
public:
    struct Await {
        TaskSignal *s;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const { s->waiters_.push_back(h); }
        void await_resume() const noexcept {}
    };
    Await wait() { return Await{this}; }
    void notify() {
        std::vector<std::coroutine_handle<>> w;
        w.swap(waiters_);
        for (auto h : w) machine().sched.after(0, [h] { h.resume(); });
    }

private:
    std::vector<std::coroutine_handle<>> waiters_;
};

}  // namespace sim
