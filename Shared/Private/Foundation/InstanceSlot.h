#pragma once

// The place of a process's one object of a kind (its logger, its profiler): the first
// object to claim it holds it until it lets go, and any thread may look it up.
//
// The slot holds no reference, so that the object's owner alone decides when it goes.
// The object may therefore be on its way out on another thread when it is looked up: a
// lookup takes a reference only while the count is still above zero, and answers null
// otherwise. The object lets go in its destructor.
//
// A slot is meant to live as long as the process (see Forever): threads may still log
// while static objects are torn down at exit.

#include <atomic>

#include "Public/RefCounted.h"
#include "Public/Utils/Mutex.h"

namespace Korvix
{

template <typename T>
class InstanceSlot
{
public:
    InstanceSlot() : m_object(nullptr) {}
    InstanceSlot(const InstanceSlot&) = delete;
    InstanceSlot& operator=(const InstanceSlot&) = delete;

    // A slot that is never destroyed, made on first use.
    static InstanceSlot& Forever()
    {
        static InstanceSlot* s_slot = new InstanceSlot();
        return *s_slot;
    }

    // Takes the slot for the object if it is free; false when another object holds it.
    bool Claim(T* object)
    {
        ScopedLock lock(m_mutex);
        if (m_object.load() != nullptr)
        {
            return false;
        }
        m_object = object;
        return true;
    }

    // Frees the slot if the object holds it; false when it does not.
    bool Release(const T* object)
    {
        ScopedLock lock(m_mutex);
        if (m_object.load() != object)
        {
            return false;
        }
        m_object = nullptr;
        return true;
    }

    // The object with a reference taken, or null: never one whose destruction has begun.
    ref_ptr<T> Get()
    {
        // The unlocked read skips the lock when there is no object at all.
        if (m_object.load() == nullptr)
        {
            return ref_ptr<T>();
        }
        ScopedLock lock(m_mutex);
        T* object = m_object.load();
        if (object == nullptr || !object->TryAddRef())
        {
            return ref_ptr<T>();
        }
        ref_ptr<T> result(object);
        object->RemoveRef();
        return result;
    }

private:
    std::atomic<T*> m_object;
    Mutex m_mutex;
};

} // namespace Korvix
