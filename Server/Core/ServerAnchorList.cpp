/*
 * Keeps anchor bytes in a map by name and announces each name through an element in the synced
 * tree. SetAnchor finds or creates the element first and stores the bytes only once it exists, so
 * a refused element leaves the map unchanged.
 */
#include "Server/Core/ServerAnchorList.h"

#include "Public/Log.h"

namespace Korvix
{

ServerAnchorList::ServerAnchorList()
    : SyncObject("AnchorList")
{
}

bool ServerAnchorList::SetAnchor(const std::string& name, const std::shared_ptr<Buffer>& data)
{
    const ref_ptr<ObjectElement>& anchors = GetObjectElement();
    if (!anchors || !anchors->IsValid())
    {
        KVX_LOG_ERROR("Cannot store anchor %s: the room has no anchor list", name.c_str());
        return false;
    }

    const ref_ptr<XString> elementName(new XString(name));
    ref_ptr<ObjectElement> element = ObjectElement::Cast(anchors->GetElement(elementName));
    if (!element)
    {
        // Without an owner, like every room element: the anchor stays when its uploader leaves.
        element = anchors->CreateObjectElement(elementName, GetObjectType(), nullptr);
        if (!element)
        {
            return false;
        }
    }

    // A new upload replaces the shared pointer, not the buffer's contents, so a caller still
    // holding the earlier result of GetAnchor keeps those bytes.
    m_anchorData[name] = AnchorEntry(element, data);
    return true;
}

std::shared_ptr<Buffer> ServerAnchorList::GetAnchor(const std::string& name) const
{
    const auto found = m_anchorData.find(name);
    if (found == m_anchorData.end())
    {
        return nullptr;
    }
    return found->second.second;
}

} // namespace Korvix
