#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "Velmora/platform/executor.h"

// Tasks bound to the main thread. A `Task` starts when it is spawned or
// awaited and resumes only on the main thread: every awaitable below hands
// the resumption to the main thread, so main-thread flags guard re-entry
// without locks. Failures travel as values; an exception escaping a task
// ends the process.
//
// A task whose resumption can no longer happen (the handler of a completion
// is dropped without being called, the main thread goes away with the
// resumption still queued) is destroyed on the main thread, so its frame and
// what it holds are released instead of leaking.
namespace velmora::platform {

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> self;
    std::coroutine_handle<> continuation;  // the task awaiting this one
    PromiseBase* parent = nullptr;
    bool detached = false;

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> finished) noexcept {
            PromiseBase& promise = finished.promise();
            if (promise.continuation) return promise.continuation;
            if (promise.detached) finished.destroy();
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { std::terminate(); }

    // Destroys the outermost task of this chain when it is a spawned one;
    // its frame owns the inner tasks, so the whole chain goes with it.
    void destroyChain() {
        PromiseBase* root = this;
        while (root->parent) root = root->parent;
        if (root->detached) root->self.destroy();
    }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

// One suspension of one task: resumed at most once, or abandoned.
struct Suspension {
    std::coroutine_handle<> handle;
    PromiseBase* promise;  // null when awaited outside a Task
    std::atomic<bool> settled{false};

    void resume() {
        if (!settled.exchange(true)) handle.resume();
    }
    void abandon() {
        if (!settled.exchange(true) && promise) promise->destroyChain();
    }
};

template <class P>
PromiseBase* promiseOf(std::coroutine_handle<P> handle) {
    if constexpr (std::is_base_of_v<PromiseBase, P>) {
        return &handle.promise();
    } else {
        return nullptr;
    }
}

// The main-thread side of a suspension, as a copyable closure: calling it
// resumes the task; when the last copy is dropped without a call (only the
// main thread's own teardown drops queued work), the task is abandoned.
class Resume {
public:
    template <class P>
    explicit Resume(std::coroutine_handle<P> handle)
        : holder_(std::make_shared<Holder>(std::make_shared<Suspension>(handle, promiseOf(handle)))) {}

    void operator()() const { holder_->suspension->resume(); }

private:
    struct Holder {
        std::shared_ptr<Suspension> suspension;
        explicit Holder(std::shared_ptr<Suspension> s) : suspension(std::move(s)) {}
        ~Holder() { suspension->abandon(); }
    };
    std::shared_ptr<Holder> holder_;
};

// The side of a suspension that another thread holds: firing posts the
// resumption to the main thread; dropping it unfired posts the abandonment
// there, so a frame is never destroyed off the main thread.
class RemoteResume {
public:
    RemoteResume(MainThread& main, Resume resume)
        : state_(std::make_shared<State>(main, std::move(resume))) {}

    // Only the first call counts: it runs `fill` (which stores the result for
    // the main thread) and posts the resumption. Returns false on later calls.
    template <class Fill>
    bool fire(Fill&& fill) const {
        if (state_->fired.exchange(true)) return false;
        fill();
        state_->main.post(std::move(*state_->resume));
        state_->resume.reset();
        return true;
    }
    bool fire() const {
        return fire([] {});
    }

private:
    struct State {
        MainThread& main;
        std::optional<Resume> resume;
        std::atomic<bool> fired{false};
        State(MainThread& m, Resume r) : main(m), resume(std::move(r)) {}
        ~State() {
            if (resume) main.post([dropped = std::move(*resume)] {});
        }
    };
    std::shared_ptr<State> state_;
};

template <class T>
struct Slot {
    std::optional<T> value;
    template <class U>
    void set(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() { return std::move(*value); }
};

template <>
struct Slot<void> {
    void take() {}
};

template <class T>
struct HandlerOf {
    using type = std::function<void(T)>;
};
template <>
struct HandlerOf<void> {
    using type = std::function<void()>;
};

template <class T>
struct TaskAwaiter {
    std::coroutine_handle<Promise<T>> child;
    bool await_ready() noexcept { return !child || child.done(); }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
        child.promise().continuation = awaiting;
        child.promise().parent = promiseOf(awaiting);
        return child;
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*child.promise().value);
    }
};

struct SleepAwaiter {
    MainThread& main;
    double seconds;
    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> awaiting) {
        main.after(seconds, Resume(awaiting));
    }
    void await_resume() noexcept {}
};

