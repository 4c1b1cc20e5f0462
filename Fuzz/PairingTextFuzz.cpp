// Parses arbitrary text as a pairing offer, as the visual connector parses the text of a
// QR tag a camera saw. Whatever the text:
// - an accepted offer has at least one address and a port other than 0, and its own text
//   reads back to the same offer (one with keys from 0 up, as receivers make them);
// - the log form of an accepted offer hides its keys: it never reads as an offer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Fuzz/FuzzCheck.h"
#include "Client/Core/Pairing/PairingInfo.h"
#include "Public/Logger.h"

using namespace Korvix;

namespace
{

using Korvix::FuzzRig::Check;

class QuietWriter : public LogWriter
{
public:
    void WriteLogEntry(LogSeverity, const std::string&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QuietWriter writer;
    static ref_ptr<Logger> logger = [] {
        ref_ptr<Logger> l(new Logger());
        l->SetWriter(&writer);
        return l;
    }();

    const std::string text(reinterpret_cast<const char*>(data), size);
    PairingInfo offer;
    const bool accepted = offer.Decode(text);
    const std::string masked = PairingInfo::MaskKeys(text);
    if (!accepted)
    {
        return 0;
    }

    Check(offer.GetPort() != 0);
    Check(!offer.GetAddresses().empty());
    PairingInfo masking;
    Check(!masking.Decode(masked));

    if (offer.GetLocalKey() >= 0 && offer.GetRemoteKey() >= 0)
    {
        PairingInfo again;
        Check(again.Decode(offer.Encode()));
        Check(again.GetAddresses().size() == offer.GetAddresses().size());
        for (size_t i = 0; i < offer.GetAddresses().size(); ++i)
        {
            Check(again.GetAddresses()[i].ToString() == offer.GetAddresses()[i].ToString());
        }
        Check(again.GetPort() == offer.GetPort());
        Check(again.GetLocalKey() == offer.GetLocalKey());
        Check(again.GetRemoteKey() == offer.GetRemoteKey());
    }
    return 0;
}
