/*
 * Keeps a positional list of the object elements directly under one bound element, so that anchors
 * can be counted and named by index. Binding lists the children already present; after that the
 * add and delete notifications keep the list in step. Both ways in go through AddAnchor, which
 * holds the list to one entry per GUID.
 */
#include "Public/AnchorList.h"

namespace Korvix
{

AnchorList::AnchorList()
    : SyncObject("AnchorList")
{
}

ref_ptr<XString> AnchorList::GetAnchorName(int index) const
{
    if (index < 0 || index >= GetAnchorCount())
    {
        return nullptr;
    }
    return m_anchorElements[index]->GetName();
}

void AnchorList::Clear()
{
    const ref_ptr<ObjectElement>& element = GetObjectElement();
    if (element && element->IsValid())
    {
        for (const ref_ptr<ObjectElement>& anchor : m_anchorElements)
        {
            // An anchor that is already gone from the tree has nothing left to remove.
            if (anchor->IsValid())
            {
                element->RemoveElement(ref_ptr<Element>(anchor));
            }
        }
    }
    m_anchorElements.clear();
}

void AnchorList::BindRemote(const ref_ptr<Element>& element)
{
    SyncObject::BindRemote(element);
    const ref_ptr<ObjectElement>& bound = GetObjectElement();
    if (!bound)
    {
        return;
    }
    const int count = bound->GetElementCount();
    for (int i = 0; i < count; ++i)
    {
        AddAnchor(bound->GetElementAt(i));
    }
}

void AnchorList::OnElementAdded(const ref_ptr<Element>& element)
{
    SyncObject::OnElementAdded(element);
    AddAnchor(element);
}

void AnchorList::OnElementDeleted(const ref_ptr<Element>& element)
{
    SyncObject::OnElementDeleted(element);
    if (!element)
    {
        return;
    }
    const long long guid = element->GetGUID();
    for (auto it = m_anchorElements.begin(); it != m_anchorElements.end(); ++it)
    {
        // Matched by GUID, the same key AddAnchor uses, so at most one entry can match and the
        // search stops there.
        if ((*it)->GetGUID() == guid)
        {
            m_anchorElements.erase(it);
            return;
        }
    }
}

void AnchorList::AddAnchor(const ref_ptr<Element>& element)
{
    // A child that does not cast to an object element is no anchor and stays out of the list.
    const ref_ptr<ObjectElement> anchor = ObjectElement::Cast(element);
    if (!anchor)
    {
        return;
    }
    for (ref_ptr<ObjectElement>& listed : m_anchorElements)
    {
        if (listed->GetGUID() == anchor->GetGUID())
        {
            // A GUID already listed has its element replaced in place, so the count and the other
            // anchors' indexes do not change.
            listed = anchor;
            return;
        }
    }
    m_anchorElements.push_back(anchor);
}

} // namespace Korvix
