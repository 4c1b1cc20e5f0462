#pragma once

// RakNet::RakNetSmartPtr of our reliable-UDP layer (a compatible subset of RakNet,
// implemented over ENet): a shared owning pointer with an atomic count, so several
// threads may copy and drop it. Construction from a raw pointer is explicit, because
// the smart pointer takes ownership.

#include <memory>

namespace RakNet
{

template <class T>
class RakNetSmartPtr
{
public:
    RakNetSmartPtr() {}
    explicit RakNetSmartPtr(T* ptr) : m_ptr(ptr) {}

    bool IsNull() const { return !m_ptr; }
    void SetNull() { m_ptr.reset(); }
    T* Get() const { return m_ptr.get(); }

    T* operator->() const { return m_ptr.get(); }
    T& operator*() const { return *m_ptr; }

    bool operator==(const RakNetSmartPtr& right) const { return m_ptr == right.m_ptr; }
    bool operator!=(const RakNetSmartPtr& right) const { return m_ptr != right.m_ptr; }

private:
    std::shared_ptr<T> m_ptr;
};

} // namespace RakNet
