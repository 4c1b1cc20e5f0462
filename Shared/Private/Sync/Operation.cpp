/*
 * Holds what the kinds of operation share: the ancestor list with its wire form, and the lookups
 * by which they find their target in the tree. Constructors and DeserializeHierarchy fill the list
 * through ResizeHierarchy, while readers go through Ancestors(), which picks the storage from
 * m_ancestorCount, so count and storage must change together. A lookup that finds no fitting
 * target answers with null or 0xFF, which an Apply can turn into a logged failure through Refuse.
 */
#include "Private/Sync/Operation.h"

#include <algorithm>

#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/SyncContext.h"
#include "Public/Assert.h"
#include "Public/Element.h"
#include "Public/Log.h"
#include "Public/NetworkInMessage.h"
#include "Public/NetworkOutMessage.h"
#include "Public/XValue.h"

namespace Korvix
{
namespace Sync
{

// The order must follow the values of Operation::Type, because GetTypeName indexes this table
// without a range check.
const char* const kOpTypeNames[Operation::kTypeCount] = {
    "Ack", "Noop", "Create", "Modify", "Delete", "Replace", "Insert", "Update", "Remove",
};

Operation::Operation(Type type, AuthorityLevel level)
    : m_type(type)
    , m_authorityLevel(level)
    , m_isProcessLifetime(false)
{
}

Operation::Operation(Type type, AuthorityLevel level, const std::vector<long long>& hierarchy)
    : m_type(type)
    , m_authorityLevel(level)
    , m_isProcessLifetime(false)
{
    // m_ancestorCount is already 0 from its initializer, so ResizeHierarchy frees nothing here
    // even though the union has not been set yet.
    std::copy(hierarchy.begin(), hierarchy.end(), ResizeHierarchy(static_cast<uint32_t>(hierarchy.size())));
}

// The process-lifetime mark is not copied, so a copy of the shared Noop is counted and deleted
// like any other operation.
Operation::Operation(const Operation& other)
    : RefCounted()
    , m_type(other.m_type)
    , m_authorityLevel(other.m_authorityLevel)
    , m_isProcessLifetime(false)
{
    std::copy(other.Ancestors(), other.Ancestors() + other.m_ancestorCount, ResizeHierarchy(other.m_ancestorCount));
}

Operation::~Operation()
{
    ResizeHierarchy(0);
}

long long* Operation::ResizeHierarchy(uint32_t count)
{
    // The old count says which union member is in use, so it is tested before being overwritten.
    // Going from 5 ancestors to 2 frees the heap block and returns the in-place array; going from
    // 2 to 5 frees nothing and allocates. Old entries are not carried over: the caller must fill
    // all `count` places.
    if (m_ancestorCount > kAncestorsInPlace)
    {
        delete[] m_ancestors.onHeap;
    }
    m_ancestorCount = count;
    if (count > kAncestorsInPlace)
    {
        m_ancestors.onHeap = new long long[count];
        return m_ancestors.onHeap;
    }
    return m_ancestors.inPlace;
}

std::vector<long long> Operation::GetHierarchy() const
{
    return std::vector<long long>(Ancestors(), Ancestors() + m_ancestorCount);
}

unsigned char GetElementValueType(ElementType type)
{
    switch (type)
    {
    case ElementType::BoolType:
        return XValue::Bool;
    case ElementType::Int32Type:
        return XValue::Int;
    case ElementType::Int64Type:
        return XValue::Int64;
    case ElementType::FloatType:
        return XValue::Float;
    case ElementType::DoubleType:
        return XValue::Double;
    case ElementType::StringType:
    case ElementType::ObjectType:
        return XValue::String;
    case ElementType::Int32ArrayType:
    case ElementType::FloatArrayType:
    case ElementType::StringArrayType:
        return XValue::Empty;
    default:
        return 0xFF;
    }
}

unsigned char GetArrayEntryType(ElementType type)
{
    switch (type)
    {
    case ElementType::Int32ArrayType:
        return XValue::Int;
    case ElementType::FloatArrayType:
        return XValue::Float;
    case ElementType::StringArrayType:
        return XValue::String;
    default:
        return 0xFF;
    }
}

const char* Operation::GetTypeName() const
{
    return kOpTypeNames[m_type];
}

bool Operation::IsDescendantOf(long long guid) const
{
    return std::find(Ancestors(), Ancestors() + m_ancestorCount, guid) != Ancestors() + m_ancestorCount;
}

long long Operation::GetFirstAncestor() const
{
    return m_ancestorCount == 0 ? kInvalidXGuid : Ancestors()[0];
}

void Operation::SerializeHierarchy(const ref_ptr<NetworkOutMessage>& msg) const
{
    msg->Write(static_cast<unsigned int>(m_ancestorCount));
    for (const long long* guid = Ancestors(); guid != Ancestors() + m_ancestorCount; ++guid)
    {
        msg->Write(*guid);
    }
}

bool Operation::DeserializeHierarchy(NetworkInMessage& msg)
{
    const unsigned int count = msg.ReadUInt32();
    if (msg.HasFailed())
    {
        return false;
    }
    // Each entry takes 8 bytes: a count the rest of the message cannot hold is refused
    // before anything is reserved.
    const unsigned long long bytesLeft = msg.GetUnreadBitsCount() / 8;
    // The count is widened to 64 bits before multiplying. In 32 bits, 0x20000000 * 8 would wrap to
    // 0 and pass the check.
    if (static_cast<unsigned long long>(count) * 8 > bytesLeft)
    {
        msg.MarkFailed();
        return false;
    }
    // A target has at most as many ancestors as the tree has levels; a longer list would
    // only make every transform against it slower.
    if (count > static_cast<unsigned int>(SyncContext::kMaxTreeDepth))
    {
        msg.MarkFailed();
        return false;
    }
    // The received list takes the place of one already held.
    long long* to = ResizeHierarchy(count);
    for (unsigned int i = 0; i < count; ++i)
    {
        to[i] = msg.ReadInt64();
    }
    // The reads in the loop are not checked one by one; a failure among them shows up here, when
    // the list already has its full size.
    return !msg.HasFailed();
}

bool Operation::Refuse(const char* reason) const
{
    KVX_LOG_ERROR("Refused sync operation (%s): %s", reason, GetOpDescription().c_str());
    return false;
}

std::vector<long long> Operation::GetParentHierarchy(const SyncContext& context, long long guid)
{
    const ref_ptr<Element> element = context.GetElement(guid);
    KVX_ASSERT(element);
    const ref_ptr<Element> parent = element->GetParent();
    KVX_ASSERT(parent);
    // For an element in object P directly under root R this gives P, then R. The root itself has
    // no parent and must not be passed in.
    return context.GetHierarchy(parent->GetGUID());
}

ref_ptr<ObjectElementImpl> Operation::FindObjectImpl(const SyncContext& context, long long guid)
{
    const ref_ptr<Element> element = context.GetElement(guid);
    if (!element)
    {
        return nullptr;
    }
    return reflection_cast<ObjectElementImpl>(element);
}

Operation::ArrayTarget Operation::FindArray(const SyncContext& context, long long guid)
{
    // Starts out as a misfit, so an unknown GUID returns a null array and 0xFF without further
    // steps.
    ArrayTarget target{context.GetElement(guid), nullptr, 0xFF};
    if (target.element)
    {
        target.array = reflection_cast<ArrayElement>(target.element);
        target.entryType = GetArrayEntryType(target.element->GetElementType());
        if (target.entryType == 0xFF)
        {
            // Clearing the view for a type without an entry code lets callers test `array` alone.
            target.array = nullptr;
        }
    }
    return target;
}

} // namespace Sync
} // namespace Korvix
