#pragma once

// Registration receipts: a counted token per registration. When its last reference goes
// while it is still armed, it makes its unregister call once; a receipt that was cleared
// first makes none. The release may happen on any thread; the call then runs there.

#include <type_traits>

#include "Public/Callback.h"
#include "Public/RefCounted.h"

namespace Korvix
{

class Receipt : public AtomicRefCounted
{
public:
    Receipt() {}
    virtual ~Receipt() {}

    // Disarms the receipt so that its release undoes nothing. Nothing to disarm here.
    virtual void Clear() {}
};

// A receipt that names its registration by a process-wide key.
class RegistrationReceipt : public Receipt
{
public:
    explicit RegistrationReceipt(unsigned int key) : m_key(key) {}

    unsigned int GetKey() const { return m_key; }

private:
    unsigned int m_key;
};

// A receipt whose release calls callback(argument).
template <typename A>
class RegistrationReceipt1 : public RegistrationReceipt
{
public:
    // The argument is kept by value even when the unregister call takes a reference.
    typedef typename std::decay<A>::type Argument;

    RegistrationReceipt1(unsigned int key, const Callback<A>& callback, const Argument& argument)
        : RegistrationReceipt(key), m_callback(callback), m_argument(argument)
    {
    }

    ~RegistrationReceipt1() override
    {
        // Disarm before calling, so the call happens at most once even if the callee
        // reaches this receipt again.
        Callback<A> callback(m_callback);
        m_callback.Clear();
        callback.Call(m_argument);
    }

    void Clear() override { m_callback.Clear(); }

private:
    Callback<A> m_callback;
    Argument m_argument;
};

// A receipt whose release calls callback(argument1, argument2).
template <typename A1, typename A2>
class RegistrationReceipt2 : public RegistrationReceipt
{
public:
    typedef typename std::decay<A1>::type Argument1;
    typedef typename std::decay<A2>::type Argument2;

    RegistrationReceipt2(unsigned int key, const Callback2<A1, A2>& callback, const Argument1& argument1,
                         const Argument2& argument2)
        : RegistrationReceipt(key), m_callback(callback), m_argument1(argument1), m_argument2(argument2)
    {
    }

    ~RegistrationReceipt2() override
    {
        Callback2<A1, A2> callback(m_callback);
        m_callback.Clear();
        callback.Call(m_argument1, m_argument2);
    }

    void Clear() override { m_callback.Clear(); }

private:
    Callback2<A1, A2> m_callback;
    Argument1 m_argument1;
    Argument2 m_argument2;
};

// A fresh key from one process-wide atomic counter: 0 first, then 1, 2, ...; it wraps
// after 2^32 registrations. Any thread may call it.
unsigned int GetNewRegistrationKey();

// A receipt whose release calls (object->*method)(argument). The receipt holds a counted
// reference to the object, so the object lives at least as long as the armed receipt.
template <typename O, typename T, typename A, typename X>
ref_ptr<RegistrationReceipt> CreateRegistrationReceipt(const ref_ptr<O>& object, void (T::*method)(A),
                                                       const X& argument)
{
    return ref_ptr<RegistrationReceipt>(new RegistrationReceipt1<A>(
        GetNewRegistrationKey(), Callback<A>(object, method), typename RegistrationReceipt1<A>::Argument(argument)));
}

// The same with two arguments; each converts to the member function's parameter type
// (a message-ID enumerator to unsigned char, an implementation pointer to its interface).
template <typename O, typename T, typename A1, typename A2, typename X1, typename X2>
ref_ptr<RegistrationReceipt> CreateRegistrationReceipt(const ref_ptr<O>& object, void (T::*method)(A1, A2),
                                                       const X1& argument1, const X2& argument2)
{
    typedef RegistrationReceipt2<A1, A2> ReceiptType;
    return ref_ptr<RegistrationReceipt>(new ReceiptType(GetNewRegistrationKey(), Callback2<A1, A2>(object, method),
                                                        typename ReceiptType::Argument1(argument1),
                                                        typename ReceiptType::Argument2(argument2)));
}

} // namespace Korvix
