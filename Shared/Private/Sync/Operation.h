#pragma once

// One change to a shared element tree, as it is applied locally, sent to peers,
// transformed against concurrent changes and finally announced to listeners.
//
// Operations are immutable once built, except for the authority level (which a relaying
// participant overwrites) and what Apply records for Notify. They are used by one thread
// at a time and counted with a plain reference count; the one exception is the shared
// Noop instance, which every session thread of the server may hold at once and which is
// therefore not counted at all (it lives for the whole process).

#include <cstdint>
#include <string>
#include <vector>

#include "Public/AuthorityLevel.h"
#include "Public/ElementType.h"
#include "Public/RefCounted.h"

namespace Korvix
{

class Element;
class NetworkInMessage;
class NetworkOutMessage;

namespace Sync
{

class ArrayElement;
class ObjectElementImpl;
class SyncContext;

class Operation : public RefCounted
{
public:
    // Stored and sent as one unsigned byte.
    enum Type : uint8_t
    {
        Ack = 0,
        Noop = 1,
        Create = 2,
        Modify = 3,
        Delete = 4,
        Replace = 5,
        Insert = 6,
        Update = 7,
        Remove = 8,
    };

    // Number of operation types; every type byte at or above it is unknown.
    static const int kTypeCount = 9;

    virtual ~Operation();

    // GUID of the element the operation changes; kInvalidXGuid (-1) for Ack and Noop.
    virtual long long GetTargetGuid() const = 0;

    // Performs the change on the context's tree. Returns false, with an error line and
    // without touching the tree, when the operation does not fit the tree (an unknown
    // GUID, a GUID already taken, a wrong element type, a parent that is not an object,
    // an index outside the array, a value of the wrong type). Such operations only come
    // from a peer that does not follow the protocol; the caller drops them and the peer.
    virtual bool Apply(const ref_ptr<SyncContext>& context) = 0;

    // Writes the body (not the type byte) to the message.
    virtual void Serialize(const ref_ptr<NetworkOutMessage>& msg) const = 0;

    // Reads the body from the message. Returns false when the body could not be read
    // (the message ended early, a tagged value had an unknown type, a count exceeded the
    // bytes left); the message is then marked failed and the operation must not be used.
    virtual bool Deserialize(NetworkInMessage& msg) = 0;

    // Tells the element listeners about an operation that Apply has performed. Changes
    // whose element or parent has since left the tree are skipped.
    virtual void Notify(const ref_ptr<SyncContext>& context) const = 0;

    // One line of text for diagnostics, at most 511 characters.
    virtual std::string GetOpDescription() const = 0;

    Type GetType() const { return m_type; }
    const char* GetTypeName() const;

    AuthorityLevel GetAuthorityLevel() const { return m_authorityLevel; }
    void SetAuthorityLevel(AuthorityLevel level) { m_authorityLevel = level; }

    // A copy of the GUIDs of the target's ancestors: parent first, root last.
    std::vector<long long> GetHierarchy() const;

    // True when guid is one of the target's ancestors; never for the target itself.
    bool IsDescendantOf(long long guid) const;

    // Hide RefCounted's counting so that the shared Noop instance is never counted: it is
    // held from several threads at once and must never be deleted.
    void AddRef() const
    {
        if (!m_isProcessLifetime)
        {
            RefCounted::AddRef();
        }
    }
    void RemoveRef() const
    {
        if (!m_isProcessLifetime)
        {
            RefCounted::RemoveRef();
        }
    }

protected:
    Operation(Type type, AuthorityLevel level);
    Operation(Type type, AuthorityLevel level, const std::vector<long long>& hierarchy);

    // A copy keeps type, level and hierarchy; it is a new, separately counted object.
    Operation(const Operation& other);
    Operation& operator=(const Operation&) = delete;

    // The first hierarchy entry, kInvalidXGuid when the hierarchy is empty.
    long long GetFirstAncestor() const;

    // Hierarchy on the wire: an unsigned 32-bit count, then the GUIDs.
    void SerializeHierarchy(const ref_ptr<NetworkOutMessage>& msg) const;
    // Appends the received GUIDs. A count that the unread bytes cannot hold marks the
    // message failed before anything is reserved.
    bool DeserializeHierarchy(NetworkInMessage& msg);

    // Logs why a peer's operation does not fit the tree and returns false, for Apply.
    bool Refuse(const char* reason) const;

    // The hierarchy of an element that is in the tree and has a parent (both asserted:
    // only local elements build operations this way): the parent and its ancestors.
    static std::vector<long long> GetParentHierarchy(const SyncContext& context, long long guid);

    // The object element filed under the GUID; null when none is, or it is no object.
    static ref_ptr<ObjectElementImpl> FindObjectImpl(const SyncContext& context, long long guid);

    // The element filed under the GUID and, when it is an array, its array view and the
    // type code of its entries (array null otherwise). The reference keeps the element
    // alive while a listener that is told about it changes the tree.
    struct ArrayTarget
    {
        ref_ptr<Element> element;
        ArrayElement* array;
        unsigned char entryType;
    };
    static ArrayTarget FindArray(const SyncContext& context, long long guid);

    // For the shared Noop instance only.
    void MarkProcessLifetime() { m_isProcessLifetime = true; }

private:
    // Up to this many ancestors are held in the operation itself.
    static const uint32_t kAncestorsInPlace = 2;

    // Makes room for `count` ancestors, in place of those held, and returns it.
    long long* ResizeHierarchy(uint32_t count);
    const long long* Ancestors() const
    {
        return m_ancestorCount <= kAncestorsInPlace ? m_ancestors.inPlace : m_ancestors.onHeap;
    }

    // Every operation relayed is kept by each peer that has not acknowledged it, and a
    // reader that lags keeps the whole session's writing, so the layout is packed: the
    // small fields fill the end of the reference count's word, and a shallow target's
    // ancestors need no allocation of their own. A modification comes to 56 bytes and one
    // allocation, against 64 bytes and two with a vector.
    const Type m_type;
    AuthorityLevel m_authorityLevel;
    bool m_isProcessLifetime;
    uint32_t m_ancestorCount = 0;
    // The target's ancestors, from its parent up to the root.
    union
    {
        long long inPlace[kAncestorsInPlace];
        long long* onHeap;
    } m_ancestors;
};

// Names of the operation types, indexed by Operation::Type.
extern const char* const kOpTypeNames[Operation::kTypeCount];

// The XValue type code of the value that an element of the type holds: a primitive's own
// type, a string for an object element (its object type), Empty for arrays; 0xFF for a
// byte that names no element type.
unsigned char GetElementValueType(ElementType type);

// The XValue type code of an array's entries; 0xFF when the type is not an array.
unsigned char GetArrayEntryType(ElementType type);

} // namespace Sync
} // namespace Korvix
