#pragma once

// One participant's copy of one shared element tree, with what the operations need to
// work on it: the root object, the map from GUID to element, the factories that make
// elements and empty operations by type, the transform table, the list of local changes
// not yet sent, and the local authority level, system ID and user.
//
// Used from one thread only: the one that drives its sync manager. Always held through
// ref_ptr (elements and operations take counted references to it for the length of a
// call).
//
// Input from peers reaches the tree through the operations. The queries here never
// assert (GetElement gives null, ElementExists false), and CreateElement and
// DeleteElement refuse, with an error line, arguments that only a peer breaking the
// protocol could send, so that an operation's Apply can check its result and drop the
// message instead of stopping the process.

#include <string>
#include <vector>

#include "Private/Sync/ElementFactory.h"
#include "Private/Sync/Operation.h"
#include "Private/Sync/OperationFactory.h"
#include "Private/Sync/TransformManager.h"
#include "Private/Utils/ShardedHashMap.h"
#include "Public/AuthorityLevel.h"
#include "Public/Element.h"
#include "Public/ElementType.h"
#include "Public/ObjectElement.h"
#include "Public/RefCounted.h"
#include "Public/User.h"
#include "Public/XString.h"
#include "Public/XValue.h"

namespace Korvix
{
namespace Sync
{

class ObjectElementImpl;
class SyncContext;

// The elements' way to their context. Elements keep no counted reference to the context;
// they reach it through this shared link, which the context cuts when it is destroyed,
// so that an element outliving its context reads as invalid instead of using freed memory.
class ContextLink : public AtomicRefCounted
{
public:
    explicit ContextLink(SyncContext* context) : m_context(context) {}

    // Null once the context is gone.
    SyncContext* Get() const { return m_context; }
    void Detach() { m_context = nullptr; }

private:
    SyncContext* m_context;
};

class SyncContext : public AtomicRefCounted
{
public:
    SyncContext(AuthorityLevel authorityLevel, int localSystemID, const ref_ptr<User>& localUser);
    ~SyncContext() override;

    SyncContext(const SyncContext&) = delete;
    SyncContext& operator=(const SyncContext&) = delete;

    // The GUID that a child of that name under the parent GUID gets: the hash of the
    // parent's path, "/" and the name. A parent GUID that is not in the tree (or -1)
    // contributes an empty path.
    long long CreateGUID(const ref_ptr<XString>& name, long long parentGuid) const;

    // The root object, named "Root" with the object type "Root"; never replaced.
    ref_ptr<ObjectElement> GetRootObject() const;

    const TransformManager& GetTransformManager() const { return m_transformManager; }
    const OperationFactory& GetOpFactory() const { return m_opFactory; }

    // Local operations already applied here, oldest first, until the sync manager sends
    // them and clears the list.
    void AddAppliedOperation(const ref_ptr<Operation>& operation);
    const std::vector<ref_ptr<Operation>>& GetAppliedOperations() const { return m_appliedOperations; }
    void ClearAppliedOperations();

    // True when an element is filed under the GUID.
    bool ElementExists(long long guid) const;
    // True when this very object is filed under its GUID; what an element's IsValid asks.
    bool IsElementInTree(const Element* element) const;
    // The element filed under the GUID anywhere in the tree; null when there is none.
    ref_ptr<Element> GetElement(long long guid) const;

    int GetLocalSystemID() const { return m_localSystemID; }
    AuthorityLevel GetAuthorityLevel() const { return m_authorityLevel; }
    const ref_ptr<User>& GetLocalUser() const { return m_localUser; }

    // Makes an element through the element factory, files it under the GUID and, when the
    // parent GUID names an object element, adds it to that object's children; otherwise
    // it stays in the tree without a parent. Records nothing and tells no listener.
    // Returns null, with an error line, and changes nothing when the type has no maker,
    // the GUID is -1 or already filed, the name is null or contains '/', the value does
    // not fit the type (a primitive needs its own type, an object element a string), or
    // the element would be deeper than kMaxTreeDepth.
    ref_ptr<Element> CreateElement(ElementType type, const ref_ptr<XString>& name, long long guid,
                                   long long parentGuid, int ownerID, XValue value);

    // Takes the element out of its parent's children and removes it and everything under
    // it from the tree; the removed elements keep their links among themselves. Records
    // nothing and tells no listener. Returns false, with an error line, and changes
    // nothing for a null element, one that is not in the tree, or the root.
    bool DeleteElement(const ref_ptr<Element>& element);

    // "/Root/a/b" for the element filed under the GUID; empty when none is.
    std::string GetElementPath(long long guid) const;

    // The GUID and those of its ancestors, nearest first; empty when it is not filed.
    std::vector<long long> GetHierarchy(long long guid) const;

    // How far below the root an element may be. Every operation carries its target's
    // ancestors, so depth costs bytes on every change and quadratic bytes when the whole
    // tree is sent; a peer must not be able to make that unbounded.
    static constexpr int kMaxTreeDepth = 128;

    // Whether an element created under `parentGuid` would lie more than kMaxTreeDepth
    // levels below the top of its tree. Walks at most kMaxTreeDepth + 1 ancestors.
    bool IsTooDeepUnder(long long parentGuid) const;

    // Logs the whole tree at Info severity, one line per element and array entry.
    void PrintSyncDataTree() const;

    const ref_ptr<ContextLink>& GetLink() const { return m_link; }

private:
    // The lines of one element (and of an array's entries) at the given depth.
    void PrintElement(const ref_ptr<const Element>& element, int depth) const;
    // Unfiles the element and everything under it, each element after its descendants.
    void DeleteElementRecurs(const ref_ptr<Element>& element);
    void RegisterOperationMakers();
    void RegisterElementMakers();

    // Declared first so that it outlives everything else; cut first in the destructor.
    ref_ptr<ContextLink> m_link;
    ref_ptr<ObjectElementImpl> m_root;
    TransformManager m_transformManager;
    std::vector<ref_ptr<Operation>> m_appliedOperations;
    // Every element of the tree by GUID. Grows without a rehash of millions of entries in
    // one creation, so that a large tree arriving in slices keeps each slice short.
    ShardedHashMap<long long, ref_ptr<Element>> m_guidMap;
    AuthorityLevel m_authorityLevel;
    int m_localSystemID;
    OperationFactory m_opFactory;
    ElementFactory m_elementFactory;
    ref_ptr<User> m_localUser;
};

} // namespace Sync
} // namespace Korvix
