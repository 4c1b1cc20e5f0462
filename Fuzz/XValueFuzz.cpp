// Reads tagged values from arbitrary bytes, as the synchronisation engine reads the
// values of a peer's operations, until the bytes run out or the message fails. Every
// value read must write itself back to bytes that read back to the same value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Fuzz/FuzzCheck.h"
#include "Private/Transport/NetworkInMessageImpl.h"
#include "Private/Transport/NetworkOutMessageImpl.h"
#include "Public/XValue.h"

using namespace Korvix;

namespace
{

using Korvix::FuzzRig::Check;

bool IsNaN(const XValue& v)
{
    return (v.Get<float>() != nullptr && std::isnan(*v.Get<float>())) ||
           (v.Get<double>() != nullptr && std::isnan(*v.Get<double>()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> message(data, data + size);
    NetworkInMessageImpl in(message.data(), static_cast<unsigned int>(message.size()));
    ref_ptr<NetworkOutMessage> out = new NetworkOutMessageImpl();

    while (in.GetUnreadBitsCount() > 0 && !in.HasFailed())
    {
        const size_t offset = message.size() - in.GetUnreadBitsCount() / 8;
        const unsigned char code = message[offset];

        XValue value(1);
        value.Deserialize(in);
        if (code > XValue::String)
        {
            Check(in.HasFailed() && value.GetType() == XValue::Empty);
            break;
        }
        if (in.HasFailed())
        {
            break;
        }
        Check(value.GetType() == code);
        (void)value.ToString();

        out->Reset();
        value.Serialize(out);
        NetworkInMessageImpl again(out->GetData(), out->GetSize());
        XValue back;
        back.Deserialize(again);
        Check(!again.HasFailed() && again.GetUnreadBitsCount() == 0);
        Check(back.GetType() == value.GetType());
        Check(IsNaN(value) || back == value);
    }
    return 0;
}
