// Linked into the tests only in the ThreadSanitizer build (PG_TSAN).
//
// QProcess starts a child with clone(CLONE_VM | CLONE_VFORK): the child runs in
// the parent's memory until it execs. TSan's clone interceptor treats every
// clone as a fork, so its bookkeeping runs twice on the same thread state (once
// in the child, once in the parent); after the first QProcess the test's main
// thread is left ignoring its own lock calls, and TSan reports races on data
// the locks guard. Dropping the two flags turns the spawn into a plain fork,
// which the interceptor handles; QProcess only needs the child to exec.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);

    using TClone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto next = reinterpret_cast<TClone>(dlsym(RTLD_NEXT, "clone"));
    if ((flags & (CLONE_VM | CLONE_VFORK)) == (CLONE_VM | CLONE_VFORK) && !(flags & CLONE_THREAD))
        flags &= ~(CLONE_VM | CLONE_VFORK);
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
