// ctest: labels=unit,tsan
// The tag a visual receiver draws, and the connector that reads it from camera images on
// its worker thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Client/Core/Pairing/TagImageImpl.h"
#include "Client/Core/Pairing/VisualPairConnectorImpl.h"
#include "Client/Core/Pairing/VisualPairReceiverImpl.h"
#include "Public/XSocketManager.h"
#include "Support/TestLog.h"
#include "Unit/Pairing/CameraImage.h"

using namespace Korvix;
using Korvix::Test::CameraImage;
using Korvix::Test::CameraLook;
using Korvix::Test::Photograph;

namespace
{

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

PairingInfo Offer(const std::vector<std::string>& addresses, unsigned short port, int localKey, int remoteKey)
{
    PairingInfo offer;
    std::vector<IPAddressV4> parsed;
    for (const std::string& address : addresses)
    {
        parsed.push_back(IPAddressV4(address));
    }
    offer.SetAddresses(parsed);
    offer.SetPort(port);
    offer.SetLocalKey(localKey);
    offer.SetRemoteKey(remoteKey);
    return offer;
}

std::vector<unsigned char> Grey(const TagImage& image)
{
    std::vector<unsigned char> grey(static_cast<size_t>(image.GetWidth()) * image.GetHeight());
    image.CopyImageData(grey.data(), static_cast<int>(grey.size()), 1);
    return grey;
}

// Hands the image over and waits until the worker is done with it.
bool Process(VisualPairConnector& connector, CameraImage& image)
{
    if (!connector.ProcessImage(image.pixels.data(), image.width, image.height, image.bytesPerPixel))
    {
        return false;
    }
    return WaitFor([&] { return !connector.IsProcessingImage(); });
}

std::vector<std::string> AddressesOf(PairMaker& maker)
{
    std::vector<std::string> out;
    for (int i = 0; i < maker.GetAddressCount(); ++i)
    {
        const ref_ptr<XString> address = maker.GetAddress(i);
        out.push_back(address ? address->GetString() : "<null>");
    }
    return out;
}

TEST(VisualPairReceiverTest, OffersThisMachinesAddressesThePairingPortAndTwoKeys)
{
    const ref_ptr<VisualPairReceiver> receiver = VisualPairReceiver::Create();
    EXPECT_TRUE(receiver->IsReceiver());
    EXPECT_TRUE(receiver->IsReadyToConnect());
    EXPECT_EQ(receiver->GetPort(), 20603);

    std::vector<std::string> local;
    for (const IPAddressV4& address : XSocketManager::GetLocalMachineAddresses())
    {
        local.push_back(address.ToString());
    }
    EXPECT_EQ(AddressesOf(*receiver), local);
    EXPECT_EQ(receiver->GetAddress(static_cast<int>(local.size())), nullptr);
    EXPECT_EQ(receiver->GetAddress(-1), nullptr);

    // Keys the other side cannot guess; 0 would mean none.
    std::vector<int> keys;
    for (int i = 0; i < 8; ++i)
    {
        const ref_ptr<VisualPairReceiver> another = VisualPairReceiver::Create();
        for (int key : {another->GetLocalKey(), another->GetRemoteKey()})
        {
            EXPECT_GE(key, 1);
            keys.push_back(key);
        }
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "sixteen draws of 31 bits repeat";
}

TEST(TagImageTest, TagIsASquareSymbolInsideALightQuietZone)
{
    const VisualPairReceiverImpl receiver(Offer({"192.168.1.20", "10.0.0.5"}, 20603, 0x1234abcd, 7));
    const ref_ptr<TagImage> tag = receiver.CreateTagImage();
    ASSERT_NE(tag, nullptr);
    const int w = tag->GetWidth();
    const int h = tag->GetHeight();
    ASSERT_EQ(w, h);
    const std::vector<unsigned char> grey = Grey(*tag);
    const auto at = [&](int x, int y) { return grey[static_cast<size_t>(y) * w + x]; };
    for (unsigned char v : grey)
    {
        ASSERT_TRUE(v == 0 || v == 255);
    }

    // The top-left finder: the first dark pixel on the diagonal starts a dark run of
    // seven modules, after a light margin of at least four.
    int q = 0;
    while (q < w && at(q, q) != 0)
    {
        ++q;
    }
    ASSERT_LT(q, w);
    int run = 0;
    while (q + run < w && at(q + run, q) == 0)
    {
        ++run;
    }
    ASSERT_EQ(run % 7, 0);
    const int module = run / 7;
    EXPECT_GE(q, 4 * module) << "quiet zone";
    for (int i = 0; i < w; ++i)
    {
        for (int m = 0; m < q; ++m)
        {
            ASSERT_EQ(at(i, m), 255);
            ASSERT_EQ(at(i, h - 1 - m), 255);
            ASSERT_EQ(at(m, i), 255);
            ASSERT_EQ(at(w - 1 - m, i), 255);
        }
    }
    // The finder's light ring and dark core.
    EXPECT_EQ(at(q + module, q + module), 255);
    EXPECT_EQ(at(q + 3 * module, q + 3 * module), 0);

    // Every call draws a new image with the same pixels.
    const ref_ptr<TagImage> again = receiver.CreateTagImage();
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again.get(), tag.get());
    EXPECT_EQ(Grey(*again), grey);
}

TEST(TagImageTest, CopiesIntoEveryPixelLayoutAndRefusesWhatDoesNotFit)
{
    Korvix::Test::ScopedTestLogger log;
    TagImageImpl image(3, 2);
    image.SetPixel(0, 0, 255);
    image.SetPixel(2, 1, 255);
    const std::vector<unsigned char> grey = {255, 0, 0, 0, 0, 255};

    struct Case
    {
        int bytesPerPixel;
        std::vector<unsigned char> pixel0; // the light pixel
        std::vector<unsigned char> pixel1; // a dark one
    } const cases[] = {
        {1, {255}, {0}},
        {2, {255, 255}, {0, 255}},
        {3, {255, 255, 255}, {0, 0, 0}},
        {4, {255, 255, 255, 255}, {0, 0, 0, 255}},
        {5, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        {6, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 255}, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 255}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.bytesPerPixel);
        std::vector<unsigned char> buffer(6 * c.bytesPerPixel + 3, 0xAA);
        image.CopyImageData(buffer.data(), static_cast<int>(buffer.size()), c.bytesPerPixel);
        const auto pixel = [&](int i) {
            return std::vector<unsigned char>(buffer.begin() + i * c.bytesPerPixel,
                                              buffer.begin() + (i + 1) * c.bytesPerPixel);
        };
        EXPECT_EQ(pixel(0), c.pixel0);
        EXPECT_EQ(pixel(1), c.pixel1);
        if (c.bytesPerPixel <= 4)
        {
            for (int i = 0; i < 6; ++i)
            {
                EXPECT_EQ(buffer[i * c.bytesPerPixel], grey[i]);
            }
        }
        EXPECT_EQ(std::vector<unsigned char>(buffer.end() - 3, buffer.end()),
                  (std::vector<unsigned char>{0xAA, 0xAA, 0xAA}))
            << "nothing beyond the image";
    }

