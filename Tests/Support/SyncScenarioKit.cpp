/*
 * Makes random edits to synchronised trees and checks that the copies agree. Each step of
 * RandomChanges picks one edit for one node, applies it to the real tree or to a typed Gadget, and
 * then tells the node's shadow tree about it with a Mirror call. A SyncNode wraps the gadgets that
 * peers add under its root and drops them when they are deleted. CompareNodes then compares each
 * tree with the first node's tree and with its own shadow, so an edit made without its Mirror call
 * would show up as a difference.
 */
#include "Support/SyncScenarioKit.h"
#include "Support/SyncTreeBuilders.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Korvix
{
namespace Test
{

const char* const kGadgetType = "Gadget";

namespace
{

using Korvix::Test::Str;

// The candidates for one edit, sorted by what can be done to them. LocalChange collects them anew
// each time, since the tree may have changed since the last edit.
struct Elements
{
    std::vector<ref_ptr<ObjectElement>> objects; // places for new children, the root included
    std::vector<ref_ptr<Element>> removable;     // anything but the root
    std::vector<ref_ptr<Element>> primitives;
    std::vector<ref_ptr<Element>> arrays;
};

// The tree outside the typed objects, which change only through their members.
void Collect(const ref_ptr<ObjectElement>& object, int depth, Elements& out)
{
    // Limits how deep the tree grows. The root is at depth 0, so objects at depths 0, 1 and 2 take
    // new children; an object at depth 3 can be removed but gets none.
    if (depth < 3)
    {
        out.objects.push_back(object);
    }
    for (int i = 0; i < object->GetElementCount(); ++i)
    {
        const ref_ptr<Element> child = object->GetElementAt(i);
        const ref_ptr<ObjectElement> childObject = ObjectElement::Cast(child);
        // Skipping the gadget here also skips its members, because the walk does not descend into
        // it. ChangeGadget edits them through the typed object instead.
        if (childObject && childObject->GetObjectType()->GetString() == kGadgetType)
        {
            continue;
        }
        out.removable.push_back(child);
        if (childObject)
        {
            Collect(childObject, depth + 1, out);
        }
        else if (IntArrayElement::Cast(child) || FloatArrayElement::Cast(child) || StringArrayElement::Cast(child))
        {
            out.arrays.push_back(child);
        }
        else
        {
            // Modify depends on this sorting: its default case treats whatever it does not list as
            // a string, so no object or array may end up here.
            out.primitives.push_back(child);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------

Gadget::Gadget(bool flag, long long count, const std::string& label)
    : SyncObject(kGadgetType)
    , m_flag(flag)
    , m_count(count)
    , m_label(new XString(label))
{
    AddMember(&m_flag, "flag");
    AddMember(&m_count, "count");
    AddMember(&m_label, "label");
    AddMember(&m_list, "list");
}

// Compares each typed member with the element it is bound to and returns the names of those that
// differ, such as "flag list ", or an empty string. A member without an element yet is passed
// over, because a peer's members can arrive after their object.
std::string Gadget::CheckMembers() const
{
    std::ostringstream problems;
    if (ref_ptr<BoolElement> e = BoolElement::Cast(m_flag.GetElement()))
    {
        if (e->GetValue() != m_flag.Get())
        {
            problems << "flag ";
        }
    }
    if (ref_ptr<LongElement> e = LongElement::Cast(m_count.GetElement()))
    {
        if (e->GetValue() != m_count.Get())
        {
            problems << "count ";
        }
    }
    if (ref_ptr<StringElement> e = StringElement::Cast(m_label.GetElement()))
    {
        if (!e->GetValue()->IsEqual(m_label.Get()))
        {
            problems << "label ";
        }
    }
    if (ref_ptr<IntArrayElement> e = IntArrayElement::Cast(m_list.GetElement()))
    {
        // The counts are compared first, so the loop does not read past the end of a shorter list.
        bool same = e->GetCount() == m_list.GetCount();
        for (int i = 0; same && i < e->GetCount(); ++i)
        {
            same = e->GetValue(i) == m_list.Get(i);
        }
        if (!same)
        {
            problems << "list ";
        }
    }
    return problems.str();
}

// ---------------------------------------------------------------------------------------

SyncNode::SyncNode(const std::string& label, MessageID messageID, Sync::AuthorityLevel level,
                   const std::string& userName, int userID)
    : m_label(label)
    , m_participant(messageID, level, userName, userID)
    , m_shadow(new ShadowTree(m_participant.Root()))
{
    // The node listens to the root alone, which is enough to find gadgets because ChangeGadget
    // binds them directly under the root.
    m_participant.Root()->AddListener(this);
}

SyncNode::~SyncNode()
{
    // Typed objects go first, while their tree exists.
    m_gadgets.clear();
}

void SyncNode::OnElementAdded(const ref_ptr<Element>& element)
{
    ref_ptr<ObjectElement> object = ObjectElement::Cast(element);
    // An element that already has a Gadget is left alone, so that it does not get a second one.
    if (!object || object->GetObjectType()->GetString() != kGadgetType || FindGadget(element) != m_gadgets.end())
    {
        return;
    }
    std::unique_ptr<Gadget> gadget(new Gadget(false, 0, ""));
    gadget->BindRemote(element);
    m_gadgets.push_back(std::move(gadget));
}

void SyncNode::OnElementDeleted(const ref_ptr<Element>& element)
{
    auto found = FindGadget(element);
    if (found != m_gadgets.end())
    {
        // Erasing destroys the typed object and moves the later entries down, so an index,
        // iterator or reference into the list must not be kept across a deletion.
        m_gadgets.erase(found);
    }
}

std::vector<std::unique_ptr<Gadget>>::iterator SyncNode::FindGadget(const ref_ptr<Element>& element)
{
    for (auto it = m_gadgets.begin(); it != m_gadgets.end(); ++it)
    {
        if ((*it)->GetElement() == element)
        {
            return it;
        }
    }
    return m_gadgets.end();
}

// ---------------------------------------------------------------------------------------

ref_ptr<XString> RandomChanges::RandomText()
{
    // With only two texts to choose from, about half of the writes repeat the value that is
    // already there.
    return Str(Chance(50) ? "x" : "y");
}

void RandomChanges::LocalChange(SyncNode& node)
{
    Elements elements;
    Collect(node.m_participant.Root(), 0, elements);
    // The shares are 30 create, 18 modify, 10 remove, 24 array and 18 gadget out of 100. An empty
    // group passes its share on to the next branch that applies: a roll of 35 with no primitives
    // removes an element if there is one, then tries the arrays, and in an empty tree ends in
    // ChangeGadget.
    const int dice = static_cast<int>(Pick(100));
    if (dice < 30)
    {
        // This list is never empty, since Collect adds the root at depth 0.
        Create(node, elements.objects[Pick(elements.objects.size())]);
    }
    else if (dice < 48 && !elements.primitives.empty())
    {
        Modify(node, elements.primitives[Pick(elements.primitives.size())]);
    }
    else if (dice < 58 && !elements.removable.empty())
    {
        const ref_ptr<Element> element = elements.removable[Pick(elements.removable.size())];
        // The identifier is read before the removal because the shadow is told about the deletion
        // by identifier. The parent exists because the root is never among the removable elements.
        const long long guid = element->GetGUID();
        ObjectElement::Cast(element->GetParent())->RemoveElement(element);
        node.m_shadow->MirrorDeleted(guid);
    }
    else if (dice < 82 && !elements.arrays.empty())
    {
        ChangeArray(node, elements.arrays[Pick(elements.arrays.size())]);
    }
    else
    {
        ChangeGadget(node);
    }
}

void RandomChanges::Create(SyncNode& node, const ref_ptr<ObjectElement>& parent)
{
    static const char* const kNames[] = {"a", "b", "c", "d"};
    // Objects with an owner get a name of their own user: objects of one name made by two
    // users at once would disagree about the owner.
    const int userID = node.m_participant.user->GetID();
    // A user ID of -1 means that there is no user to own the object, so nothing owned is made
    // then.
    const bool owned = userID != -1 && Chance(25);
    const ref_ptr<XString> name = owned ? Str("own" + std::to_string(userID)) : Str(kNames[Pick(4)]);
    // A taken name makes this step do nothing, which keeps the tree small: a parent holds at most
    // one child for each of the four shared names, plus the owned ones. User 7, for example, can
    // add "own7" once to each parent.
    if (parent->GetElement(name))
    {
        return;
    }
    ref_ptr<Element> created;
    // An owned element is always an object, so it goes straight to case 6. Otherwise the ten
    // results are equally likely, and a 9 falls to the default, a string array.
    switch (owned ? 6 : Pick(10))
    {
    case 0:
        created = parent->CreateBoolElement(name, Chance(50));
        break;
    case 1:
        created = parent->CreateIntElement(name, RandomInt());
        break;
    case 2:
        created = parent->CreateLongElement(name, RandomInt());
        break;
    case 3:
        created = parent->CreateFloatElement(name, RandomFloat());
        break;
    case 4:
        created = parent->CreateDoubleElement(name, RandomDouble());
        break;
    case 5:
        created = parent->CreateStringElement(name, RandomText());
        break;
    case 6:
        created = parent->CreateObjectElement(name, Str(Chance(50) ? "T" : "U"),
                                              owned ? node.m_participant.user.get() : nullptr);
        break;
    case 7:
        created = parent->CreateIntArrayElement(name);
        break;
    case 8:
        created = parent->CreateFloatArrayElement(name);
        break;
    default:
        created = parent->CreateStringArrayElement(name);
        break;
    }
    if (!created)
    {
        // The name was free a moment ago, so a null result is a test failure. ADD_FAILURE records
        // it and lets the run go on.
        ADD_FAILURE() << node.m_label << " could not create " << name->GetString();
        return;
    }
    node.m_shadow->MirrorCreated(created);
}

void RandomChanges::Modify(SyncNode& node, const ref_ptr<Element>& element)
{
    switch (element->GetElementType())
    {
    case ElementType::BoolType:
        BoolElement::Cast(element)->SetValue(Chance(50));
        break;
    case ElementType::Int32Type:
        IntElement::Cast(element)->SetValue(RandomInt());
        break;
    case ElementType::Int64Type:
        LongElement::Cast(element)->SetValue(RandomInt());
        break;
    case ElementType::FloatType:
        FloatElement::Cast(element)->SetValue(RandomFloat());
        break;
    case ElementType::DoubleType:
        DoubleElement::Cast(element)->SetValue(RandomDouble());
        break;
    default:
        StringElement::Cast(element)->SetValue(RandomText());
        break;
    }
    // The shadow is told after the write and is handed the element itself, so it has to hold the
    // new value by then.
    node.m_shadow->MirrorValue(element);
}

void RandomChanges::ChangeArray(SyncNode& node, const ref_ptr<Element>& element)
{
    // One roll chooses insert, set or remove for whichever array type matches. An empty array
    // always gets an insert, since the other two need an existing entry. The insert position may
    // be one past the last entry, which appends: with 3 entries an insert picks from 0 to 3, while
    // set and remove pick from 0 to 2.
    const int action = static_cast<int>(Pick(3));
    if (ref_ptr<IntArrayElement> a = IntArrayElement::Cast(element))
    {
        const int count = a->GetCount();
        if (action == 0 || count == 0)
            a->InsertValue(static_cast<int>(Pick(count + 1)), RandomInt());
        else if (action == 1)
            a->SetValue(static_cast<int>(Pick(count)), RandomInt());
        else
            a->RemoveValue(static_cast<int>(Pick(count)));
    }
    else if (ref_ptr<FloatArrayElement> f = FloatArrayElement::Cast(element))
    {
        const int count = f->GetCount();
        if (action == 0 || count == 0)
            f->InsertValue(static_cast<int>(Pick(count + 1)), RandomFloat());
        else if (action == 1)
            f->SetValue(static_cast<int>(Pick(count)), RandomFloat());
        else
            f->RemoveValue(static_cast<int>(Pick(count)));
    }
    else if (ref_ptr<StringArrayElement> s = StringArrayElement::Cast(element))
    {
        const int count = s->GetCount();
        if (action == 0 || count == 0)
            s->InsertValue(static_cast<int>(Pick(count + 1)), RandomText());
        else if (action == 1)
            s->SetValue(static_cast<int>(Pick(count)), RandomText());
        else
            s->RemoveValue(static_cast<int>(Pick(count)));
    }
    // One call covers all three actions, because the shadow is given the whole array and not the
    // single step.
    node.m_shadow->MirrorValue(element);
}

void RandomChanges::ChangeGadget(SyncNode& node)
{
    const ref_ptr<ObjectElement> root = node.m_participant.Root();
    const int dice = static_cast<int>(Pick(100));
    if (dice < 30 || node.m_gadgets.empty())
    {
        // Two names keep a root to two gadgets at a time, and let different nodes create one under
        // the same name before they have heard of each other.
        const ref_ptr<XString> name = Str(Chance(50) ? "g0" : "g1");
        if (root->GetElement(name))
        {
            return;
        }
        std::unique_ptr<Gadget> gadget(new Gadget(Chance(50), RandomInt(), RandomText()->GetString()));
        // Adds up to two entries before the gadget is bound, so that binding is exercised with
        // filled lists as well as empty ones.
        for (size_t i = Pick(3); i > 0; --i)
        {
            gadget->m_list.Insert(0, RandomInt());
        }
        if (!gadget->BindLocal(root, name->GetString(), nullptr))
        {
            ADD_FAILURE() << node.m_label << " could not bind " << name->GetString();
            return;
        }
        // This has to come before the push_back, which moves the pointer away and leaves the local
        // one null.
        node.m_shadow->MirrorCreated(gadget->GetElement());
        node.m_gadgets.push_back(std::move(gadget));
        return;
    }

    // Rolls below 30 were used up above, so here 30 to 39 deletes the gadget, 40 to 54 changes the
    // flag, 55 to 64 the count, 65 to 74 the label, and 75 to 99 the list.
    const size_t index = Pick(node.m_gadgets.size());
    Gadget& gadget = *node.m_gadgets[index];
    // The typed object can outlast a usable element; such a gadget is not touched in this step.
    if (!gadget.GetObjectElement() || !gadget.GetObjectElement()->IsValid())
    {
        return;
    }
    // A peer's object can be applied in one Update and its members in the next (received
    // work goes in slices): members bind as they arrive, and are changed once bound.
    const ref_ptr<Element> member = dice < 40   ? ref_ptr<Element>(gadget.GetObjectElement())
                                    : dice < 55 ? ref_ptr<Element>(gadget.m_flag.GetElement())
                                    : dice < 65 ? ref_ptr<Element>(gadget.m_count.GetElement())
                                    : dice < 75 ? ref_ptr<Element>(gadget.m_label.GetElement())
                                                : ref_ptr<Element>(gadget.m_list.GetElement());
    // A roll of 60 picks the count, for example; if that member is not bound yet, the step ends
    // without a change.
    if (!member)
    {
        return;
    }
    if (dice < 40)
    {
        // Read first, because the erase destroys the Gadget and leaves the reference to it
        // dangling. No RemoveElement call is made here: the element's removal is left to the
        // destruction of the typed object.
        const long long guid = gadget.GetGUID();
        node.m_gadgets.erase(node.m_gadgets.begin() + static_cast<std::ptrdiff_t>(index));
        node.m_shadow->MirrorDeleted(guid);
    }
    else if (dice < 55)
    {
        gadget.m_flag = Chance(50);
        node.m_shadow->MirrorValue(gadget.m_flag.GetElement());
    }
    else if (dice < 65)
    {
        gadget.m_count.Set(RandomInt());
        node.m_shadow->MirrorValue(gadget.m_count.GetElement());
    }
    else if (dice < 75)
    {
        gadget.m_label.Set(RandomText());
        node.m_shadow->MirrorValue(gadget.m_label.GetElement());
    }
    else
    {
        // An empty list always gets an insert, because a removal needs an entry to pick.
        if (gadget.m_list.GetCount() == 0 || Chance(60))
        {
            gadget.m_list.Insert(static_cast<int>(Pick(gadget.m_list.GetCount() + 1)), RandomInt());
        }
        else
        {
            gadget.m_list.Remove(static_cast<int>(Pick(gadget.m_list.GetCount())));
        }
        node.m_shadow->MirrorValue(gadget.m_list.GetElement());
    }
}

// ---------------------------------------------------------------------------------------

std::string CompareNodes(const std::vector<SyncNode*>& nodes)
{
    std::ostringstream problems;
    // The list must hold at least one node. Comparing every node with the first is enough, since
    // trees that equal the same reference equal each other.
    const TreeSnapshot reference = TakeSnapshot(nodes[0]->m_participant.Root());
    for (SyncNode* node : nodes)
    {
        const TreeSnapshot mine = TakeSnapshot(node->m_participant.Root());
        const std::string tree = DescribeDifferences(reference, mine);
        if (!tree.empty())
        {
            problems << node->m_label << " differs from " << nodes[0]->m_label << ":\n" << tree;
        }
        if (!node->m_participant.manager->IsFullySynced())
        {
            problems << node->m_label << " is not fully synced\n";
        }
        // This check is separate from the one between nodes: all trees can agree while one node's
        // listeners were told too little, or something wrong.
        const std::string shadow = DescribeDifferences(mine, node->m_shadow->Snapshot());
        if (!shadow.empty())
        {
            problems << node->m_label << ": what its listeners heard differs from its tree:\n" << shadow;
        }
        for (const std::string& fault : node->m_shadow->Faults())
        {
            problems << node->m_label << ": " << fault << "\n";
        }
        for (const auto& gadget : node->m_gadgets)
        {
            // Agreement of the trees does not cover the values cached in typed objects, so these
            // are compared with their elements as well.
            const std::string members = gadget->CheckMembers();
            if (!members.empty())
            {
                problems << node->m_label << ": typed object members out of step: " << members << "\n";
            }
        }
    }
    return problems.str();
}

} // namespace Test
} // namespace Korvix
