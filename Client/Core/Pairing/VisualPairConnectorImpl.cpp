/*
 * Reads a pairing offer out of camera images and answers as a pair maker that dials the addresses
 * found there. ProcessImage copies an accepted image and wakes the worker thread, which turns it
 * to grey, looks for a QR tag and parses the tag's text. A parsed offer is stored and flagged, and
 * the getters then answer from it through ReadyOffer. Accepting another image withdraws the
 * previous offer, even if the new one holds no tag.
 */
#include "Client/Core/Pairing/VisualPairConnectorImpl.h"

#include <exception>

// Result::text() returns UTF-8 rather than wide text (only the bytes are read here).
#define ZX_USE_UTF8 1

#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/Result.h>

#include "Public/Log.h"
#include "Public/Profile.h"

namespace Korvix
{

constexpr long long VisualPairConnectorImpl::kMaxImageBytes;

// --- ImageData -------------------------------------------------------------------------

ImageData::ImageData(const unsigned char* pixels, int width, int height, int bytesPerPixel)
    : m_pixels(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height) *
                                    static_cast<size_t>(bytesPerPixel)),
      m_width(width), m_height(height), m_bytesPerPixel(bytesPerPixel)
{
}

ImageData::~ImageData() {}

// --- VisualPairConnector ---------------------------------------------------------------

ref_ptr<VisualPairConnector> VisualPairConnector::Create()
{
    return new VisualPairConnectorImpl();
}

VisualPairConnectorImpl::VisualPairConnectorImpl()
    : m_imageEvent(false, false), m_stopping(false), m_isProcessing(false), m_isDecoded(false)
{
    // Started in the body, after the members are initialised, as ThreadFunc reads the flags and
    // the event at once.
    m_thread = new MemberFuncThread(&VisualPairConnectorImpl::ThreadFunc, this);
}

VisualPairConnectorImpl::~VisualPairConnectorImpl()
{
    // The flag goes up before the event: a worker woken first could find nothing to do and wait
    // again, and the join below would never return.
    m_stopping.store(true);
    m_imageEvent.Set();
    m_thread->WaitForThreadExit();
    m_thread = nullptr;
}

// True means only that the image was taken; whether it held an offer shows later in
// IsReadyToConnect. The test of m_isProcessing and its later store are separate steps, so calls
// must come from one thread.
bool VisualPairConnectorImpl::ProcessImage(unsigned char* data, int width, int height, int bytesPerPixel)
{
    if (data == nullptr)
    {
        return false;
    }
    // The sizes come from the application: each factor is checked before anything is
    // multiplied or copied.
    if (PairingImageBytes(width, height, bytesPerPixel) < 0)
    {
        KVX_LOG_ERROR("ProcessImage: refusing a %ix%i image of %i bytes per pixel", width, height, bytesPerPixel);
        return false;
    }
    // One image at a time: camera frames that arrive meanwhile are refused, not queued.
    if (m_isProcessing.load())
    {
        return false;
    }

    m_isDecoded.store(false);
    m_imageData = new ImageData(data, width, height, bytesPerPixel);
    // From here on the worker owns the image until it clears the flag.
    m_isProcessing.store(true);
    // Signalled after the flag is set, since a worker that wakes and reads it clear goes back to
    // waiting, leaving the image unread and later ones refused.
    m_imageEvent.Set();
    return true;
}

bool VisualPairConnectorImpl::IsProcessingImage() const
{
    return m_isProcessing.load();
}

// The pointer leads into this object and its contents hold only until the next accepted image, so
// callers use it at once and don't keep it.
const PairingInfo* VisualPairConnectorImpl::ReadyOffer() const
{
    // The flag first: once it reads clear, the worker has finished with the offer.
    if (m_isProcessing.load() || !m_isDecoded.load())
    {
        return nullptr;
    }
    return &m_pairingInfo;
}

bool VisualPairConnectorImpl::IsReceiver()
{
    // Sends the pairing manager down its connector path, which opens connections instead of
    // listening.
    return false;
}

int VisualPairConnectorImpl::GetAddressCount()
{
    const PairingInfo* offer = ReadyOffer();
    return offer != nullptr ? static_cast<int>(offer->GetAddresses().size()) : 0;
}

ref_ptr<XString> VisualPairConnectorImpl::GetAddress(int index)
{
    const PairingInfo* offer = ReadyOffer();
    return offer != nullptr ? offer->GetAddressText(index) : nullptr;
}

