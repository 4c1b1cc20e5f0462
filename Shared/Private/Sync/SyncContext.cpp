#include "Private/Sync/SyncContext.h"

#include <utility>

#include "Private/Sync/AckOperation.h"
#include "Private/Sync/ArrayElement.h"
#include "Private/Sync/ArrayElementImpl.h"
#include "Private/Sync/CreateOperation.h"
#include "Private/Sync/DeleteOperation.h"
#include "Private/Sync/InsertOperation.h"
#include "Private/Sync/ModifyOperation.h"
#include "Private/Sync/NoopOperation.h"
#include "Private/Sync/ObjectElementImpl.h"
#include "Private/Sync/OpMaker.h"
#include "Private/Sync/PrimitiveElementImpl.h"
#include "Private/Sync/RemoveOperation.h"
#include "Private/Sync/ReplaceOperation.h"
#include "Private/Sync/UpdateOperation.h"
#include "Public/Assert.h"
#include "Public/HashString.h"
#include "Public/Log.h"

namespace Korvix
{
namespace Sync
{

namespace
{

// The tree dump indents at most this many levels.
const int kMaxPrintedDepth = 255;

// Whether a starting value can make an element of the type: a primitive needs its own
// type, an object element its object type as a string; an array (whose value type is
// Empty) ignores the value.
bool ValueFitsType(ElementType type, const XValue& value)
{
    const unsigned char valueType = GetElementValueType(type);
    if (valueType == 0xFF)
    {
        return false;
    }
    return valueType == XValue::Empty || value.GetType() == valueType;
}

} // namespace

SyncContext::SyncContext(AuthorityLevel authorityLevel, int localSystemID, const ref_ptr<User>& localUser)
    : m_link(new ContextLink(this))
    , m_authorityLevel(authorityLevel)
    , m_localSystemID(localSystemID)
    , m_localUser(localUser)
{
    ref_ptr<XString> rootName(new XString("Root"));
    const long long rootGuid = CreateGUID(rootName, kInvalidXGuid);
    m_root = new ObjectElementImpl(this, rootName, rootGuid, User::kInvalidUserID, XValue(std::string("Root")));
    m_guidMap.InsertOrAssign(rootGuid, m_root);

    RegisterOperationMakers();
    RegisterElementMakers();
}

SyncContext::~SyncContext()
{
    // Elements that outlive the context read as invalid from now on.
    m_link->Detach();
}

void SyncContext::RegisterOperationMakers()
{
    m_opFactory.RegisterMaker(Operation::Ack, new OpMakerT<AckOperation>());
    m_opFactory.RegisterMaker(Operation::Noop, new OpMakerT<NoopOperation>());
    m_opFactory.RegisterMaker(Operation::Create, new OpMakerT<CreateOperation>());
    m_opFactory.RegisterMaker(Operation::Modify, new OpMakerT<ModifyOperation>());
    m_opFactory.RegisterMaker(Operation::Delete, new OpMakerT<DeleteOperation>());
    m_opFactory.RegisterMaker(Operation::Replace, new OpMakerT<ReplaceOperation>());
    m_opFactory.RegisterMaker(Operation::Insert, new OpMakerT<InsertOperation>());
    m_opFactory.RegisterMaker(Operation::Update, new OpMakerT<UpdateOperation>());
    m_opFactory.RegisterMaker(Operation::Remove, new OpMakerT<RemoveOperation>());
}

void SyncContext::RegisterElementMakers()
{
    m_elementFactory.RegisterMaker(ElementType::BoolType, new ElementMakerT<BoolElementImpl>());
    m_elementFactory.RegisterMaker(ElementType::Int32Type, new ElementMakerT<IntElementImpl>());
    m_elementFactory.RegisterMaker(ElementType::Int64Type, new ElementMakerT<LongElementImpl>());
    m_elementFactory.RegisterMaker(ElementType::FloatType, new ElementMakerT<FloatElementImpl>());
    m_elementFactory.RegisterMaker(ElementType::DoubleType, new ElementMakerT<DoubleElementImpl>());
    m_elementFactory.RegisterMaker(ElementType::StringType, new ElementMakerT<StringElementImpl>());
    m_elementFactory.RegisterMaker(ElementType::ObjectType, new ElementMakerWithOwnerT<ObjectElementImpl>());
    m_elementFactory.RegisterMaker(ElementType::Int32ArrayType, new ElementMakerT<IntArrayElementImpl>());
    m_elementFactory.RegisterMaker(ElementType::FloatArrayType, new ElementMakerT<FloatArrayElementImpl>());
    m_elementFactory.RegisterMaker(ElementType::StringArrayType, new ElementMakerT<StringArrayElementImpl>());
}

long long SyncContext::CreateGUID(const ref_ptr<XString>& name, long long parentGuid) const
{
    KVX_ASSERT(name);

    std::string path;
    if (parentGuid != kInvalidXGuid)
    {
        path = GetElementPath(parentGuid);
    }
    path += '/';
    path += name->GetString();
    // Read as a C string: a name with a zero byte hashes only up to it.
    return HashString(path.c_str());
}

ref_ptr<ObjectElement> SyncContext::GetRootObject() const
{
    return ref_ptr<ObjectElement>(m_root.get());
}

void SyncContext::AddAppliedOperation(const ref_ptr<Operation>& operation)
{
    m_appliedOperations.push_back(operation);
}

void SyncContext::ClearAppliedOperations()
{
    m_appliedOperations.clear();
}

bool SyncContext::ElementExists(long long guid) const
{
    const ref_ptr<Element>* found = m_guidMap.Find(guid);
    return found != nullptr && *found;
}

bool SyncContext::IsElementInTree(const Element* element) const
{
    if (element == nullptr)
    {
        return false;
    }
    const ref_ptr<Element>* found = m_guidMap.Find(element->GetGUID());
    return found != nullptr && found->get() == element;
}

ref_ptr<Element> SyncContext::GetElement(long long guid) const
{
    const ref_ptr<Element>* found = m_guidMap.Find(guid);
    return found != nullptr ? *found : ref_ptr<Element>();
}

ref_ptr<Element> SyncContext::CreateElement(ElementType type, const ref_ptr<XString>& name, long long guid,
                                            long long parentGuid, int ownerID, XValue value)
{
    // Arguments that break these rules only come from a peer that does not follow the
    // protocol: refuse them, so that the operation can drop the message.
    if (!name)
    {
        KVX_LOG_ERROR("Cannot create an element without a name");
        return nullptr;
    }
    const char* nameText = name->GetString().c_str();
    if (type == ElementType::UnknownType || !m_elementFactory.HasMaker(type))
    {
        KVX_LOG_ERROR("Cannot create element %s of unknown element type %u", nameText, static_cast<unsigned>(type));
        return nullptr;
    }
    if (guid == kInvalidXGuid)
    {
        KVX_LOG_ERROR("Cannot create element %s with the invalid GUID", nameText);
        return nullptr;
    }
    if (name->GetString().find('/') != std::string::npos)
    {
        KVX_LOG_ERROR("Cannot create element %s: element names must not contain '/'", nameText);
        return nullptr;
    }
    if (m_guidMap.Find(guid) != nullptr)
    {
        KVX_LOG_ERROR("Cannot create element %s: GUID %lld is already in the tree", nameText, guid);
        return nullptr;
    }
    if (parentGuid == guid)
    {
        // The new element would be its own child: a reference cycle, and walks up the
        // tree that never end.
        KVX_LOG_ERROR("Cannot create element %s as its own parent", nameText);
        return nullptr;
    }
    if (!ValueFitsType(type, value))
    {
        KVX_LOG_ERROR("Cannot create element %s of type %s from a value of type %u", nameText,
                      kElementTypeNames[static_cast<int>(type)], static_cast<unsigned>(value.GetType()));
        return nullptr;
    }
    if (IsTooDeepUnder(parentGuid))
    {
        KVX_LOG_ERROR("Cannot create element %s: it would be more than %d levels below the root", nameText,
                      kMaxTreeDepth);
        return nullptr;
    }

    ref_ptr<Element> newElement = m_elementFactory.Make(type, this, name, guid, ownerID, value);
    KVX_ASSERT(newElement);
    m_guidMap.Emplace(guid, newElement);

    // A parent that is missing or not an object leaves the element in the tree without one.
    ref_ptr<ObjectElement> parent = ObjectElement::Cast(GetElement(parentGuid));
    if (parent)
    {
        ObjectElementImpl* parentImpl = reflection_cast<ObjectElementImpl>(parent);
        if (parentImpl != nullptr)
        {
            parentImpl->AddChild(newElement);
        }
    }
    return newElement;
}

bool SyncContext::DeleteElement(const ref_ptr<Element>& element)
{
    if (!element)
    {
        KVX_LOG_ERROR("Cannot delete a null element");
        return false;
    }
    if (!IsElementInTree(element.get()))
    {
        KVX_LOG_ERROR("Cannot delete element %s: it is not in the tree", element->GetName()->GetString().c_str());
        return false;
    }
    if (element.get() == static_cast<Element*>(m_root.get()))
    {
        // Without its root the tree could never be reached or rebuilt.
        KVX_LOG_ERROR("Cannot delete the root object");
        return false;
    }

    ref_ptr<ObjectElement> parent = ObjectElement::Cast(element->GetParent());
    if (parent)
    {
        ObjectElementImpl* parentImpl = reflection_cast<ObjectElementImpl>(parent);
        if (parentImpl != nullptr)
        {
            parentImpl->RemoveChild(element);
        }
    }

    DeleteElementRecurs(element);
    return true;
}

void SyncContext::DeleteElementRecurs(const ref_ptr<Element>& element)
{
    // Walked with an explicit stack, so that a deep tree cannot exhaust the call stack.
    // A pre-order walk that visits children first to last, read backwards, is the
    // post-order with children last to first: each element after its descendants.
    std::vector<ref_ptr<Element>> order;
    std::vector<ref_ptr<Element>> stack;
    stack.push_back(element);
    while (!stack.empty())
    {
        ref_ptr<Element> current = stack.back();
        stack.pop_back();
        order.push_back(current);

        ref_ptr<ObjectElement> object = ObjectElement::Cast(current);
        if (object)
        {
            for (int i = object->GetElementCount() - 1; i >= 0; --i)
            {
                stack.push_back(object->GetElementAt(i));
            }
        }
    }

    for (auto it = order.rbegin(); it != order.rend(); ++it)
    {
        const ref_ptr<Element>& removed = *it;
        KVX_ASSERT(m_guidMap.Find(removed->GetGUID()) != nullptr && *m_guidMap.Find(removed->GetGUID()) == removed);
        m_guidMap.Erase(removed->GetGUID());
    }
}

std::string SyncContext::GetElementPath(long long guid) const
{
    // Walk up, then join the names from the root down.
    std::vector<const XString*> names;
    for (ref_ptr<Element> current = GetElement(guid); current; current = current->GetParent())
    {
        names.push_back(current->GetName().get());
    }

    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
    {
        path += '/';
        path += (*it)->GetString();
    }
    return path;
}

std::vector<long long> SyncContext::GetHierarchy(long long guid) const
{
    std::vector<long long> hierarchy;
    for (ref_ptr<Element> currentElement = GetElement(guid); currentElement;
         currentElement = currentElement->GetParent())
    {
        KVX_ASSERT(currentElement->IsValid());
        hierarchy.push_back(currentElement->GetGUID());
    }
    return hierarchy;
}

bool SyncContext::IsTooDeepUnder(long long parentGuid) const
{
    // The new element's depth is the number of elements from its parent to the top.
    int depth = 0;
    for (ref_ptr<Element> current = GetElement(parentGuid); current; current = current->GetParent())
    {
        if (++depth > kMaxTreeDepth)
        {
            return true;
        }
    }
    return false;
}

void SyncContext::PrintSyncDataTree() const
{
    // Depth first with an explicit stack; pushing the children first to last prints them
    // last to first.
    std::vector<std::pair<ref_ptr<const Element>, int>> stack;
    stack.emplace_back(ref_ptr<const Element>(m_root.get()), 0);
    while (!stack.empty())
    {
        std::pair<ref_ptr<const Element>, int> entry = stack.back();
        stack.pop_back();
        PrintElement(entry.first, entry.second);

        if (entry.first->GetElementType() == ElementType::ObjectType)
        {
            const ObjectElement* object = static_cast<const ObjectElement*>(entry.first.get());
            for (int i = 0; i < object->GetElementCount(); ++i)
            {
                stack.emplace_back(ref_ptr<const Element>(object->GetElementAt(i).get()), entry.second + 1);
            }
        }
    }
}

void SyncContext::PrintElement(const ref_ptr<const Element>& element, int depth) const
{
    std::string indent;
    const int levels = depth < kMaxPrintedDepth ? depth : kMaxPrintedDepth;
    for (int i = 0; i < levels; ++i)
    {
        indent += "| ";
    }

    const char* name = element->GetName()->GetString().c_str();
    const char* typeName = kElementTypeNames[static_cast<int>(element->GetElementType())];

    const ArrayElement* array = reflection_cast<const ArrayElement>(element);
    if (array == nullptr)
    {
        KVX_LOG_INFO("%s%s (%s, %s)", indent.c_str(), name, typeName, element->GetXValue().ToString().c_str());
        return;
    }

    KVX_LOG_INFO("%s%s (%s)", indent.c_str(), name, typeName);
    for (int i = 0; i < array->GetCount(); ++i)
    {
        KVX_LOG_INFO("%s %i) %s", indent.c_str(), i, array->GetXValue(i).ToString().c_str());
    }
}

} // namespace Sync
} // namespace Korvix
