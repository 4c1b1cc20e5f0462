#pragma once

// Pieces of the randomised sync scenarios, whatever carries their messages (in-memory
// links or real sockets): a participant with its shadow tree and typed objects, the
// random local changes made on it, and the final comparison of all participants.

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Public/SyncArray.h"
#include "Public/SyncObject.h"
#include "Public/SyncPrimitiveBase.h"
#include "Support/SyncTestNetwork.h"
#include "Harness/SyncTreeSnapshot.h"

namespace Korvix
{
namespace Test
{

// The object type of the scenario's typed objects.
extern const char* const kGadgetType;

// A typed object with one member of each kind.
class Gadget : public SyncObject
{
public:
    Gadget(bool flag, long long count, const std::string& label);

    // Empty when every bound member holds its element's value.
    std::string CheckMembers() const;

    SyncPrimitiveBase<bool, BoolElement> m_flag;
    SyncPrimitiveBase<long long, LongElement> m_count;
    SyncPrimitiveBase<ref_ptr<XString>, StringElement> m_label;
    SyncArray m_list;
};

// One participant with its shadow and its typed objects. It binds the typed objects that
// peers create directly under the root, and lets go of those that peers delete.
class SyncNode : public ObjectElementListener
{
public:
    SyncNode(const std::string& label, MessageID messageID, Sync::AuthorityLevel level, const std::string& userName,
             int userID);
    ~SyncNode() override;

    void OnElementAdded(const ref_ptr<Element>& element) override;
    void OnElementDeleted(const ref_ptr<Element>& element) override;

    std::string m_label;
    SyncParticipant m_participant;
    std::unique_ptr<ShadowTree> m_shadow;
    std::vector<std::unique_ptr<Gadget>> m_gadgets;

private:
    std::vector<std::unique_ptr<Gadget>>::iterator FindGadget(const ref_ptr<Element>& element);
};

// Random local changes, from small pools of names and values so that concurrent changes
// collide: creations of every element type (objects with an owner get their user's own
// name), modifications, deletions, array inserts, updates and removals, and typed objects
// bound, changed through their members and destroyed. Each change is mirrored into the
// node's shadow.
class RandomChanges
{
public:
    explicit RandomChanges(std::mt19937& rng) : m_rng(rng) {}

    void LocalChange(SyncNode& node);

private:
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_rng); }
    bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }
    ref_ptr<XString> RandomText();
    int RandomInt() { return static_cast<int>(Pick(3)); }
    float RandomFloat() { return Chance(50) ? 0.5f : 1.5f; }
    double RandomDouble() { return Chance(50) ? 0.25 : 2.5; }

    void Create(SyncNode& node, const ref_ptr<ObjectElement>& parent);
    void Modify(SyncNode& node, const ref_ptr<Element>& element);
    void ChangeArray(SyncNode& node, const ref_ptr<Element>& element);
    void ChangeGadget(SyncNode& node);

    std::mt19937& m_rng;
};

// Compares every node with the first one: trees, fully-synced state, shadows and typed
// objects. Empty when all agree.
std::string CompareNodes(const std::vector<SyncNode*>& nodes);

} // namespace Test
} // namespace Korvix