unsigned short VisualPairConnectorImpl::GetPort()
{
    const PairingInfo* offer = ReadyOffer();
    // The manager refuses port 0, so an offer withdrawn in mid set-up ends the attempt.
    return offer != nullptr ? offer->GetPort() : 0;
}

bool VisualPairConnectorImpl::IsReadyToConnect()
{
    return ReadyOffer() != nullptr;
}

int VisualPairConnectorImpl::GetLocalKey()
{
    const PairingInfo* offer = ReadyOffer();
    return offer != nullptr ? offer->GetLocalKey() : 0;
}

int VisualPairConnectorImpl::GetRemoteKey()
{
    const PairingInfo* offer = ReadyOffer();
    return offer != nullptr ? offer->GetRemoteKey() : 0;
}

void VisualPairConnectorImpl::ThreadFunc()
{
    for (;;)
    {
        m_imageEvent.Wait();
        if (m_stopping.load())
        {
            return;
        }
        if (!m_isProcessing.load())
        {
            // A wake-up without an image.
            continue;
        }

        ref_ptr<ImageData> image;
        image = m_imageData;
        m_imageData = nullptr;
        if (image)
        {
            const std::string text = DecodeImage(image);
            if (!text.empty())
            {
                KVX_LOG_INFO("Decoded string: %s", PairingInfo::MaskKeys(text).c_str());
                // Parsed into a local, because a failed Decode leaves its fields meaningless;
                // m_pairingInfo receives only complete offers.
                PairingInfo offer;
                if (offer.Decode(text))
                {
                    m_pairingInfo = offer;
                    m_isDecoded.store(true);
                }
            }
            // Frees the pixel copy before the flag clears, so two images are not held at once.
            image = nullptr;
        }
        // Last: the host may hand over the next image as soon as this reads clear.
        m_isProcessing.store(false);
    }
}

bool VisualPairConnectorImpl::ToGrey(const ImageData& image, std::vector<unsigned char>& grey)
{
    const int depth = image.GetBytesPerPixel();
    if (depth < 1 || depth > 4)
    {
        return false;
    }
    const size_t count = static_cast<size_t>(image.GetWidth()) * static_cast<size_t>(image.GetHeight());
    grey.resize(count);
    const unsigned char* p = image.GetPixelData();
    for (size_t i = 0; i < count; ++i, p += depth)
    {
        if (depth <= 2)
        {
            grey[i] = p[0];
        }
        else
        {
            // The weights add up to 1024, so the shift divides by their sum and 512 rounds to
            // nearest. White (255, 255, 255) gives 261632 >> 10 = 255, and pure red (255, 0, 0)
            // gives 78542 >> 10 = 76.
            grey[i] = static_cast<unsigned char>((306u * p[0] + 601u * p[1] + 117u * p[2] + 512u) >> 10);
        }
    }
    return true;
}

// Exceptions end here as an empty text; one that escaped would leave the worker's thread function
// with m_isProcessing still set.
std::string VisualPairConnectorImpl::DecodeImage(const ref_ptr<ImageData>& image)
{
    KVX_PROFILE_SCOPE("Detecting QR Code");
    try
    {
        std::vector<unsigned char> grey;
        if (!ToGrey(*image, grey))
        {
            KVX_LOG_ERROR("zxing::IllegalArgumentException: %s", "Unexpected image depth");
            return std::string();
        }

        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::QRCode);
        hints.setTryHarder(true);
        // The view only points at the grey bytes, so the vector must outlive the read.
        const ZXing::ImageView view(grey.data(), image->GetWidth(), image->GetHeight(), ZXing::ImageFormat::Lum);
        const ZXing::Result result = ZXing::ReadBarcode(view, hints);
        if (!result.isValid())
        {
            const std::string reason = result.error() ? ZXing::ToString(result.error()) : std::string("NotFound");
            KVX_LOG_ERROR("zxing::ReaderException: %s", reason.c_str());
            return std::string();
        }
        // The symbol's bytes as they are: the offer is plain ASCII, and the wide text
        // would pass through a guessed character set.
        const ZXing::ByteArray& bytes = result.bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    catch (const std::exception& e)
    {
        KVX_LOG_ERROR("std::exception: %s", e.what());
    }
    catch (...)
    {
        KVX_LOG_ERROR("std::exception: %s", "unknown exception");
    }
    return std::string();
}

} // namespace Korvix