template <class T>
struct CompletionAwaiter {
    using Handler = typename HandlerOf<T>::type;
    MainThread& main;
    std::function<void(Handler)> start;
    std::shared_ptr<Slot<T>> slot = std::make_shared<Slot<T>>();

    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> awaiting) {
        RemoteResume resume(main, Resume(awaiting));
        Handler handler;
        if constexpr (std::is_void_v<T>) {
            handler = [resume] { resume.fire(); };
        } else {
            // The slot is filled before the resumption is posted, and the post
            // hands it over to the main thread.
            handler = [resume, slot = slot](T value) { resume.fire([&] { slot->set(std::move(value)); }); };
        }
        // Last: from here on the handler may resume the task, and this awaiter
        // lives in the task's frame.
        auto begin = std::move(start);
        begin(std::move(handler));
    }
    T await_resume() { return slot->take(); }
};

// The value a handler of type `H` is given (void for std::function<void()>).
template <class H>
struct HandlerValue;
template <class T>
struct HandlerValue<std::function<void(T)>> {
    using type = T;
};
template <>
struct HandlerValue<std::function<void()>> {
    using type = void;
};

// The handler a completion-taking method takes last.
template <class... P>
struct LastOf {
    using type = typename decltype((std::type_identity<P>{}, ...))::type;
};
template <class M>
struct MethodHandler;
template <class R, class C, class... P>
struct MethodHandler<R (C::*)(P...)> {
    using type = std::remove_cvref_t<typename LastOf<P...>::type>;
};
template <class R, class C, class... P>
struct MethodHandler<R (C::*)(P...) const> {
    using type = std::remove_cvref_t<typename LastOf<P...>::type>;
};

template <class F>
struct QueueAwaiter {
    using R = std::invoke_result_t<F&>;
    SerialQueue& queue;
    MainThread& main;
    std::shared_ptr<F> work;
    std::shared_ptr<Slot<R>> slot = std::make_shared<Slot<R>>();

    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> awaiting) {
        RemoteResume resume(main, Resume(awaiting));
        queue.async([resume, work = work, slot = slot] {
            if constexpr (std::is_void_v<R>) {
                (*work)();
                resume.fire();
            } else {
                auto result = (*work)();
                resume.fire([&] { slot->set(std::move(result)); });
            }
        });
    }
    R await_resume() { return slot->take(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    // Runs the task on the awaiting task's turn and resumes with its result.
    detail::TaskAwaiter<T> operator co_await() noexcept { return detail::TaskAwaiter<T>{handle_}; }

    // Gives up ownership of the coroutine (for spawn).
    Handle release() noexcept { return std::exchange(handle_, nullptr); }

private:
    friend struct detail::Promise<T>;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    auto handle = std::coroutine_handle<Promise<T>>::from_promise(*this);
    self = handle;
    return Task<T>(handle);
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    auto handle = std::coroutine_handle<Promise<void>>::from_promise(*this);
    self = handle;
    return Task<void>(handle);
}
}  // namespace detail

// Starts a detached task on the main thread's next turn; its frame frees
// itself when it finishes. Any thread.
inline void spawn(MainThread& main, Task<void> task) {
    auto handle = task.release();
    if (!handle) return;
    handle.promise().detached = true;
    main.post(detail::Resume(handle));
}

// Resumes after `seconds` on the main thread. Main thread.
inline detail::SleepAwaiter sleep(MainThread& main, double seconds) {
    return {main, seconds};
}

// Calls `start` with a handler and resumes with the value the handler is
// given. The handler may be called on any thread; only its first call counts.
template <class T = void>
detail::CompletionAwaiter<T> completion(MainThread& main,
                                        std::function<void(typename detail::HandlerOf<T>::type)> start) {
    return {main, std::move(start)};
}

// Calls `(*object).*method` with `args` and then a handler, the way every
// completion-taking interface of the platform is called, and resumes with
// the value the handler is given. `object` (a shared pointer, usually) and
// the arguments are held by value until the call. The closure is made here,
// outside the awaiting coroutine: GCC 12 destroys a lambda with captures
// twice when it is a temporary of a co_await expression.
template <class Object, class Method, class... Args>
auto completionOf(MainThread& main, Object object, Method method, Args... args) {
    using Handler = typename detail::MethodHandler<Method>::type;
    using T = typename detail::HandlerValue<Handler>::type;
    return completion<T>(main, [object = std::move(object), method,
                                ... args = std::move(args)](Handler handler) mutable {
        ((*object).*method)(std::move(args)..., std::move(handler));
    });
}

// Runs `work` on `queue` and resumes on the main thread with its result.
template <class F>
detail::QueueAwaiter<F> onQueue(SerialQueue& queue, MainThread& main, F work) {
    return {queue, main, std::make_shared<F>(std::move(work))};
}

}  // namespace velmora::platform
