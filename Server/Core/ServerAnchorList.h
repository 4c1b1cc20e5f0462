#pragma once

// The server's side of a room's "Anchors" member: the anchor bytes, kept in memory, and
// for each anchor name one empty object element under "Anchors" that tells every client
// the name. The bytes never enter the tree.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Public/Buffer.h"
#include "Public/ObjectElement.h"
#include "Public/SyncObject.h"

namespace Korvix
{

class ServerAnchorList : public SyncObject
{
public:
    ServerAnchorList();

    // Stores the bytes under the name, replacing earlier bytes; the name's element is
    // created on the first upload only. False, with nothing stored, when the tree refuses
    // the element (the list is not bound, the name is not a valid element name, or the
    // name is taken by an element that is no anchor).
    bool SetAnchor(const std::string& name, const std::shared_ptr<Buffer>& data);
    // The bytes stored under the name, or null.
    std::shared_ptr<Buffer> GetAnchor(const std::string& name) const;

private:
    typedef std::pair<ref_ptr<ObjectElement>, std::shared_ptr<Buffer>> AnchorEntry;
    std::map<std::string, AnchorEntry> m_anchorData;
};

} // namespace Korvix
