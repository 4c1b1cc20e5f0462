#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "Client/Core/Pairing/ImageSize.h"
#include "Client/Core/Pairing/PairingInfo.h"
#include "Public/VisualPairConnector.h"
#include "Public/Utils/Event.h"
#include "Public/RefCounted.h"
#include "Public/Utils/MemberFuncThread.h"

namespace Korvix
{

// An owned copy of one camera image: rows one after the other from the first row of the
// caller's buffer, each pixel's bytes in the caller's order.
class ImageData : public AtomicRefCounted
{
public:
    // Copies width x height x bytesPerPixel bytes; the caller has checked the sizes
    // (PairingImageBytes).
    ImageData(const unsigned char* pixels, int width, int height, int bytesPerPixel);
    ~ImageData() override;

    const unsigned char* GetPixelData() const { return m_pixels.data(); }
    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }
    int GetBytesPerPixel() const { return m_bytesPerPixel; }

private:
    std::vector<unsigned char> m_pixels;
    int m_width;
    int m_height;
    int m_bytesPerPixel;
};

// Two threads meet here: the host thread (ProcessImage, the pair-maker answers, the
// pairing manager's polling) and the worker, which decodes. They share only the event,
// the two atomic flags and two hand-overs:
// - m_imageData is written by the host only while m_isProcessing is clear, before it
//   sets the event; the worker takes it after the event and clears m_isProcessing only
//   once it is completely done with it;
// - m_pairingInfo is written by the worker only while m_isProcessing is set, and read
//   by the host only after it has seen m_isProcessing clear and m_isDecoded set.
class VisualPairConnectorImpl : public VisualPairConnector
{
public:
    // Starts the worker at once.
    VisualPairConnectorImpl();
    // Waits for the worker to finish the image it may be decoding, then ends it.
    ~VisualPairConnectorImpl() override;

    VisualPairConnectorImpl(const VisualPairConnectorImpl&) = delete;
    VisualPairConnectorImpl& operator=(const VisualPairConnectorImpl&) = delete;

    bool ProcessImage(unsigned char* data, int width, int height, int bytesPerPixel) override;
    bool IsProcessingImage() const override;

    // The answers below describe the decoded offer; while none is ready (nothing decoded
    // yet, or an image in flight) they are those of an empty offer.
    bool IsReceiver() override;
    int GetAddressCount() override;
    ref_ptr<XString> GetAddress(int index) override;
    unsigned short GetPort() override;
    bool IsReadyToConnect() override;
    int GetLocalKey() override;
    int GetRemoteKey() override;

    static constexpr long long kMaxImageBytes = kMaxPairingImageBytes;

private:
    void ThreadFunc();
    // The image as the QR reader takes it, one grey byte a pixel, row after row: depth 1
    // or 2 take the first byte of each pixel, depth 3 or 4 weigh its first three bytes as
    // red, green and blue ((306 R + 601 G + 117 B + 512) >> 10). False for another depth.
    static bool ToGrey(const ImageData& image, std::vector<unsigned char>& grey);
    // The text of the QR tag in the image; empty when there is none (logged).
    static std::string DecodeImage(const ref_ptr<ImageData>& image);
    // The decoded offer when one is ready, else null (host thread).
    const PairingInfo* ReadyOffer() const;

    ref_ptr<ImageData> m_imageData;
    PairingInfo m_pairingInfo;
    Event m_imageEvent;
    std::atomic<bool> m_stopping;
    std::atomic<bool> m_isProcessing;
    std::atomic<bool> m_isDecoded;
    // Last: it starts running ThreadFunc while being constructed, and must stop first.
    ref_ptr<MemberFuncThread> m_thread;
};

} // namespace Korvix
