#include "Client/Core/Pairing/VisualPairReceiverImpl.h"

#include <random>

#include <zint.h>

#include "Client/Core/Pairing/ImageSize.h"
#include "Client/Core/Pairing/TagImageImpl.h"
#include "Public/Log.h"
#include "Public/XSocketManager.h"

namespace Korvix
{

namespace
{

// A key the other side cannot guess: 1 to 2147483647 (0 would mean "no key").
int DrawKey(std::random_device& random)
{
    std::uniform_int_distribution<int> distribution(1, 2147483647);
    return distribution(random);
}

// Owns a zint symbol for the length of one drawing.
class ZintSymbol
{
public:
    ZintSymbol() : m_symbol(ZBarcode_Create()) {}
    ~ZintSymbol()
    {
        if (m_symbol != nullptr)
        {
            ZBarcode_Delete(m_symbol);
        }
    }
    ZintSymbol(const ZintSymbol&) = delete;
    ZintSymbol& operator=(const ZintSymbol&) = delete;

    zint_symbol* Get() const { return m_symbol; }

private:
    zint_symbol* m_symbol;
};

} // namespace

ref_ptr<VisualPairReceiver> VisualPairReceiver::Create()
{
    return new VisualPairReceiverImpl(VisualPairReceiverImpl::CreateLocalOffer());
}

PairingInfo VisualPairReceiverImpl::CreateLocalOffer()
{
    PairingInfo offer;
    offer.SetAddresses(XSocketManager::GetLocalMachineAddresses());
    offer.SetPort(kPairingPort);
    std::random_device random;
    offer.SetLocalKey(DrawKey(random));
    offer.SetRemoteKey(DrawKey(random));
    return offer;
}

VisualPairReceiverImpl::VisualPairReceiverImpl(const PairingInfo& offer) : m_pairingInfo(offer) {}

VisualPairReceiverImpl::~VisualPairReceiverImpl() {}

bool VisualPairReceiverImpl::IsReceiver()
{
    return true;
}

int VisualPairReceiverImpl::GetAddressCount()
{
    return static_cast<int>(m_pairingInfo.GetAddresses().size());
}

ref_ptr<XString> VisualPairReceiverImpl::GetAddress(int index)
{
    return m_pairingInfo.GetAddressText(index);
}

unsigned short VisualPairReceiverImpl::GetPort()
{
    return m_pairingInfo.GetPort();
}

bool VisualPairReceiverImpl::IsReadyToConnect()
{
    return true;
}

int VisualPairReceiverImpl::GetLocalKey()
{
    return m_pairingInfo.GetLocalKey();
}

int VisualPairReceiverImpl::GetRemoteKey()
{
    return m_pairingInfo.GetRemoteKey();
}

ref_ptr<TagImage> VisualPairReceiverImpl::CreateTagImage() const
{
    const std::string text = m_pairingInfo.Encode();

    ZintSymbol symbol;
    zint_symbol* s = symbol.Get();
    if (s == nullptr)
    {
        return nullptr;
    }
    s->symbology = BARCODE_QRCODE;
    s->border_width = 2;
    s->input_mode = UNICODE_MODE;
    // The light margin a reader needs around the symbol; a border width alone draws
    // nothing without a bind or a box.
    s->output_options |= BARCODE_QUIET_ZONES;

    const int status = ZBarcode_Encode_and_Buffer(s, reinterpret_cast<const unsigned char*>(text.c_str()), 0, 0);
    if (status != 0 || s->bitmap == nullptr)
    {
        return nullptr;
    }
    // Three bytes a pixel are read from the symbol's bitmap, one a pixel kept.
    if (PairingImageBytes(s->bitmap_width, s->bitmap_height, 3) < 0)
    {
        KVX_LOG_ERROR("CreateTagImage: refusing a %ix%i symbol", s->bitmap_width, s->bitmap_height);
        return nullptr;
    }

    ref_ptr<TagImageImpl> image(new TagImageImpl(s->bitmap_width, s->bitmap_height));
    // Three bytes a pixel (red, green, blue), rows one after the other: a light pixel has
    // a red byte other than 0.
    const unsigned char* rgb = s->bitmap;
    for (int y = 0; y < s->bitmap_height; ++y)
    {
        for (int x = 0; x < s->bitmap_width; ++x)
        {
            image->SetPixel(x, y, rgb[0] != 0 ? 255 : 0);
            rgb += 3;
        }
    }
    return image;
}

} // namespace Korvix
