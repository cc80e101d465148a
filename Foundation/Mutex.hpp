#pragma once

#include <mutex>

// Clang's thread-safety analysis: the `tsa` preset builds with -Wthread-safety and turns its
// findings into errors. Other compilers see empty macros.
#if defined(__clang__)
#define MORLANE_TSA(x) __attribute__((x))
#else
#define MORLANE_TSA(x)
#endif

#define MORLANE_CAPABILITY(name) MORLANE_TSA(capability(name))
#define MORLANE_SCOPED_CAPABILITY MORLANE_TSA(scoped_lockable)
#define MORLANE_GUARDED_BY(m) MORLANE_TSA(guarded_by(m))
#define MORLANE_PT_GUARDED_BY(m) MORLANE_TSA(pt_guarded_by(m))
#define MORLANE_REQUIRES(...) MORLANE_TSA(requires_capability(__VA_ARGS__))
#define MORLANE_EXCLUDES(...) MORLANE_TSA(locks_excluded(__VA_ARGS__))
#define MORLANE_ACQUIRE(...) MORLANE_TSA(acquire_capability(__VA_ARGS__))
#define MORLANE_TRY_ACQUIRE(...) MORLANE_TSA(try_acquire_capability(__VA_ARGS__))
#define MORLANE_RELEASE(...) MORLANE_TSA(release_capability(__VA_ARGS__))
#define MORLANE_ACQUIRED_BEFORE(...) MORLANE_TSA(acquired_before(__VA_ARGS__))
#define MORLANE_RETURN_CAPABILITY(m) MORLANE_TSA(lock_returned(m))
#define MORLANE_NO_THREAD_SAFETY_ANALYSIS MORLANE_TSA(no_thread_safety_analysis)

namespace morlane {

// A std::mutex the analysis knows about. Use it for every lock that guards shared state,
// and MORLANE_GUARDED_BY on what it guards. A lock that is only tried is written
// `if (mutex.try_lock()) { ...; mutex.unlock(); }`: clang 14 cannot follow a scoped try-lock.
class MORLANE_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() MORLANE_ACQUIRE() { mutex_.lock(); }
    bool try_lock() MORLANE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void unlock() MORLANE_RELEASE() { mutex_.unlock(); }

    // For std::condition_variable, which needs the std::mutex itself.
    std::mutex& native() MORLANE_RETURN_CAPABILITY(this) { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class MORLANE_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) MORLANE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() MORLANE_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace morlane
