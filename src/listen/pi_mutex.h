// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A mutex with priority inheritance, for what the run's real-time thread
// shares with an ordinary one: while the run waits for it, its holder runs at
// the run's priority, so a busy machine cannot hold the run up behind a
// thread that holds it and is not scheduled.
#include <pthread.h>

namespace kv {

class pi_mutex {
public:
    pi_mutex() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        // Where the system has no priority inheritance the mutex is a plain one.
        pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~pi_mutex() { pthread_mutex_destroy(&m_); }
    pi_mutex(const pi_mutex&) = delete;
    pi_mutex& operator=(const pi_mutex&) = delete;

    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};

} // namespace kv