    // Refused with an error line, and nothing written.
    struct Refusal
    {
        const char* what;
        int bufferSize;
        int bytesPerPixel;
        bool nullBuffer;
    } const refusals[] = {
        {"one byte short", 23, 4, false},
        {"negative size", -1, 4, false},
        {"depth 0", 100, 0, false},
        {"negative depth", 100, -4, false},
        {"null buffer", 100, 4, true},
        {"beyond 64 MiB", 100, 0x7FFFFFFF, false},
    };
    for (const Refusal& r : refusals)
    {
        SCOPED_TRACE(r.what);
        log.Writer().Clear();
        std::vector<unsigned char> buffer(100, 0xAA);
        image.CopyImageData(r.nullBuffer ? nullptr : buffer.data(), r.bufferSize, r.bytesPerPixel);
        EXPECT_EQ(buffer, std::vector<unsigned char>(100, 0xAA));
        EXPECT_EQ(log.Writer().Count("CopyImageData", static_cast<int>(LogSeverity::Error)), 1u);
    }
}

// What the connector reads from a photographed tag, for the pixel layouts an engine
// hands over.
TEST(VisualPairConnectorTest, ReadsTheOfferFromCameraImages)
{
    Korvix::Test::ScopedTestLogger log;
    const VisualPairReceiverImpl receiver(Offer({"192.168.1.20", "10.0.0.5"}, 20603, 0x1234abcd, 0x7531));
    const ref_ptr<TagImage> tag = receiver.CreateTagImage();
    ASSERT_NE(tag, nullptr);

    const CameraLook looks[] = {
        {1, 0, 1, 0},   // the tag as drawn
        {3, 40, 1, 20}, // grey
        {2, 16, 2, 12}, // grey with alpha
        {2, 24, 3, 16}, // RGB
        {3, 30, 4, 24}, // RGBA
        {4, 8, 4, 8},
    };
    const ref_ptr<VisualPairConnector> connector = VisualPairConnector::Create();
    EXPECT_FALSE(connector->IsReceiver());
    EXPECT_FALSE(connector->IsReadyToConnect());
    EXPECT_EQ(connector->GetAddressCount(), 0);
    unsigned int seed = 1;
    for (const CameraLook& look : looks)
    {
        SCOPED_TRACE(std::to_string(look.scale) + "x, margin " + std::to_string(look.margin) + ", " +
                     std::to_string(look.bytesPerPixel) + " bytes per pixel, noise " + std::to_string(look.noise));
        log.Writer().Clear();
        CameraImage image = Photograph(*tag, look, seed++);
        ASSERT_TRUE(Process(*connector, image));
        ASSERT_TRUE(connector->IsReadyToConnect()) << log.Writer().Lines().back().text;
        EXPECT_EQ(AddressesOf(*connector), (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
        EXPECT_EQ(connector->GetPort(), 20603);
        EXPECT_EQ(connector->GetLocalKey(), 0x1234abcd);
        EXPECT_EQ(connector->GetRemoteKey(), 0x7531);
        // The decoded text is logged with its keys hidden.
        EXPECT_EQ(log.Writer().Count("Decoded string: Kvx>2;c0.a8.1.14;a.0.0.5;507b;*;*;", 0), 1u);
        EXPECT_FALSE(log.Writer().Contains("1234abcd"));
        EXPECT_FALSE(log.Writer().Contains("7531"));

        // An image without a tag: not ready again, one error line.
        CameraImage blank = image;
        std::fill(blank.pixels.begin(), blank.pixels.end(), 128);
        log.Writer().Clear();
        ASSERT_TRUE(Process(*connector, blank));
        EXPECT_FALSE(connector->IsReadyToConnect());
        EXPECT_EQ(connector->GetAddressCount(), 0);
        EXPECT_EQ(log.Writer().Count("zxing::ReaderException: NotFound", static_cast<int>(LogSeverity::Error)), 1u);
    }

}

TEST(VisualPairConnectorTest, ImagesThatHoldNoOfferLeaveItNotReady)
{
    Korvix::Test::ScopedTestLogger log;
    const ref_ptr<VisualPairConnector> connector = VisualPairConnector::Create();

    // A tag whose text is not an offer: logged, not ready.
    {
        // Drawn by a receiver whose offer has no address: "Kvx>0;..." is refused.
        const VisualPairReceiverImpl empty(Offer({}, 20603, 5, 6));
        const ref_ptr<TagImage> tag = empty.CreateTagImage();
        ASSERT_NE(tag, nullptr);
        CameraImage image = Photograph(*tag, CameraLook{2, 10, 1, 0});
        ASSERT_TRUE(Process(*connector, image));
        EXPECT_FALSE(connector->IsReadyToConnect());
        EXPECT_EQ(log.Writer().Count("Decoded string: Kvx>0;507b;*;*;", 0), 1u);
    }

    // Depth 5: every decoding fails with one error line.
    const VisualPairReceiverImpl receiver(Offer({"127.0.0.1"}, 20603, 5, 6));
    const ref_ptr<TagImage> tag = receiver.CreateTagImage();
    ASSERT_NE(tag, nullptr);
    CameraImage rgba = Photograph(*tag, CameraLook{2, 10, 4, 0});
    std::vector<unsigned char> five(static_cast<size_t>(rgba.width) * rgba.height * 5, 255);
    ASSERT_TRUE(connector->ProcessImage(five.data(), rgba.width, rgba.height, 5));
    ASSERT_TRUE(WaitFor([&] { return !connector->IsProcessingImage(); }));
    EXPECT_FALSE(connector->IsReadyToConnect());
    EXPECT_EQ(log.Writer().Count("zxing::IllegalArgumentException: Unexpected image depth", 2), 1u);

    // The same tag in a layout it knows is read.
    ASSERT_TRUE(Process(*connector, rgba));
    EXPECT_TRUE(connector->IsReadyToConnect());
}

TEST(VisualPairConnectorTest, RefusesImagesItCannotTakeWithoutTouchingThem)
{
    Korvix::Test::ScopedTestLogger log;
    const ref_ptr<VisualPairConnector> connector = VisualPairConnector::Create();
    std::vector<unsigned char> pixels(16, 0);
    struct Case
    {
        const char* what;
        unsigned char* data;
        int width;
        int height;
        int bytesPerPixel;
        bool logged;
    } const cases[] = {
        {"null data", nullptr, 2, 2, 1, false},
        {"width 0", pixels.data(), 0, 2, 1, true},
        {"negative height", pixels.data(), 2, -2, 1, true},
        {"depth 0", pixels.data(), 2, 2, 0, true},
        {"negative size that multiplies out positive", pixels.data(), -2, -2, 1, true},
        {"beyond 64 MiB", pixels.data(), 65536, 65536, 4, true},
        {"overflowing 32 bits", pixels.data(), 0x10000, 0x10000, 0x10000, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        log.Writer().Clear();
        EXPECT_FALSE(connector->ProcessImage(c.data, c.width, c.height, c.bytesPerPixel));
        EXPECT_FALSE(connector->IsProcessingImage());
        EXPECT_EQ(log.Writer().Count("ProcessImage: refusing", 2), c.logged ? 1u : 0u);
    }
}

// Width, height and depth come from the application. Each entry point refuses a factor
// that is not positive, or a product over 64 MiB, with one error line and nothing copied or
// written; the product is never formed where it could overflow (UndefinedBehaviorSanitizer
// would stop the run), and a refused size never reads or writes past the small buffers
// (AddressSanitizer would).
TEST(VisualPairConnectorTest, ImageSizesAreCheckedFactorByFactor)
{
    Korvix::Test::ScopedTestLogger log;
    const int kMaxInt = 0x7FFFFFFF;
    const int kMiB = 1024 * 1024;
    struct Case
    {
        const char* what;
        int width;
        int height;
        int bytesPerPixel;
        bool accepted;
    };

    // The camera image: a frame of 64 MiB is the largest taken.
    const Case frames[] = {
        {"width 0", 0, 8, 4, false},
        {"height 0", 8, 0, 4, false},
        {"depth 0", 8, 8, 0, false},
        {"negative width", -8, 8, 4, false},
        {"negative height", 8, -8, 4, false},
        {"negative depth", 8, 8, -4, false},
        {"width 2^31-1", kMaxInt, 8, 4, false},
        {"height 2^31-1", 8, kMaxInt, 4, false},
        {"depth 2^31-1", 8, 8, kMaxInt, false},
        {"2^31-1 x 2^31-1 x 4, beyond 64 bits", kMaxInt, kMaxInt, 4, false},
        {"2^31-1 in every factor", kMaxInt, kMaxInt, kMaxInt, false},
        {"one byte over 64 MiB", 64 * kMiB + 1, 1, 1, false},
        {"one row over 64 MiB", 4096, 4097, 4, false},
        {"exactly 64 MiB (a depth it cannot read, so that no decoding runs)", 2048, 4096, 8, true},
        {"a camera frame", 64, 48, 4, true},
    };
    std::vector<unsigned char> pixels(64 * kMiB, 0);
    const ref_ptr<VisualPairConnector> connector = VisualPairConnector::Create();
    for (const Case& c : frames)
    {
        SCOPED_TRACE(c.what);
        log.Writer().Clear();
        EXPECT_EQ(c.accepted, connector->ProcessImage(pixels.data(), c.width, c.height, c.bytesPerPixel));
        EXPECT_EQ(log.Writer().Count("ProcessImage: refusing", static_cast<int>(LogSeverity::Error)),
                  c.accepted ? 0u : 1u);
        if (c.accepted)
        {
            ASSERT_TRUE(WaitFor([&] { return !connector->IsProcessingImage(); }));
        }
        else
        {
            EXPECT_FALSE(connector->IsProcessingImage());
        }
    }

    // The tag image: its width and height are drawn (never negative), the depth is the
    // caller's; the buffer always has room for 64 MiB and a few bytes more.
    const Case tags[] = {
        {"width 0", 0, 8, 4, false},
        {"height 0", 8, 0, 4, false},
        {"depth 0", 8, 8, 0, false},
        {"negative depth", 8, 8, -4, false},
        {"width 2^31-1 of no height", kMaxInt, 0, 4, false},
        {"height 2^31-1 of no width", 0, kMaxInt, 4, false},
        {"depth 2^31-1", 8, 8, kMaxInt, false},
        {"depth 2^31-1 of a large tag", 4096, 4096, kMaxInt, false},
        {"one row over 64 MiB", 4096, 4097, 4, false},
        {"exactly 64 MiB", 4096, 4096, 4, true},
        {"a tag as drawn", 29, 29, 4, true},
    };
    const size_t bufferSize = 64 * kMiB + 16;
    const std::vector<unsigned char> untouched(bufferSize, 0xAA);
    std::vector<unsigned char> buffer;
    for (const Case& c : tags)
    {
        SCOPED_TRACE(c.what);
        log.Writer().Clear();
        buffer = untouched;
        const TagImageImpl image(c.width, c.height);
        image.CopyImageData(buffer.data(), static_cast<int>(bufferSize), c.bytesPerPixel);
        EXPECT_EQ(log.Writer().Count("CopyImageData", static_cast<int>(LogSeverity::Error)), c.accepted ? 0u : 1u);
        if (c.accepted)
        {
            const size_t written = static_cast<size_t>(c.width) * c.height * c.bytesPerPixel;
            EXPECT_EQ(buffer[written - 1], 255) << "the last pixel is opaque";
            EXPECT_EQ(buffer[written], 0xAA) << "nothing beyond the image";
        }
        else
        {
            EXPECT_TRUE(buffer == untouched) << "nothing written";
        }
    }
}

// The hand-over between the host thread and the worker, run under ThreadSanitizer: an
// image handed over as the worker starts, images refused while one is in flight, the
// answers read while the worker writes, and destruction in the middle of a decode.
TEST(VisualPairConnectorTest, ThreadHandoverIsSafeFromCreationToDestruction)
{
    Korvix::Test::ScopedTestLogger log;
    const VisualPairReceiverImpl receiver(Offer({"127.0.0.1"}, 20603, 11, 22));
    const ref_ptr<TagImage> tag = receiver.CreateTagImage();
    ASSERT_NE(tag, nullptr);
    CameraImage image = Photograph(*tag, CameraLook{2, 12, 4, 10});

    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(round);
        // At once after creation, while the worker may still be starting.
        ref_ptr<VisualPairConnector> connector = VisualPairConnector::Create();
        ASSERT_TRUE(connector->ProcessImage(image.pixels.data(), image.width, image.height, image.bytesPerPixel));
        // Another image while one is in flight (refused, or taken if the worker is
        // already done), and the answers read meanwhile: those of no offer until the
        // worker is done.
        connector->ProcessImage(image.pixels.data(), image.width, image.height, image.bytesPerPixel);
        ASSERT_TRUE(WaitFor([&] {
            const int count = connector->GetAddressCount();
            EXPECT_TRUE(count == 0 || count == 1);
            return !connector->IsProcessingImage();
        }));
        ASSERT_TRUE(connector->IsReadyToConnect());
        EXPECT_EQ(AddressesOf(*connector), (std::vector<std::string>{"127.0.0.1"}));
        EXPECT_EQ(connector->GetLocalKey(), 11);

        // Destroyed while decoding: waits for the decode to end.
        ASSERT_TRUE(connector->ProcessImage(image.pixels.data(), image.width, image.height, image.bytesPerPixel));
        connector = nullptr;
    }

    // Destroyed before the worker ever saw an image.
    for (int round = 0; round < 20; ++round)
    {
        ref_ptr<VisualPairConnector> connector = VisualPairConnector::Create();
        connector = nullptr;
    }
}

} // namespace
