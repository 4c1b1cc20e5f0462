#pragma once

// Intrusive reference counting: the ownership model of the whole system.
// A counted object starts at 0 and deletes itself when the release that takes
// its count from 1 to 0 happens. ref_ptr is one pointer wide and allocates nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Korvix
{

// For objects that several threads may hold at once.
class AtomicRefCounted
{
public:
    AtomicRefCounted() : m_refCount(0) {}
    virtual ~AtomicRefCounted() {}

    void AddRef() const { m_refCount.fetch_add(1, std::memory_order_seq_cst); }
    void RemoveRef() const
    {
        if (m_refCount.fetch_sub(1, std::memory_order_seq_cst) == 1)
        {
            delete this;
        }
    }

    // Adds a reference only while the count is above zero, so that a process-wide
    // registry can hand out an object that another thread may be releasing.
    bool TryAddRef() const
    {
        int32_t count = m_refCount.load(std::memory_order_seq_cst);
        while (count > 0)
        {
            if (m_refCount.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst))
            {
                return true;
            }
        }
        return false;
    }

    // For tests and diagnostics only; the value may be stale by the time it is read.
    int32_t GetRefCount() const { return m_refCount.load(std::memory_order_relaxed); }

    // A copy never shares or copies the count.
    AtomicRefCounted(const AtomicRefCounted&) : m_refCount(0) {}
    AtomicRefCounted& operator=(const AtomicRefCounted&) { return *this; }

private:
    mutable std::atomic<int32_t> m_refCount;
};

// For objects held by one thread at a time.
class RefCounted
{
public:
    RefCounted() : m_refCount(0) {}
    virtual ~RefCounted() {}

    void AddRef() const { ++m_refCount; }
    void RemoveRef() const
    {
        if (m_refCount-- == 1)
        {
            delete this;
        }
    }

    int32_t GetRefCount() const { return m_refCount; }

    RefCounted(const RefCounted&) : m_refCount(0) {}
    RefCounted& operator=(const RefCounted&) { return *this; }

private:
    mutable int32_t m_refCount;
};

template <typename T>
class ref_ptr
{
    struct empty_type;

public:
    ref_ptr(T* p = nullptr) : m_ptr(p) { AddRef(m_ptr); }
    ref_ptr(const ref_ptr& other) : m_ptr(other.m_ptr) { AddRef(m_ptr); }

    template <typename U>
    ref_ptr(const ref_ptr<U>& other) : m_ptr(other.get()) { AddRef(m_ptr); }

    ~ref_ptr() { SubRef(m_ptr); }

    // Add before release, so that assigning the object already held never
    // takes its count through zero.
    ref_ptr& operator=(T* p)
    {
        AddRef(p);
        SubRef(m_ptr);
        m_ptr = p;
        return *this;
    }

    ref_ptr& operator=(const ref_ptr& other) { return *this = other.m_ptr; }

    template <typename U>
    ref_ptr& operator=(const ref_ptr<U>& other)
    {
        return *this = static_cast<T*>(other.get());
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }

    // True exactly when an object is held; the result is useless as any other pointer.
    operator const empty_type*() const { return reinterpret_cast<const empty_type*>(m_ptr); }

    static void AddRef(T* p)
    {
        if (p != nullptr)
        {
            p->AddRef();
        }
    }
    static void SubRef(T* p)
    {
        if (p != nullptr)
        {
            p->RemoveRef();
        }
    }

private:
    T* m_ptr;
};

template <typename T, typename U>
inline bool operator==(const ref_ptr<T>& a, const ref_ptr<U>& b)
{
    return a.get() == b.get();
}

template <typename T, typename U>
inline bool operator!=(const ref_ptr<T>& a, const ref_ptr<U>& b)
{
    return a.get() != b.get();
}

template <typename T, typename U>
inline bool operator==(const ref_ptr<T>& a, const U* b)
{
    return a.get() == b;
}

template <typename T, typename U>
inline bool operator!=(const ref_ptr<T>& a, const U* b)
{
    return a.get() != b;
}

template <typename T>
inline bool operator==(const ref_ptr<T>& a, std::nullptr_t)
{
    return a.get() == nullptr;
}

template <typename T>
inline bool operator!=(const ref_ptr<T>& a, std::nullptr_t)
{
    return a.get() != nullptr;
}

template <typename T>
inline T* get_pointer(T* p)
{
    return p;
}

template <typename T>
inline T* get_pointer(const ref_ptr<T>& p)
{
    return p.get();
}

// A ref_ptr whose member access holds the object's own lock for one call:
// each `->` expression locks, calls and unlocks when the full expression ends.
template <typename T>
class ref_ptr_ts
{
public:
    template <typename U>
    class LockingProxy
    {
    public:
        explicit LockingProxy(U* p) : m_ptr(p) { m_ptr->Lock(); }
        ~LockingProxy() { m_ptr->Unlock(); }
        LockingProxy(const LockingProxy&) = delete;
        LockingProxy& operator=(const LockingProxy&) = delete;
        U* operator->() const { return m_ptr; }

    private:
        U* m_ptr;
    };

    ref_ptr_ts(T* p = nullptr) : m_ptr(p) {}
    ref_ptr_ts(const ref_ptr_ts& other) = default;
    ~ref_ptr_ts() = default;
    ref_ptr_ts& operator=(const ref_ptr_ts&) = delete;

    T* get() const { return m_ptr.get(); }
    // C++17 guaranteed copy elision lets the non-copyable proxy be returned by value.
    LockingProxy<T> operator->() const { return LockingProxy<T>(m_ptr.get()); }

    static void AddRef(T* p) { ref_ptr<T>::AddRef(p); }
    static void SubRef(T* p) { ref_ptr<T>::SubRef(p); }

private:
    // The counting is ref_ptr's; this class adds only the locking member access.
    ref_ptr<T> m_ptr;
};

// Sole owner of an array made with new[].
template <typename T>
class scoped_array
{
    struct empty_type;

public:
    explicit scoped_array(T* p = nullptr) : m_ptr(p) {}
    ~scoped_array() { delete[] m_ptr; }
    scoped_array(const scoped_array&) = delete;
    scoped_array& operator=(const scoped_array&) = delete;

    scoped_array& operator=(T* p)
    {
        if (p != m_ptr)
        {
            delete[] m_ptr;
            m_ptr = p;
        }
        return *this;
    }

    T* get() const { return m_ptr; }
    T& operator[](int i) { return m_ptr[i]; }
    const T& operator[](int i) const { return m_ptr[i]; }
    operator const empty_type*() const { return reinterpret_cast<const empty_type*>(m_ptr); }

private:
    T* m_ptr;
};

} // namespace Korvix
