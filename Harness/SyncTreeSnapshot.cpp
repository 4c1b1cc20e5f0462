/*
 * Turns a tree of synchronised elements into plain nodes keyed by GUID, so that two trees can be
 * compared and their differences printed as text. TakeSnapshot reads a live tree in one walk.
 * ShadowTree reads its tree once at the start, then keeps nodes of the same form up to date from
 * listener callbacks, which its watchers pass to the On methods, and from the Mirror calls. Both
 * ways render values through ValueText, so equal values give equal text. Reports that do not fit
 * the shadow's nodes are added to m_faults as text and do not stop the run.
 */
#include "Harness/SyncTreeSnapshot.h"

#include <sstream>

#include "Private/Sync/ArrayElement.h"
#include "Public/FloatArrayElement.h"
#include "Public/IntArrayElement.h"
#include "Public/StringArrayElement.h"

namespace Korvix
{
namespace Test
{

namespace
{

// An element that is not an array gives an empty list, so callers need not test the type first.
std::vector<std::string> ReadEntries(const ref_ptr<Element>& element)
{
    std::vector<std::string> entries;
    const Sync::ArrayElement* array = reflection_cast<const Sync::ArrayElement>(element);
    if (array != nullptr)
    {
        for (int i = 0; i < array->GetCount(); ++i)
        {
            entries.push_back(ValueText(array->GetXValue(i)));
        }
    }
    return entries;
}

// Works depth first. The reference to this node is still used after the recursive calls have added
// nodes to the same container, so TreeSnapshot must be a map whose references survive insertion,
// as those of std::map do.
void SnapshotRecurs(const ref_ptr<Element>& element, long long parentGuid, TreeSnapshot& out)
{
    SnapshotNode& node = out[element->GetGUID()];
    node.parent = parentGuid;
    node.name = element->GetName()->GetString();
    node.type = static_cast<int>(element->GetElementType());
    node.value = ValueText(element->GetXValue());
    node.entries = ReadEntries(element);
    const ref_ptr<ObjectElement> object = ObjectElement::Cast(element);
    if (object)
    {
        node.owner = object->GetOwnerID();
        for (int i = 0; i < object->GetElementCount(); ++i)
        {
            const ref_ptr<Element> child = object->GetElementAt(i);
            // Children are kept as a set of GUIDs; their position in the object is not recorded.
            node.children.insert(child->GetGUID());
            SnapshotRecurs(child, element->GetGUID(), out);
        }
    }
}

// Children appear as a number only, so two nodes with different children but equally many print
// the same here. The missing and extra lines of DescribeDifferences give the GUIDs.
std::string Describe(const SnapshotNode& node)
{
    std::ostringstream text;
    text << "name=" << node.name << " parent=" << node.parent << " type=" << node.type << " value=" << node.value
         << " owner=" << node.owner << " entries=[";
    for (size_t i = 0; i < node.entries.size(); ++i)
    {
        text << (i ? "," : "") << node.entries[i];
    }
    text << "] children=" << node.children.size();
    return text.str();
}

} // namespace

// The type number goes in front so that values of different types stay apart even when they print
// alike, such as the integer 1 and the string "1".
std::string ValueText(const XValue& value)
{
    return std::to_string(static_cast<int>(value.GetType())) + ":" + value.ToString();
}

// The root is recorded with kInvalidXGuid as its parent, whatever its real parent is.
// MirrorCreated does so only when GetParent gives none.
TreeSnapshot TakeSnapshot(const ref_ptr<ObjectElement>& root)
{
    TreeSnapshot snapshot;
    SnapshotRecurs(ref_ptr<Element>(root), kInvalidXGuid, snapshot);
    return snapshot;
}

// The result is empty exactly when no difference was found, since even a maxLines of 0 leaves the
// closing count.
std::string DescribeDifferences(const TreeSnapshot& expected, const TreeSnapshot& actual, size_t maxLines)
{
    std::ostringstream text;
    size_t lines = 0;
    auto add = [&](const std::string& line) {
        // Counts suppressed lines too, which the closing line relies on: with maxLines 10 and 13
        // differences, ten are printed, lines ends at 13 and the text closes with "... 3 more".
        if (lines++ < maxLines)
        {
            text << line << "\n";
        }
    };
    for (const auto& entry : expected)
    {
        auto found = actual.find(entry.first);
        if (found == actual.end())
        {
            add("missing " + std::to_string(entry.first) + " (" + Describe(entry.second) + ")");
        }
        else if (!(found->second == entry.second))
        {
            add("differs " + std::to_string(entry.first) + ": expected (" + Describe(entry.second) + ") actual (" +
                Describe(found->second) + ")");
        }
    }
    // Nodes present on both sides were compared above, so this pass looks only for those that
    // expected lacks.
    for (const auto& entry : actual)
    {
        if (expected.find(entry.first) == expected.end())
        {
            add("extra " + std::to_string(entry.first) + " (" + Describe(entry.second) + ")");
        }
    }
    if (lines > maxLines)
    {
        text << "... " << (lines - maxLines) << " more\n";
    }
    return text.str();
}

// ---------------------------------------------------------------------------------------

// Listens to one object or array element of the shadowed tree.
class ShadowTree::Watcher : public ObjectElementListener,
                            public IntArrayListener,
                            public FloatArrayListener,
                            public StringArrayListener
{
public:
    // Registers with the one listener interface that fits the element's type. For any other type
    // it would register nowhere, but Watch creates watchers only for these four.
    Watcher(ShadowTree* tree, const ref_ptr<Element>& element) : m_tree(tree), m_element(element)
    {
        if (const ref_ptr<ObjectElement> object = ObjectElement::Cast(element))
        {
            object->AddListener(this);
        }
        else if (const ref_ptr<IntArrayElement> ints = IntArrayElement::Cast(element))
        {
            ints->AddListener(this);
        }
        else if (const ref_ptr<FloatArrayElement> floats = FloatArrayElement::Cast(element))
        {
            floats->AddListener(this);
        }
        else if (const ref_ptr<StringArrayElement> strings = StringArrayElement::Cast(element))
        {
            strings->AddListener(this);
        }
    }

    // ObjectElementListener
    void OnBoolElementChanged(long long guid, bool value) override { m_tree->OnValue(guid, XValue(value)); }
    // The guid names the element whose value changed and is passed on as given. The array
    // callbacks carry only an index, so they add the GUID of m_element.
    void OnIntElementChanged(long long guid, int value) override { m_tree->OnValue(guid, XValue(value)); }
    void OnLongElementChanged(long long guid, long long value) override { m_tree->OnValue(guid, XValue(value)); }
    void OnFloatElementChanged(long long guid, float value) override { m_tree->OnValue(guid, XValue(value)); }
    void OnDoubleElementChanged(long long guid, double value) override { m_tree->OnValue(guid, XValue(value)); }
    void OnStringElementChanged(long long guid, const ref_ptr<XString>& value) override
    {
        m_tree->OnValue(guid, XValue(value));
    }
    // The callback names only the new child, so the watched object supplies the parent. A deletion
    // needs none, as the parent is stored in the child's node.
    void OnElementAdded(const ref_ptr<Element>& element) override { m_tree->OnAdded(m_element->GetGUID(), element); }
    void OnElementDeleted(const ref_ptr<Element>& element) override { m_tree->OnDeleted(element); }

    // The three array listeners.
    void OnValueChanged(int index, int value) override { Changed(index, XValue(value)); }
    void OnValueInserted(int index, int value) override { Inserted(index, XValue(value)); }
    void OnValueRemoved(int index, int value) override { Removed(index, XValue(value)); }
    void OnValueChanged(int index, float value) override { Changed(index, XValue(value)); }
    void OnValueInserted(int index, float value) override { Inserted(index, XValue(value)); }
    void OnValueRemoved(int index, float value) override { Removed(index, XValue(value)); }
    void OnValueChanged(int index, const ref_ptr<XString>& value) override { Changed(index, XValue(value)); }
    void OnValueInserted(int index, const ref_ptr<XString>& value) override { Inserted(index, XValue(value)); }
    void OnValueRemoved(int index, const ref_ptr<XString>& value) override { Removed(index, XValue(value)); }

private:
    void Changed(int index, const XValue& value) { m_tree->OnEntryChanged(m_element->GetGUID(), index, ValueText(value)); }
    void Inserted(int index, const XValue& value)
    {
        m_tree->OnEntryInserted(m_element->GetGUID(), index, ValueText(value));
    }
    void Removed(int index, const XValue& value)
    {
        m_tree->OnEntryRemoved(m_element->GetGUID(), index, ValueText(value));
    }

    // Not owned. The tree holds its watchers in m_watchers and gives them its own address, so it
    // must stay in place while they exist.
    ShadowTree* m_tree;
    ref_ptr<Element> m_element;
};

// Takes over the whole existing tree, array entries included, and starts watching it.
ShadowTree::ShadowTree(const ref_ptr<ObjectElement>& root)
{
    MirrorCreated(ref_ptr<Element>(root));
}

ShadowTree::~ShadowTree()
{
}

void ShadowTree::Watch(const ref_ptr<Element>& element)
{
    const ElementType type = element->GetElementType();
    if (type == ElementType::ObjectType || type == ElementType::Int32ArrayType ||
        type == ElementType::FloatArrayType || type == ElementType::StringArrayType)
    {
        // Plain values get no watcher: their changes are announced through the object that
        // contains them.
        m_watchers[element->GetGUID()].reset(new Watcher(this, element));
    }
}

void ShadowTree::AddNode(long long parentGuid, const ref_ptr<Element>& element, bool withEntries)
{
    const long long guid = element->GetGUID();
    if (m_nodes.count(guid) != 0)
    {
        m_faults.push_back("added an element already present: " + element->GetName()->GetString());
        // Drops the old node with everything below it, so the new one starts without stale
        // children or entries.
        RemoveNode(guid);
    }
    SnapshotNode& node = m_nodes[guid];
    node.parent = parentGuid;
    node.name = element->GetName()->GetString();
    node.type = static_cast<int>(element->GetElementType());
    node.value = ValueText(element->GetXValue());
    if (withEntries)
    {
        node.entries = ReadEntries(element);
    }
    const ref_ptr<ObjectElement> object = ObjectElement::Cast(element);
    if (object)
    {
        node.owner = object->GetOwnerID();
    }
    auto parent = m_nodes.find(parentGuid);
    // The node is kept even when its parent is unknown. Only kInvalidXGuid, which marks a root,
    // may lack a parent node without a fault.
    if (parent != m_nodes.end())
    {
        parent->second.children.insert(guid);
    }
    else if (parentGuid != kInvalidXGuid)
    {
        m_faults.push_back("added an element under an unknown parent: " + node.name);
    }
    // Comes last, so that a callback finds the node already in place.
    Watch(element);
}

void ShadowTree::RemoveNode(long long guid)
{
    auto found = m_nodes.find(guid);
    if (found == m_nodes.end())
    {
        return;
    }
    // A copy is needed because each recursive call erases the child from this node's own set. With
    // children {7, 8}, removing 7 would change the set while the loop is walking it.
    const std::set<long long> children = found->second.children;
    for (long long child : children)
    {
        RemoveNode(child);
    }
    // Looked up again because the recursion has erased nodes from the map since the first search.
    found = m_nodes.find(guid);
    auto parent = m_nodes.find(found->second.parent);
    if (parent != m_nodes.end())
    {
        parent->second.children.erase(guid);
    }
    m_nodes.erase(found);
    // On an announced deletion this drops the watchers of the deleted element and its descendants,
    // not the parent's watcher, whose callback is still running.
    m_watchers.erase(guid);
}

// Adds the parent before its children, so that each child finds its parent's node. An element
// should reach the shadow either here or through OnAdded: coming both ways, it is logged as
// already present.
void ShadowTree::MirrorCreated(const ref_ptr<Element>& element)
{
    const ref_ptr<Element> parent = element->GetParent();
    AddNode(parent ? parent->GetGUID() : kInvalidXGuid, element, true);
    const ref_ptr<ObjectElement> object = ObjectElement::Cast(element);
    if (object)
    {
        for (int i = 0; i < object->GetElementCount(); ++i)
        {
            MirrorCreated(object->GetElementAt(i));
        }
    }
}

// Unlike OnDeleted, an unknown GUID is passed over without a fault.
void ShadowTree::MirrorDeleted(long long guid)
{
    RemoveNode(guid);
}

// Rereads the value and all entries from the live element, so one call covers any number of
// changes to an array.
void ShadowTree::MirrorValue(const ref_ptr<Element>& element)
{
    auto found = m_nodes.find(element->GetGUID());
    if (found == m_nodes.end())
    {
        m_faults.push_back("mirrored a change of an unknown element: " + element->GetName()->GetString());
        return;
    }
    found->second.value = ValueText(element->GetXValue());
    found->second.entries = ReadEntries(element);
}

// AddNode also begins watching the element, which is how the later announcements of its children
// and entries get here.
void ShadowTree::OnAdded(long long parentGuid, const ref_ptr<Element>& element)
{
    // An element that arrives from a peer starts empty: an object's children and an
    // array's entries are announced one by one after it.
    AddNode(parentGuid, element, false);
}

void ShadowTree::OnDeleted(const ref_ptr<Element>& element)
{
    if (m_nodes.count(element->GetGUID()) == 0)
    {
        // Announcements look the parent up when they are made: the deletion of an element
        // whose parent has since been deleted and made anew reaches the new parent. It
        // tells of an element that is gone already, which the shadow has dropped with its
        // old parent.
        if (element->IsValid())
        {
            m_faults.push_back("deleted an unknown element: " + element->GetName()->GetString());
        }
        return;
    }
    RemoveNode(element->GetGUID());
}

void ShadowTree::OnValue(long long guid, const XValue& value)
{
    auto found = m_nodes.find(guid);
    if (found == m_nodes.end())
    {
        m_faults.push_back("changed the value of an unknown element " + std::to_string(guid));
        return;
    }
    found->second.value = ValueText(value);
}

// An unknown element and an index out of range share one fault text, and neither changes the
// shadow.
void ShadowTree::OnEntryChanged(long long guid, int index, const std::string& value)
{
    auto found = m_nodes.find(guid);
    if (found == m_nodes.end() || index < 0 || index >= static_cast<int>(found->second.entries.size()))
    {
        m_faults.push_back("changed entry " + std::to_string(index) + " outside the array");
        return;
    }
    found->second.entries[index] = value;
}

void ShadowTree::OnEntryInserted(long long guid, int index, const std::string& value)
{
    auto found = m_nodes.find(guid);
    // An index equal to the size is valid here and appends: an array of three entries accepts 0 to
    // 3, while a change or removal accepts 0 to 2.
    if (found == m_nodes.end() || index < 0 || index > static_cast<int>(found->second.entries.size()))
    {
        m_faults.push_back("inserted entry " + std::to_string(index) + " outside the array");
        return;
    }
    found->second.entries.insert(found->second.entries.begin() + index, value);
}

void ShadowTree::OnEntryRemoved(long long guid, int index, const std::string& value)
{
    auto found = m_nodes.find(guid);
    if (found == m_nodes.end() || index < 0 || index >= static_cast<int>(found->second.entries.size()))
    {
        m_faults.push_back("removed entry " + std::to_string(index) + " outside the array");
        return;
    }
    // A wrong value is logged, but the entry is still erased, so that the indexes of later
    // announcements keep matching.
    if (found->second.entries[index] != value)
    {
        m_faults.push_back("removed entry " + std::to_string(index) + " announced as " + value + " but held " +
                           found->second.entries[index]);
    }
    found->second.entries.erase(found->second.entries.begin() + index);
}

} // namespace Test
} // namespace Korvix
