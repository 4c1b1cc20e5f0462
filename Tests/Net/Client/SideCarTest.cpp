// ctest: labels=net
//
// Side-car plug-ins, built as libraries from Tests/SideCars and copied into "SideCars"
// under a temporary working directory: which are loaded, which are turned away and how
// that is told, that the client goes on updating every frame whatever a side-car throws,
// and that teardown releases the side-cars while the context they were given still lives
// and lets go of the host's log writer last. Nothing here talks to a server: the client
// dials a port nobody listens on.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>

#include "Client/Core/SideCarContextImpl.h"
#include "Support/PumpUntil.h"
#include "Support/ScopedWorkingDirectory.h"
#include "Support/SharingClientAgent.h"
#include "Support/TestLog.h"

using namespace Korvix;
using Korvix::Test::SharingClientAgent;

namespace
{

const int kError = static_cast<int>(LogSeverity::Error);

// Copies a test side-car into ./SideCars under another name, owner-writable only.
void InstallSideCar(const std::string& library, const std::string& as)
{
    std::filesystem::create_directories("SideCars");
    const std::string target = "SideCars/" + as;
    std::filesystem::copy_file(std::string(GW_TEST_SIDECARS) + "/" + library, target,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(target.c_str(), 0755);
}

// A function a loaded side-car exports for the tests.
template <typename Function>
Function SideCarExport(const std::string& installedAs, const char* name)
{
    void* handle = dlopen(("./SideCars/" + installedAs).c_str(), RTLD_NOW | RTLD_NOLOAD);
    return handle != nullptr ? reinterpret_cast<Function>(dlsym(handle, name)) : nullptr;
}

ref_ptr<ClientConfig> OfflineConfig()
{
    ref_ptr<ClientConfig> config(new ClientConfig(ClientRole::Primary));
    config->SetServerAddress("127.0.0.1");
    config->SetServerPort(Korvix::Test::FindFreeUdpPort());
    config->SetProfilerEnabled(false);
    return config;
}

TEST(SideCarTest, FaultySideCarsAreTurnedAwayOrLoggedAndTheClientKeepsRunning)
{
    Korvix::Test::ScopedWorkingDirectory directory;
    Korvix::Test::ScopedTestLogger log;
    InstallSideCar("GoodSideCar.so", "GoodSideCar.so");
    InstallSideCar("NoEntrySideCar.so", "NoEntrySideCar.so");
    InstallSideCar("ThrowingInitSideCar.so", "ThrowingInitSideCar.so");
    InstallSideCar("ThrowingUpdateSideCar.so", "ThrowingUpdateSideCar.so");
    // Others could have replaced it: never loaded.
    InstallSideCar("GoodSideCar.so", "Writable.so");
    chmod("SideCars/Writable.so", 0775);
    // Not a library at all, a folder, and a file of another kind.
    std::ofstream("SideCars/Broken.so") << "not a library";
    chmod("SideCars/Broken.so", 0644);
    std::filesystem::create_directory("SideCars/Folder.so");
    std::ofstream("SideCars/readme.txt") << "ignored";

    SharingClientAgent client(OfflineConfig());
    EXPECT_TRUE(client.Impl().GetSideCars().empty());
    client.Update();

    client.Impl().SetupSideCars();

    std::vector<std::string> loaded;
    for (const SharingManagerImpl::SideCarInfo& info : client.Impl().GetSideCars())
    {
        loaded.push_back(info.m_name);
    }
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, (std::vector<std::string>{"GoodSideCar.so", "ThrowingUpdateSideCar.so"}));
    EXPECT_EQ(log.Writer().Count("GoodSideCar.so loaded successfully", 0), 1u);
    EXPECT_EQ(log.Writer().Count("ThrowingUpdateSideCar.so loaded successfully", 0), 1u);
    EXPECT_EQ(log.Writer().Count("GoodSideCar initialised", 0), 1u);
    EXPECT_EQ(log.Writer().Count("Failed to find entrypoint for NoEntrySideCar.so", kError), 1u);
    EXPECT_EQ(log.Writer().Count("Failed to initialize sidecar ThrowingInitSideCar.so", kError), 1u);
    // Turned away and released at once (its library stays loaded).
    EXPECT_EQ(log.Writer().Count("ThrowingInitSideCar destroyed", 0), 1u);
    EXPECT_EQ(log.Writer().Count("Failed to load SideCar DLL Broken.so", kError), 1u);
    EXPECT_EQ(log.Writer().Count("Broken.so", kError), 2u) << "the loader's own text follows";
    EXPECT_EQ(log.Writer().Count("Skipping side-car Writable.so: others may write to it", kError), 1u);
    EXPECT_EQ(log.Writer().Count("Skipping side-car Folder.so: not a regular file", kError), 1u);
    EXPECT_FALSE(log.Writer().Contains("readme"));

    // The good one was handed the paired connection.
    const auto connection = SideCarExport<const void* (*)()>("GoodSideCar.so", "GoodSideCarConnection");
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection(), client.Manager()->GetPairedConnection().get());

