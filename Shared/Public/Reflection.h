#pragma once

// A small run-time type system of our own (the language's RTTI is not used). It answers
// two questions about an object reached through some interface pointer:
//   IsA<T>(p)             - is the object's reflected type exactly T?
//   reflection_cast<T>(p) - where is the object's T part? null when it has none.
// Every reflected class owns one static type record listing its reflected direct bases
// and how to convert a pointer to each; casts walk these lists, adjusting the address
// at every step, so bases that are not first (multiple inheritance) work.
//
// Making a class reflected
// ------------------------
// In the class body (usually first, it leaves the access at public):
//     KVX_REFLECTION_DECLARE(XSocketImpl)        // the class has a reflected base
//     KVX_REFLECTION_DECLARE_ROOT(IUpdateable)   // the class starts a reflected hierarchy
// Both declare the five reflection members: the static record m_typeInfo<Class>, the
// static MyTypeInfo(), and the virtual GetTypeInfo() and CastToBase(int) (non-const and
// const). DECLARE overrides the inherited virtuals; DECLARE_ROOT introduces them, in
// that order, with no virtual destructor of its own. A class that inherits reflection
// from two bases (KvxObject and IUpdateable, say) must use DECLARE, so that the members
// are unambiguous through a pointer to it.
//
// In exactly one source file, at namespace scope inside the class's own namespace and
// with the unqualified class name (it becomes the registered name):
//     KVX_REFLECTION_DEFINE(XSocketManager, Reflection::KvxObject, IUpdateable);
//     KVX_REFLECTION_DEFINE(IUpdateable);
// listing the reflected direct bases in order; a cast tries them in that order.
//
// A class derived from a reflected class that declares nothing reports its nearest
// reflected ancestor's record. IsA tests the exact reflected type: an object of a class
// with its own record is not IsA of its bases; reflection_cast finds the bases.
//
// The records are built during static initialisation and read-only afterwards, so the
// queries may run on any thread.

#include <list>
#include <string>
#include <type_traits>

#include "Public/Assert.h"
#include "Public/RefCounted.h"

namespace Korvix
{

template <typename T, typename P>
bool IsA(const P& p);

namespace Reflection
{

// Converts a pointer to a derived class into a pointer to one of its bases. The
// converters live for the whole process and are never deleted through this interface.
class ToBase
{
public:
    virtual void* operator()(void* derived) const = 0;

protected:
    ~ToBase() = default;
};

template <typename Derived, typename Base>
class ToBaseT : public ToBase
{
public:
    // The ordinary derived-to-base conversion adjusts the address for a base that is not
    // first, and keeps null null.
    void* operator()(void* derived) const override
    {
        return static_cast<Base*>(static_cast<Derived*>(derived));
    }
};

class TypeInfo
{
public:
    struct BaseClassInfo
    {
        const TypeInfo* m_baseType;
        const ToBase* m_toBase;
    };

    explicit TypeInfo(const std::string& name);

    // Process-wide counter: 0 for the first record built, then 1, 2, ...
    static int GetNextTypeID();

    int GetID() const { return m_typeID; }
    std::string GetName() const { return m_name; }

    // True for the record's own ID and for the ID of any reflected base, however deep.
    bool IsDerivedFrom(int typeID) const;

    // Given a pointer to an object of exactly this record's type, returns the address of
    // its part of the type `typeID`, or null when the type is neither this one nor a
    // reflected base. Only the first registered base that leads to the type is followed.
    void* CastToBase(void* object, int typeID) const;
    const void* CastToBase(const void* object, int typeID) const;

protected:
    int m_typeID;
    std::string m_name;
    std::list<BaseClassInfo> m_bases;
};

template <typename T>
class TypeInfoT : public TypeInfo
{
public:
    static TypeInfoT CreateTypeInfo(std::string name) { return TypeInfoT(name); }

    // Appends a reflected direct base; returns the record so that registrations chain.
    // Only the base record's address is kept, so records of different source files may
    // be built in any order.
    template <typename B>
    TypeInfoT& BaseClass()
    {
        static_assert(std::is_base_of<B, T>::value, "a reflected base must be a base class");
        // One stateless converter per pair, alive for the whole process and shared by
        // every copy of the record (a heap one would be reported as leaked at exit).
        static const ToBaseT<T, B> s_toBase;
        m_bases.push_back(BaseClassInfo{&B::MyTypeInfo(), &s_toBase});
        return *this;
    }

