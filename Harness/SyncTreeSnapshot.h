#pragma once

// Canonical views of shared element trees for sync tests.
//
// TreeSnapshot: everything that must agree between participants once they have
// converged (per element: GUID, parent, name, type, value, array entries, owner), keyed
// by GUID so that children compare as sets, whatever their order.
//
// ShadowTree: a second copy of one participant's tree, built only from what the element
// listeners are told (changes applied from peers) plus the participant's own changes,
// which the test mirrors into it as it makes them. Once the participant has converged,
// its shadow must equal its tree: a change applied but not announced, or announced but
// not applied, shows up as a difference.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Public/Element.h"
#include "Public/FloatArrayListener.h"
#include "Public/IntArrayListener.h"
#include "Public/ObjectElement.h"
#include "Public/ObjectElementListener.h"
#include "Public/StringArrayListener.h"

namespace Korvix
{
namespace Test
{

struct SnapshotNode
{
    long long parent = kInvalidXGuid;
    std::string name;
    int type = 0;
    std::string value;                // type code and text of the element's own value
    std::vector<std::string> entries; // array entries, in order
    int owner = -1;
    std::set<long long> children;

    bool operator==(const SnapshotNode& other) const
    {
        return parent == other.parent && name == other.name && type == other.type && value == other.value &&
               entries == other.entries && owner == other.owner && children == other.children;
    }
};

typedef std::map<long long, SnapshotNode> TreeSnapshot;

// The tree under `root`, root included.
TreeSnapshot TakeSnapshot(const ref_ptr<ObjectElement>& root);

// The first differences between two snapshots, one per line; empty when they are equal.
std::string DescribeDifferences(const TreeSnapshot& expected, const TreeSnapshot& actual, size_t maxLines = 12);

// Text form of a value as the snapshots keep it.
std::string ValueText(const XValue& value);

class ShadowTree
{
public:
    // Starts as a copy of the tree under `root` and listens to all of it.
    explicit ShadowTree(const ref_ptr<ObjectElement>& root);
    ~ShadowTree();

    ShadowTree(const ShadowTree&) = delete;
    ShadowTree& operator=(const ShadowTree&) = delete;

    // The participant's own changes, mirrored by the test right after it makes them.
    void MirrorCreated(const ref_ptr<Element>& element); // the element and all under it
    void MirrorDeleted(long long guid);
    void MirrorValue(const ref_ptr<Element>& element);   // a primitive's value or an array's entries

    const TreeSnapshot& Snapshot() const { return m_nodes; }

    // Called by the watchers.
    void OnAdded(long long parentGuid, const ref_ptr<Element>& element);
    void OnDeleted(const ref_ptr<Element>& element);
    void OnValue(long long guid, const XValue& value);
    void OnEntryChanged(long long guid, int index, const std::string& value);
    void OnEntryInserted(long long guid, int index, const std::string& value);
    void OnEntryRemoved(long long guid, int index, const std::string& value);

    // Announcements that could not be applied to the shadow (an index outside its copy, an
    // unknown GUID): each one is a fault of the announcements.
    const std::vector<std::string>& Faults() const { return m_faults; }

private:
    class Watcher;

    void AddNode(long long parentGuid, const ref_ptr<Element>& element, bool withEntries);
    void RemoveNode(long long guid);
    void Watch(const ref_ptr<Element>& element);

    TreeSnapshot m_nodes;
    std::map<long long, std::unique_ptr<Watcher>> m_watchers;
    std::vector<std::string> m_faults;
};

} // namespace Test
} // namespace Korvix
