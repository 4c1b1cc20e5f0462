/*
 * A download request that pairs an anchor name and room, set at construction, with a buffer and a
 * state that SetData fills in later.
 */
#pragma once

#include <memory>

#include "Public/AnchorDownloadRequest.h"
#include "Public/Buffer.h"
#include "Public/Room.h"

namespace Korvix
{

class AnchorDownloadRequestImpl : public AnchorDownloadRequest
{
public:
    enum class State
    {
        Pending = 0,
        Complete = 1,
        // Nothing sets it today; GetData honours it.
        Cancelled = 2,
    };

    AnchorDownloadRequestImpl(const ref_ptr<XString>& anchorName, const ref_ptr<Room>& room);
    ~AnchorDownloadRequestImpl() override;

    ref_ptr<XString> GetAnchorName() const override { return m_anchorName; }
    ref_ptr<Room> GetRoom() const override { return m_room; }
    int GetDataSize() const override;
    bool GetData(unsigned char* buffer, int bufferSize) const override;

    // Stores the received bytes; the request is complete.
    void SetData(const std::shared_ptr<Buffer>& data);
    State GetState() const { return m_state; }

private:
    ref_ptr<XString> m_anchorName;
    ref_ptr<Room> m_room;
    // Null until SetData runs. The buffer is shared with whoever handed it over, not copied, so
    // later writes to it would show up in GetData.
    std::shared_ptr<Buffer> m_data;
    State m_state;
};

} // namespace Korvix
