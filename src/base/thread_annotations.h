// Attributes for clang's thread-safety analysis (-Wthread-safety): what a mutex guards, and
// which functions need it held or take it. CI runs the analysis over every source and fails
// on its findings; other compilers see nothing. Use them with Mutex and MutexLock
// (base/mutex.h): std::mutex carries no such attributes.
#pragma once

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

// On a class: it is a lock ("mutex").
#define CAPABILITY(x) CORVANE_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock for its lifetime.
#define SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with `x` held.
#define GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read and written only with `x` held.
#define PT_GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
// On a mutex member: taken only while the given ones are held, never the other way round.
#define ACQUIRED_AFTER(...) CORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: called with these held.
#define REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: called with these not held (it takes them itself).
#define EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: takes these and returns holding them.
#define ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: releases these.
#define RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: tells the analysis that these are held here (checked by nothing).
#define ASSERT_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the lock `x`.
#define RETURN_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(lock_returned(x))
// On a function: the analysis does not look inside it. Say why wherever it is used.
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
