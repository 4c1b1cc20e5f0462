#include "Public/Reflection.h"

#include <atomic>

namespace Korvix
{
namespace Reflection
{

namespace
{

// Constant-initialised, so it is ready before any record of any source file is built.
// Records are built on one thread during static initialisation; the counter is atomic
// only so that a record built later (a function-local static, say) cannot race it.
std::atomic<int> g_nextTypeID{0};

} // namespace

TypeInfo::TypeInfo(const std::string& name)
    : m_typeID(GetNextTypeID())
    , m_name(name)
{
}

int TypeInfo::GetNextTypeID()
{
    return g_nextTypeID.fetch_add(1, std::memory_order_relaxed);
}

bool TypeInfo::IsDerivedFrom(int typeID) const
{
    if (typeID == m_typeID)
    {
        return true;
    }
    for (const BaseClassInfo& base : m_bases)
    {
        if (base.m_baseType->IsDerivedFrom(typeID))
        {
            return true;
        }
    }
    return false;
}

void* TypeInfo::CastToBase(void* object, int typeID) const
{
    if (object == nullptr)
    {
        return nullptr;
    }
    if (typeID == m_typeID)
    {
        return object;
    }
    for (const BaseClassInfo& base : m_bases)
    {
        if (base.m_baseType->IsDerivedFrom(typeID))
        {
            return base.m_baseType->CastToBase((*base.m_toBase)(object), typeID);
        }
    }
    return nullptr;
}

const void* TypeInfo::CastToBase(const void* object, int typeID) const
{
    // Only the address is adjusted; nothing is written through it.
    return CastToBase(const_cast<void*>(object), typeID);
}

KvxObject::~KvxObject() = default;

KVX_REFLECTION_DEFINE(KvxObject);

} // namespace Reflection
} // namespace Korvix