    // The body of the virtual CastToBase of class T; `derived` must be exactly a T.
    void* CastTo(T* derived, int typeID) const;
    const void* CastTo(const T* derived, int typeID) const;

private:
    explicit TypeInfoT(const std::string& name)
        : TypeInfo(name)
    {
    }
};

template <typename T>
void* TypeInfoT<T>::CastTo(T* derived, int typeID) const
{
    KVX_ASSERT(IsA<T>(derived));
    return CastToBase(static_cast<void*>(derived), typeID);
}

template <typename T>
const void* TypeInfoT<T>::CastTo(const T* derived, int typeID) const
{
    KVX_ASSERT(IsA<T>(derived));
    return CastToBase(static_cast<const void*>(derived), typeID);
}

namespace Detail
{

// The registration statement behind KVX_REFLECTION_DEFINE: one BaseClass<B>() per base,
// in the order given.
template <typename T, typename... Bases>
TypeInfoT<T> RegisterType(const char* name)
{
    TypeInfoT<T> info = TypeInfoT<T>::CreateTypeInfo(name);
    (info.template BaseClass<Bases>(), ...);
    return info;
}

} // namespace Detail

} // namespace Reflection

#define KVX_REFLECTION_MEMBERS_(Class, VirtualKeyword, OverrideKeyword)                          \
public:                                                                                            \
    static const ::Korvix::Reflection::TypeInfoT<Class> m_typeInfo##Class;                         \
    static const ::Korvix::Reflection::TypeInfoT<Class>& MyTypeInfo() { return m_typeInfo##Class; } \
    VirtualKeyword const ::Korvix::Reflection::TypeInfo& GetTypeInfo() const OverrideKeyword        \
    {                                                                                              \
        return m_typeInfo##Class;                                                                  \
    }                                                                                              \
    VirtualKeyword void* CastToBase(int typeID) OverrideKeyword                                    \
    {                                                                                              \
        return m_typeInfo##Class.CastTo(this, typeID);                                             \
    }                                                                                              \
    VirtualKeyword const void* CastToBase(int typeID) const OverrideKeyword                        \
    {                                                                                              \
        return m_typeInfo##Class.CastTo(this, typeID);                                             \
    }

#define KVX_REFLECTION_DECLARE(Class) KVX_REFLECTION_MEMBERS_(Class, , override)
#define KVX_REFLECTION_DECLARE_ROOT(Class) KVX_REFLECTION_MEMBERS_(Class, virtual, )

// The class is always the first argument, so the variadic part is never empty; the extra
// level lets the first argument be expanded before it is pasted into the member name.
#define KVX_REFLECTION_FIRST_(first, ...) first
#define KVX_REFLECTION_DEFINE_PASTE_(Class, ...)                                                   \
    const ::Korvix::Reflection::TypeInfoT<Class> Class::m_typeInfo##Class =                        \
        ::Korvix::Reflection::Detail::RegisterType<__VA_ARGS__>(#Class)
#define KVX_REFLECTION_DEFINE_EXPAND_(Class, ...) KVX_REFLECTION_DEFINE_PASTE_(Class, __VA_ARGS__)
#define KVX_REFLECTION_DEFINE(...)                                                                 \
    KVX_REFLECTION_DEFINE_EXPAND_(KVX_REFLECTION_FIRST_(__VA_ARGS__, unused), __VA_ARGS__)

namespace Reflection
{

// The root of most reflected hierarchies.
class KvxObject
{
public:
    virtual ~KvxObject();
    KVX_REFLECTION_DECLARE_ROOT(KvxObject)
};

} // namespace Reflection

// True exactly when the reflected type of the object behind `p` (a raw pointer or a
// ref_ptr, never null) is T itself.
template <typename T, typename P>
bool IsA(const P& p)
{
    return get_pointer(p)->GetTypeInfo().GetID() == std::remove_cv_t<T>::MyTypeInfo().GetID();
}

// The object's T part (reflection_cast<const T> for a pointer to const), or null when
// the object's reflected type is neither T nor derived from it. `p` must not be null.
template <typename T, typename P>
T* reflection_cast(const P& p)
{
    auto* object = get_pointer(p);
    const int typeID = std::remove_cv_t<T>::MyTypeInfo().GetID();
    if constexpr (std::is_const<T>::value)
    {
        const auto* constObject = object;
        return static_cast<T*>(constObject->CastToBase(typeID));
    }
    else
    {
        return static_cast<T*>(object->CastToBase(typeID));
    }
}

} // namespace Korvix
