/*
 * Holds the result of one anchor download and copies it out on request. A request starts Pending
 * with no buffer; SetData stores the bytes and moves it to Complete, after which GetDataSize tells
 * the caller how large a buffer GetData needs. No method here takes a lock.
 */
#include "Client/Core/AnchorDownloadRequestImpl.h"

#include <cstring>

#include "Public/Log.h"

namespace Korvix
{

AnchorDownloadRequestImpl::AnchorDownloadRequestImpl(const ref_ptr<XString>& anchorName, const ref_ptr<Room>& room)
    : m_anchorName(anchorName), m_room(room), m_state(State::Pending)
{
}

AnchorDownloadRequestImpl::~AnchorDownloadRequestImpl()
{
}

int AnchorDownloadRequestImpl::GetDataSize() const
{
    return m_data ? static_cast<int>(m_data->GetSize()) : 0;
}

bool AnchorDownloadRequestImpl::GetData(unsigned char* buffer, int bufferSize) const
{
    if (m_state == State::Cancelled)
    {
        KVX_LOG_ERROR("Tried to retrieve anchor data from a request that was cancelled");
        return false;
    }
    // An empty buffer counts as not downloaded, so a Complete request with zero bytes also returns
    // false.
    if (!m_data || m_data->GetSize() == 0 || m_state == State::Pending)
    {
        KVX_LOG_ERROR("Tried to retrieve anchor data before it has finished downloading");
        return false;
    }
    if (buffer == nullptr)
    {
        KVX_LOG_ERROR("NULL data buffer passed to AnchorDownloadRequest::GetData()");
        return false;
    }
    const long long size = static_cast<long long>(m_data->GetSize());
    // The comparison is signed, so a negative bufferSize is refused: -1 is below every size, while
    // as an unsigned value it would pass.
    if (static_cast<long long>(bufferSize) < size)
    {
        KVX_LOG_ERROR("Data buffer is not big enough.  Got %i, expected %i", bufferSize, static_cast<int>(size));
        return false;
    }
    std::memcpy(buffer, m_data->GetData(), static_cast<size_t>(size));
    return true;
}

void AnchorDownloadRequestImpl::SetData(const std::shared_ptr<Buffer>& data)
{
    m_data = data;
    m_state = State::Complete;
}

} // namespace Korvix
