#pragma once

// The "Anchors" member of a room: an object element whose children are one empty object
// element per anchor that the server stores for the room, each named after its anchor.
// Only the server creates anchor elements; the list follows the additions and deletions
// that arrive from peers and can remove every anchor element from the local tree (Clear).

#include <vector>

#include "Public/ObjectElement.h"
#include "Public/SyncObject.h"

namespace Korvix
{

class AnchorList : public SyncObject
{
public:
    AnchorList();

    int GetAnchorCount() const { return static_cast<int>(m_anchorElements.size()); }
    // Null for an index outside the list.
    ref_ptr<XString> GetAnchorName(int index) const;

    // When bound, removes every listed anchor element from the tree (local changes that
    // reach the peers); empties the list in any case.
    void Clear();

    // Also lists the anchors the element already holds; their additions, when reported
    // afterwards, add no second entry.
    void BindRemote(const ref_ptr<Element>& element) override;

    void OnElementAdded(const ref_ptr<Element>& element) override;
    void OnElementDeleted(const ref_ptr<Element>& element) override;

private:
    void AddAnchor(const ref_ptr<Element>& element);

    // In the order their additions were seen.
    std::vector<ref_ptr<ObjectElement>> m_anchorElements;
};

} // namespace Korvix
