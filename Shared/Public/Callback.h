#pragma once

// Bound member-function calls: the way to hand "call this method on that object" to
// someone else (receipts, array adapters, message routers, handshake completion, the
// network thread's per-peer receive paths).
//
// A callback holds a counted reference to one immutable bound call, so copies share it
// and a callback may be copied, called and released on different threads. The callback
// object itself is not synchronised.

#include <type_traits>
#include <utility>

#include "Public/Assert.h"
#include "Public/RefCounted.h"

namespace Korvix
{

namespace CallbackDetail
{

// The machinery shared by Callback, Callback2 and Callback3; Args are the parameter
// types of the bound member function.
template <typename... Args>
class BoundCall
{
public:
    // One bound call; shared by every copy of the callback that made it.
    class MemberFunc : public AtomicRefCounted
    {
    public:
        virtual void Call(Args... args) const = 0;
    };

    // Binds a plain object pointer: the object must outlive every copy of the callback,
    // or the callback must be cleared first.
    template <typename T>
    class MemberFuncT : public MemberFunc
    {
    public:
        typedef void (T::*Method)(Args...);

        MemberFuncT(T* object, Method method) : m_object(object), m_method(method)
        {
            KVX_ASSERT(object != nullptr);
            KVX_ASSERT(method != nullptr);
        }

        void Call(Args... args) const override { (m_object->*m_method)(std::forward<Args>(args)...); }

    private:
        T* m_object;
        Method m_method;
    };

    // Binds a counted object: the bound call keeps the object alive.
    template <typename T>
    class MemberFuncTRef : public MemberFunc
    {
    public:
        typedef void (T::*Method)(Args...);

        MemberFuncTRef(const ref_ptr<T>& object, Method method) : m_object(object), m_method(method)
        {
            KVX_ASSERT(object);
            KVX_ASSERT(method != nullptr);
        }

        void Call(Args... args) const override { (m_object.get()->*m_method)(std::forward<Args>(args)...); }

    private:
        ref_ptr<T> m_object;
        Method m_method;
    };

    bool IsBound() const { return m_func.get() != nullptr; }

    // Calls the bound member function; nothing when unbound.
    void Call(Args... args) const
    {
        // Hold the bound call for the length of the call: the callee may clear or replace
        // the very callback that is calling it, and a call bound by reference must keep
        // its object alive until it returns.
        ref_ptr<MemberFunc> func(m_func);
        if (func)
        {
            func->Call(std::forward<Args>(args)...);
        }
    }

    // Releases the bound call (and any reference it holds); unbound afterwards.
    void Clear() { m_func = nullptr; }

protected:
    BoundCall() {}
    explicit BoundCall(MemberFunc* func) : m_func(func) {}

    ref_ptr<MemberFunc> m_func;
};

} // namespace CallbackDetail

// A bound call with one argument.
template <typename A>
class Callback : public CallbackDetail::BoundCall<A>
{
    typedef CallbackDetail::BoundCall<A> Base;

public:
    using typename Base::MemberFunc;
    template <typename T>
    using MemberFuncT = typename Base::template MemberFuncT<T>;
    template <typename T>
    using MemberFuncTRef = typename Base::template MemberFuncTRef<T>;

    Callback() {}

    // The object must outlive every copy, or the callback must be cleared first.
    template <typename O, typename T>
    Callback(O* object, void (T::*method)(A)) : Base(new MemberFuncT<T>(object, method))
    {
    }

    // Keeps the object alive as long as any copy is bound.
    template <typename O, typename T>
    Callback(const ref_ptr<O>& object, void (T::*method)(A)) : Base(new MemberFuncTRef<T>(ref_ptr<T>(object), method))
    {
    }
};

// A bound call with two arguments.
template <typename A1, typename A2>
class Callback2 : public CallbackDetail::BoundCall<A1, A2>
{
    typedef CallbackDetail::BoundCall<A1, A2> Base;

public:
    using typename Base::MemberFunc;
    template <typename T>
    using MemberFuncT = typename Base::template MemberFuncT<T>;
    template <typename T>
    using MemberFuncTRef = typename Base::template MemberFuncTRef<T>;

    Callback2() {}

    template <typename O, typename T>
    Callback2(O* object, void (T::*method)(A1, A2)) : Base(new MemberFuncT<T>(object, method))
    {
    }

    template <typename O, typename T>
    Callback2(const ref_ptr<O>& object, void (T::*method)(A1, A2))
        : Base(new MemberFuncTRef<T>(ref_ptr<T>(object), method))
    {
    }
};

// A bound call with three arguments; bound through a plain object pointer only.
template <typename A1, typename A2, typename A3>
class Callback3 : public CallbackDetail::BoundCall<A1, A2, A3>
{
    typedef CallbackDetail::BoundCall<A1, A2, A3> Base;

public:
    using typename Base::MemberFunc;
    template <typename T>
    using MemberFuncT = typename Base::template MemberFuncT<T>;

    Callback3() {}

    template <typename O, typename T>
    Callback3(O* object, void (T::*method)(A1, A2, A3)) : Base(new MemberFuncT<T>(object, method))
    {
    }
};

template <typename O, typename T, typename A>
Callback<A> CreateCallback(O* object, void (T::*method)(A))
{
    return Callback<A>(object, method);
}

template <typename O, typename T, typename A>
Callback<A> CreateCallback(const ref_ptr<O>& object, void (T::*method)(A))
{
    return Callback<A>(object, method);
}

template <typename O, typename T, typename A1, typename A2>
Callback2<A1, A2> CreateCallback2(O* object, void (T::*method)(A1, A2))
{
    return Callback2<A1, A2>(object, method);
}

template <typename O, typename T, typename A1, typename A2>
Callback2<A1, A2> CreateCallback2(const ref_ptr<O>& object, void (T::*method)(A1, A2))
{
    return Callback2<A1, A2>(object, method);
}

template <typename O, typename T, typename A1, typename A2, typename A3>
Callback3<A1, A2, A3> CreateCallback3(O* object, void (T::*method)(A1, A2, A3))
{
    return Callback3<A1, A2, A3>(object, method);
}

} // namespace Korvix
