/*
 * Makes elements by looking up the maker filed under a type and handing the arguments on to it, so
 * a type can be made only after RegisterMaker was called for it.
 */
#include "Private/Sync/ElementFactory.h"

#include "Public/Assert.h"

namespace Korvix
{
namespace Sync
{

const char* const kElementTypeNames[kElementTypeCount] = {
    "UnknownType", "BoolType",   "Int32Type",      "Int64Type",      "FloatType",       "DoubleType",
    "StringType",  "ObjectType", "Int32ArrayType", "FloatArrayType", "StringArrayType",
};

void ElementFactory::RegisterMaker(ElementType type, const ref_ptr<ElementMaker>& maker)
{
    m_makers[type] = maker;
}

ref_ptr<Element> ElementFactory::Make(ElementType type, SyncContext* context, const ref_ptr<XString>& name,
                                      long long guid, int ownerID, const XValue& value) const
{
    KVX_ASSERT(name);

    auto it = m_makers.find(type);
    // A null maker counts as none here, although HasMaker answers true for its type.
    if (it == m_makers.end() || !it->second)
    {
        return ref_ptr<Element>();
    }
    return it->second->Create(context, name, guid, ownerID, value);
}

} // namespace Sync
} // namespace Korvix
