#pragma once

// Records a room manager's events as text, in the order they are raised:
//   "added:<room ID>", "closed:<room ID>", "joined:<room ID>:<user ID>",
//   "left:<room ID>:<user ID>", "anchorsChanged:<room ID>",
//   "uploaded:<1|0>:<reason>", "downloaded:<1|0>:<anchor name>:<byte count>:<reason>"
// (a null reason is written as "-").

#include <functional>
#include <string>
#include <vector>

#include "Public/AnchorDownloadRequest.h"
#include "Public/Room.h"
#include "Public/RoomManagerListener.h"

namespace Korvix
{
namespace Test
{

class RoomEventRecorder : public RoomManagerListener
{
public:
    void OnRoomAdded(const ref_ptr<Room>& room) override { Record("added:" + Id(room)); }
    void OnRoomClosed(const ref_ptr<Room>& room) override { Record("closed:" + Id(room)); }
    void OnUserJoinedRoom(const ref_ptr<Room>& room, int userID) override
    {
        Record("joined:" + Id(room) + ":" + std::to_string(userID));
    }
    void OnUserLeftRoom(const ref_ptr<Room>& room, int userID) override
    {
        Record("left:" + Id(room) + ":" + std::to_string(userID));
    }
    void OnAnchorsChanged(const ref_ptr<Room>& room) override { Record("anchorsChanged:" + Id(room)); }
    void OnAnchorsDownloaded(bool successful, const ref_ptr<AnchorDownloadRequest>& request,
                             const ref_ptr<XString>& failureReason) override
    {
        m_lastDownload = request;
        const std::string name = request && request->GetAnchorName() ? request->GetAnchorName()->GetString() : "";
        Record(std::string("downloaded:") + (successful ? "1" : "0") + ":" + name + ":" +
               std::to_string(request ? request->GetDataSize() : -1) + ":" + Reason(failureReason));
    }
    void OnAnchorUploadComplete(bool successful, const ref_ptr<XString>& failureReason) override
    {
        Record(std::string("uploaded:") + (successful ? "1" : "0") + ":" + Reason(failureReason));
    }

    std::vector<std::string> m_events;
    ref_ptr<AnchorDownloadRequest> m_lastDownload;
    // Called after each event is recorded, with its text.
    std::function<void(const std::string&)> m_hook;

    // Whether an event with exactly this text was recorded.
    bool Has(const std::string& text) const
    {
        for (const std::string& event : m_events)
        {
            if (event == text)
            {
                return true;
            }
        }
        return false;
    }

private:
    static std::string Id(const ref_ptr<Room>& room) { return room ? std::to_string(room->GetID()) : "<null>"; }
    static std::string Reason(const ref_ptr<XString>& reason) { return reason ? reason->GetString() : "-"; }

    void Record(const std::string& text)
    {
        m_events.push_back(text);
        if (m_hook)
        {
            m_hook(text);
        }
    }
};

} // namespace Test
} // namespace Korvix
