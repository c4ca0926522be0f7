/*
 * Queues steps and runs them until the queue is empty, so a later wake-up may find nothing left.
 */
#include "core/core_context.h"

void TCoreContext::Post(std::function<void()> step)
{
    {
        std::lock_guard lock(m_mutex);
        m_steps.push_back(std::move(step));
    }
    QMetaObject::invokeMethod(this, "RunPosted", Qt::QueuedConnection);
}

void TCoreContext::RunPosted()
{
    for (;;) {
        std::function<void()> step;
        {
            std::lock_guard lock(m_mutex);
            if (m_steps.empty())
                return;
            step = std::move(m_steps.front());
            m_steps.pop_front();
        }
        // Runs with the mutex released, so a step may itself call Post.
        step();
    }
}