    // Every frame advances both, whatever the second throws.
    const auto goodUpdates = SideCarExport<int (*)()>("GoodSideCar.so", "GoodSideCarUpdateCount");
    const auto throwingUpdates =
        SideCarExport<int (*)()>("ThrowingUpdateSideCar.so", "ThrowingUpdateSideCarUpdateCount");
    ASSERT_NE(goodUpdates, nullptr);
    ASSERT_NE(throwingUpdates, nullptr);
    const int goodBefore = goodUpdates();
    const int throwingBefore = throwingUpdates();
    for (int frame = 0; frame < 3; ++frame)
    {
        client.Update();
    }
    EXPECT_EQ(goodUpdates() - goodBefore, 3);
    EXPECT_EQ(throwingUpdates() - throwingBefore, 3);
    EXPECT_EQ(log.Writer().Count("Exception occured when updating sidecar ThrowingUpdateSideCar.so", kError), 3u);
    EXPECT_FALSE(log.Writer().Contains("ThrowingInitSideCar updated"));
}

TEST(SideCarTest, TeardownReleasesSideCarsWhileTheirContextLivesThenLetsTheWriterGo)
{
    Korvix::Test::ScopedWorkingDirectory directory;
    InstallSideCar("GoodSideCar.so", "GoodSideCar.so");

    // No other logger in the process: the client's own logger writes to the host's writer.
    Korvix::Test::CapturingLogWriter writer;
    {
        ref_ptr<ClientConfig> config = OfflineConfig();
        config->SetLogWriter(&writer);
        SharingClientAgent client(config);
        client.Impl().SetupSideCars();
        ASSERT_EQ(client.Impl().GetSideCars().size(), 1u);
        client.Update();
    }

    const std::vector<Korvix::Test::LogLine> lines = writer.Lines();
    const auto position = [&](const std::string& fragment) {
        for (size_t i = 0; i < lines.size(); ++i)
        {
            if (lines[i].text.find(fragment) != std::string::npos)
            {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    const int shuttingDown = position("SharingManager shutting down");
    const int released = position("GoodSideCar destroyed, context alive");
    ASSERT_GE(shuttingDown, 0);
    EXPECT_GT(released, shuttingDown);
    const auto instances = SideCarExport<int (*)()>("GoodSideCar.so", "GoodSideCarInstanceCount");
    ASSERT_NE(instances, nullptr);
    EXPECT_EQ(instances(), 0);

    // The writer was let go: nothing reaches it any more.
    const size_t count = writer.Lines().size();
    Log::Info("after the client");
    EXPECT_EQ(writer.Lines().size(), count);
}

// Side-cars meet the context through its interface; the client's reflection reaches it
// under its own name and finds its bases.
TEST(SideCarTest, TheSideCarContextIsReflected)
{
    const ref_ptr<SideCarContext> context(new SideCarContextImpl(nullptr));
    EXPECT_EQ(context->GetTypeInfo().GetName(), "SideCarContextImpl");
    EXPECT_EQ(SideCarContext::MyTypeInfo().GetName(), "SideCarContext");
    EXPECT_TRUE(IsA<SideCarContextImpl>(context));
    EXPECT_FALSE(IsA<SideCarContext>(context));
    EXPECT_EQ(reflection_cast<SideCarContext>(context), context.get());
    EXPECT_EQ(reflection_cast<Reflection::KvxObject>(context), static_cast<Reflection::KvxObject*>(context.get()));
}

} // namespace
